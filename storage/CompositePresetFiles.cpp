/*
 * Turns mixer set-ups into JSON documents and back, and finds the file that belongs to a set-up's
 * id. Capturing reads the mixer into a CompositePreset, which saving converts to JSON and writes;
 * loading parses the text, checks types, limits numbers, and yields a struct that a restore plays
 * into the mixer slot by slot. Load, save and delete resolve the id through
 * FindCompositePresetFile, so they agree on which file is meant even where two ids share a
 * sanitised name. Nothing is kept between calls: the folder's contents are the only stored state.
 */
#include "storage/CompositePresetFiles.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "engine/MultiPresetMixer.h"
#include "engine/PathText.h"
#include "platform/JsonNesting.h"
#include "storage/FileUtilities.h"
#include "storage/JsonDocument.h"

namespace guitarfx {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// ListCompositePresets tests this ending in two parts, ".composite" and ".json", so a change here
// must be made there too.
constexpr std::string_view FileEnding = ".composite.json";

// Limited like the mixer's setters: non-numbers and values below the range give its minimum.
double Limit(double value, double minimum, double maximum) {
    // The negated test also catches NaN, which fails every comparison and would pass through
    // std::min unchanged. With the pan range -1 to 1, both -3 and NaN give -1, and 2.5 gives 1.
    if (!(value >= minimum)) {
        return minimum;
    }
    return std::min(value, maximum);
}

// A present member must have the field's JSON type; nlohmann would turn a boolean into a number.
const json* Member(const json& object, const char* key, json::value_t type) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return nullptr;
    }
    // number_float stands for any number here: a file's "mix": 1 is parsed as an integer, and an
    // exact type comparison would refuse it. A null member counts as present and therefore throws.
    const bool matches = type == json::value_t::number_float ? it->is_number() : it->type() == type;
    if (!matches) {
        throw std::invalid_argument(std::string("wrong type of \"") + key + "\"");
    }
    // Points into the object, so it is valid only while that object lives unchanged.
    return &*it;
}

// A missing key leaves the field as it was, which is how the defaults of a freshly made struct
// survive. The two readers below work the same way.
void ReadText(const json& object, const char* key, std::string& field) {
    if (const json* value = Member(object, key, json::value_t::string)) {
        field = value->get<std::string>();
    }
}

void ReadNumber(const json& object, const char* key, double& field) {
    if (const json* value = Member(object, key, json::value_t::number_float)) {
        field = value->get<double>();
    }
}

void ReadSwitch(const json& object, const char* key, bool& field) {
    if (const json* value = Member(object, key, json::value_t::boolean)) {
        field = value->get<bool>();
    }
}

CompositePresetSlot SlotFromJson(const json& value) {
    if (!value.is_object()) {
        throw std::invalid_argument("slot is not an object");
    }
    CompositePresetSlot slot;
    ReadText(value, "slotId", slot.slotId);
    ReadText(value, "presetId", slot.presetId);
    ReadNumber(value, "mix", slot.mix);
    ReadNumber(value, "pan", slot.pan);
    ReadSwitch(value, "mute", slot.mute);
    ReadSwitch(value, "solo", slot.solo);
    // Limited only after reading, so defaults and stored values pass the same bounds: a stored mix
    // of 1.7 becomes 1.0.
    slot.mix = Limit(slot.mix, 0.0, 1.0);
    slot.pan = Limit(slot.pan, -1.0, 1.0);
    return slot;
}

std::optional<CompositePreset> ParseCompositeFile(const fs::path& file) {
    const std::optional<std::string> text = ReadDocumentText(file);
    return text ? ParseCompositePreset(*text) : std::nullopt;
}

fs::path FileNamed(const fs::path& folder, const std::string& name) {
    // The ending is joined on as text rather than set as an extension, so a dot in the name stays:
    // "a.b" becomes "a.b.composite.json".
    return folder / PathFromUtf8(name + std::string(FileEnding));
}

// The id a readable set-up file holds; nothing when there is no such file.
std::optional<std::string> StoredId(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) {
        return std::nullopt;
    }
    const std::optional<CompositePreset> preset = ParseCompositeFile(file);
    // A readable set-up without an "id" gives an empty text, not nothing. FindCompositePresetFile
    // relies on that difference to accept an id-less file but not a broken one.
    return preset ? std::optional<std::string>(preset->id) : std::nullopt;
}

// Before a set-up is written to its own file name: a file an earlier version left there for
// another id moves to that id's own name. False when something else holds the name (an unreadable
// file, or one whose id's own name is taken too): it is never written over.
bool MoveAsideForeignFile(const fs::path& path, const fs::path& folder) {
    std::error_code error;
    // Looks at a link itself rather than its target, so even a dangling link counts as holding the
    // name. The type is tested before the error code because a missing file may set that code too.
    const fs::file_status status = fs::symlink_status(path, error);
    if (status.type() == fs::file_type::not_found) {
        return true;
    }
    const std::optional<std::string> stored = StoredId(path);
    if (error || !stored || stored->empty()) {
        return false;
    }
    const fs::path own = GetCompositePresetFilePath(*stored, folder);
    // A rename replaces an existing target without asking, so the other id's own name must be free
    // first.
    if (own.empty() || own == path || fs::symlink_status(own, error).type() != fs::file_type::not_found) {
        return false;
    }
    fs::rename(path, own, error);
    return !error;
}

} // namespace

fs::path GetCompositePresetsFolder(const fs::path& userDataDirectory) {
    return userDataDirectory / "composite-presets";
}

json CompositePresetToJson(const CompositePreset& preset) {
    // An explicit array, so a set-up without slots is written as [] and not as null, which Member
    // would refuse when the file is read back.
    json slots = json::array();
    for (const CompositePresetSlot& slot : preset.slots) {
        slots.push_back({{"slotId", slot.slotId},
                         {"presetId", slot.presetId},
                         {"mix", slot.mix},
                         {"pan", slot.pan},
                         {"mute", slot.mute},
                         {"solo", slot.solo}});
    }
    return {{"id", preset.id},
            {"name", preset.name},
            {"description", preset.description},
            {"tags", preset.tags},
            {"createdAt", preset.createdAt},
            {"modifiedAt", preset.modifiedAt},
            {"slots", std::move(slots)},
            {"masterGain", preset.masterGain},
            {"limiterEnabled", preset.limiterEnabled}};
}

// A throw can leave the target partly filled, since fields are assigned as they are read.
// ParseCompositePreset therefore fills a local struct and drops it on failure.
void CompositePresetFromJson(const json& value, CompositePreset& preset) {
    if (!value.is_object()) {
        throw std::invalid_argument("set-up is not an object");
    }
    ReadText(value, "id", preset.id);
    ReadText(value, "name", preset.name);
    ReadText(value, "description", preset.description);
    if (const json* tags = Member(value, "tags", json::value_t::array)) {
        // Cleared only when the key is present, so stored tags replace the target's tags instead
        // of adding to them; the slots follow the same rule.
        preset.tags.clear();
        for (const json& tag : *tags) {
            if (!tag.is_string()) {
                throw std::invalid_argument("tag is not a text");
            }
            preset.tags.push_back(tag.get<std::string>());
        }
    }
    ReadText(value, "createdAt", preset.createdAt);
    ReadText(value, "modifiedAt", preset.modifiedAt);
    if (const json* slots = Member(value, "slots", json::value_t::array)) {
        preset.slots.clear();
        for (const json& slot : *slots) {
            preset.slots.push_back(SlotFromJson(slot));
        }
    }
    ReadNumber(value, "masterGain", preset.masterGain);
    ReadSwitch(value, "limiterEnabled", preset.limiterEnabled);
    preset.masterGain = Limit(preset.masterGain, 0.0, MaxCompositeMasterGain);
}

std::optional<CompositePreset> ParseCompositePreset(const std::string& text) {
    try {
        CompositePreset preset;
        CompositePresetFromJson(ParseBoundedJson(text), preset);
        return preset;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

fs::path GetCompositePresetFilePath(const std::string& id, const fs::path& folder) {
    // Sanitising would drop the character and let "a\0" name the set-up "a".
    if (id.empty() || HasControlCharacter(id)) {
        return {};
    }
    const std::string sanitised = SanitizeFileName(id);
    if (sanitised.find_first_of("/\\") != std::string::npos ||
        (sanitised.size() > 1 && sanitised.find("..") != std::string::npos)) {
        return {};
    }
    // Takes the raw id, because the sanitised form may already have lost what sets two ids apart;
    // that form serves only the check above.
    return FileNamed(folder, MakeDistinctFileName(id));
}

fs::path FindCompositePresetFile(const std::string& id, const fs::path& folder) {
    const fs::path own = GetCompositePresetFilePath(id, folder);
    if (own.empty()) {
        return {};
    }
    // A file without an id of its own belongs to nobody else.
    if (const auto stored = StoredId(own); stored && (*stored == id || stored->empty())) {
        return own;
    }
    // Earlier versions named the file after the plainly sanitised id, which ids could share.
    const fs::path earlier = FileNamed(folder, SanitizeFileName(id));
    // Unlike above, a file without an id is not accepted, as this name could stand for several
    // ids. If "a b" and "a_b" both sanitise to "a_b", an earlier "a_b.composite.json" holding "a
    // b" is found for "a b" and never for "a_b".
    if (earlier != own && StoredId(earlier) == id) {
        return earlier;
    }
    return {};
}

bool SaveCompositePresetFile(const CompositePreset& preset, const fs::path& folder) {
    try {
        // A set-up found under its earlier name is rewritten there and not renamed. Only when no
        // file holds the id is its own name worked out and cleared for use.
        fs::path path = FindCompositePresetFile(preset.id, folder);
        if (path.empty()) {
            path = GetCompositePresetFilePath(preset.id, folder);
            if (path.empty() || !MoveAsideForeignFile(path, folder)) {
                return false;
            }
        }
        return SaveJsonDocument(path, CompositePresetToJson(preset));
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<CompositePreset> LoadCompositePresetFile(const std::string& id, const fs::path& folder) {
    const fs::path path = FindCompositePresetFile(id, folder);
    if (path.empty()) {
        return std::nullopt;
    }
    // The lookup has already parsed the file to compare ids; this second reading gives nothing if
    // the file vanished or broke in between.
    return ParseCompositeFile(path);
}

std::vector<CompositePreset> ListCompositePresets(const fs::path& folder) {
    std::vector<CompositePreset> presets;
    if (!fs::exists(folder)) {
        return presets;
    }
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::path& file = it->path();
        // Kept apart from the walk's error code, so an entry whose type cannot be queried is
        // skipped without ending the loop.
        std::error_code typeError;
        // extension() yields only the last part, so "x.composite.json" is recognised by ".json"
        // plus a stem ending in ".composite". The rest of the name is not compared with the id
        // inside, so two files holding the same id both appear.
        if (!it->is_regular_file(typeError) || file.extension() != ".json" ||
            !file.stem().string().ends_with(".composite")) {
            continue;
        }
        if (auto preset = ParseCompositeFile(file)) {
            presets.push_back(std::move(*preset));
        }
    }
    return presets;
}

bool DeleteCompositePresetFile(const std::string& id, const fs::path& folder) {
    const fs::path path = FindCompositePresetFile(id, folder);
    if (path.empty()) {
        return false;
    }
    std::error_code error;
    // False covers a failed removal as well as a file that was already gone.
    return fs::remove(path, error);
}

std::string MakeCompositePresetId(const std::string& name, std::chrono::system_clock::time_point now,
                                  const fs::path& folder) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Names whose safe forms agree ("a b" and "a_b", or two of non-ASCII letters only) give one id
    // within a second: a new set-up must not take the other's.
    return MakeUnusedName(SanitizeFileName(name) + "_" + std::to_string(seconds), [&](const std::string& id) {
        if (folder.empty()) {
            return false;
        }
        const fs::path file = GetCompositePresetFilePath(id, folder);
        std::error_code error;
        // Two tests are needed: the first sees anything at the candidate's own name, even a broken
        // file, and the second a set-up stored under its earlier name.
        return (!file.empty() && fs::exists(file, error)) || !FindCompositePresetFile(id, folder).empty();
    });
}

CompositePreset CaptureCompositePreset(const MultiPresetMixer& mixer, const std::string& name,
                                       const std::string& description, const std::string& id,
                                       std::chrono::system_clock::time_point now, const fs::path& folder) {
    CompositePreset preset;
    preset.name = name;
    preset.description = description;
    preset.masterGain = mixer.masterGain.load();
    preset.limiterEnabled = mixer.limiterEnabled.load();
    for (const std::string& presetId : mixer.GetActivePresetIds()) {
        if (const auto info = mixer.GetPresetSlotInfo(presetId)) {
            // Filled by position, so the order must match the fields of CompositePresetSlot;
            // swapping mix and pan would still compile, both being double.
            preset.slots.push_back({info->presetId, presetId, info->mix, info->pan, info->mute, info->solo});
        }
    }
    preset.id = id.empty() ? MakeCompositePresetId(name, now, folder) : id;
    preset.createdAt = FormatUtcTimestamp(now);
    preset.modifiedAt = preset.createdAt;
    return preset;
}

CompositePresetRestore RestoreCompositePreset(const CompositePreset& preset, MultiPresetMixer& mixer,
                                              const std::function<bool(const std::string&)>& addPresetById) {
    CompositePresetRestore restore;
    for (const CompositePresetSlot& slot : preset.slots) {
        // Adding comes first because the setters below address the slot by its preset id.
        if (!addPresetById(slot.presetId)) {
            restore.skipped.push_back(slot.presetId);
            continue;
        }
        mixer.SetPresetMix(slot.presetId, slot.mix);
        mixer.SetPresetPan(slot.presetId, slot.pan);
        mixer.SetPresetMute(slot.presetId, slot.mute);
        mixer.SetPresetSolo(slot.presetId, slot.solo);
        restore.loaded.push_back(slot.presetId);
    }
    // Through the setters the page's messages use, so the stored chain configuration agrees and a
    // later preset apply keeps them.
    mixer.SetMasterGain(Limit(preset.masterGain, 0.0, MaxCompositeMasterGain));
    mixer.SetLimiterEnabled(preset.limiterEnabled);
    return restore;
}

} // namespace guitarfx
