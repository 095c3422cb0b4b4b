/*
 * Derives archive keys and scoped ids from file names, and loads, saves and reads the JSON state
 * that keeps those ids stable. Both key functions strip the archive ending the same way and differ
 * only in how they make the rest a file name. Loading repairs the outer shape, so the import can
 * index "archives" directly, while the contents of each entry are checked on reading.
 */
#include "storage/FactoryArchiveState.h"

#include <algorithm>
#include <cctype>

#include "engine/PathText.h"
#include "storage/AppPaths.h"
#include "storage/FileUtilities.h"
#include "storage/JsonDocument.h"

namespace guitarfx {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path GetFactoryArchiveStatePath() { return GetPresetsDirectory() / "factory-archive-state.json"; }

namespace {

// The file name without its archive ending, as written.
std::string ArchiveNameWithoutEnding(const fs::path& archive) {
    std::string name = PathToUtf8(archive.filename());
    // Lower-cased byte by byte, so it has the length of the original and an ending found here can
    // be cut from the name.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Longer endings come first, because a name with a long one also ends with a short one and
    // would keep part of it. "Lead.PRESETS" has 12 bytes, loses 8 and leaves "Lead".
    for (std::string_view ending : {".tollhaven.presets", ".tollhaven.preset", ".presets", ".preset"}) {
        if (lower.ends_with(ending)) {
            name.resize(name.size() - ending.size());
            break;
        }
    }
    return name;
}

} // namespace

std::string GetFactoryArchiveKey(const fs::path& archive) { return MakeDistinctFileName(ArchiveNameWithoutEnding(archive)); }

std::string GetLegacyFactoryArchiveKey(const fs::path& archive) {
    return SanitizeFileName(ArchiveNameWithoutEnding(archive));
}

std::string MakeArchiveScopedId(std::string_view key, std::string_view archiveId) {
    return std::string(key) + "__" + SanitizeFileName(std::string(archiveId));
}

json ReadFactoryArchiveState(const fs::path& file) {
    json state;
    try {
        // A state that is not an object is kept aside like a damaged one before the import saves over it.
        state = LoadShapedJsonDocument(file, IsJsonObject).value;
    } catch (const fs::filesystem_error&) {
    }
    // Also reached when loading threw, since the state is then still null.
    if (!state.is_object()) {
        state = json::object();
    }
    state["schemaVersion"] = 1;
    if (!state["archives"].is_object()) {
        state["archives"] = json::object();
    }
    return state;
}

bool WriteFactoryArchiveState(const fs::path& file, const json& state) { return SaveJsonDocument(file, state); }

std::vector<std::pair<std::string, std::string>> RecordedArchivePresetMappings(const json& state) {
    std::vector<std::pair<std::string, std::string>> mappings;
    const auto archives = state.is_object() ? state.find("archives") : state.end();
    if (archives == state.end() || !archives->is_object()) {
        return mappings;
    }
    for (const json& entry : *archives) {
        const auto presetMappings = entry.is_object() ? entry.find("presetMappings") : entry.end();
        if (presetMappings == entry.end() || !presetMappings->is_object()) {
            continue;
        }
        for (const auto& [mappingKey, scopedId] : presetMappings->items()) {
            // Entries that are not text or are empty are skipped, matching the test the import
            // applies to the same mappings.
            if (scopedId.is_string() && !scopedId.get_ref<const std::string&>().empty()) {
                mappings.emplace_back(mappingKey, scopedId.get<std::string>());
            }
        }
    }
    return mappings;
}

} // namespace guitarfx
