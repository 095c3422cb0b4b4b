/*
 * Reads, edits and saves the riff library's JSON index and manages where its take files lie.
 * Loading joins relative take paths to the library root, and saving turns paths inside the root
 * back into relative ones, so the stored index does not depend on where the library is. The edit
 * functions change just the json value they are given; the change reaches the disk through
 * SaveRiffLibraryIndexFile. Deleting a riff takes two steps in order: RemoveRiffFromIndex returns
 * its take files, then DeleteRiffTakeFiles needs the index without that riff to see what is still
 * in use.
 */
#include "practice/RiffLibraryIndex.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <system_error>

#include "engine/Numeric.h"
#include "engine/PathText.h"
#include "storage/AppPaths.h"
#include "storage/FileUtilities.h"
#include "storage/JsonDocument.h"

namespace guitarfx {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Calls the visitor with every take object whose "filePath" is text.
template <typename Index, typename Visitor>
void ForEachTakePath(Index& index, Visitor&& visit) {
    // Works for const and mutable indexes alike. Anything of an unexpected type on the way down is
    // skipped, so one malformed riff or take does not hide the others. The visitor gets the stored
    // value itself and may rewrite it in place.
    const auto riffs = index.find("riffs");
    if (riffs == index.end() || !riffs->is_array())
        return;
    for (auto& riff : *riffs) {
        if (!riff.is_object())
            continue;
        const auto takes = riff.find("takes");
        if (takes == riff.end() || !takes->is_array())
            continue;
        for (auto& take : *takes) {
            if (!take.is_object())
                continue;
            const auto filePath = take.find("filePath");
            if (filePath != take.end() && filePath->is_string())
                visit(*filePath);
        }
    }
}

// Guarantees an object with a "riffs" array, which the code after it can then index without
// checks. Any other value is replaced, so a caller that must not lose unreadable data has to check
// before this. "path" is always overwritten with the current root.
void NormaliseIndexShape(json& index, const fs::path& root) {
    if (!index.is_object())
        index = json::object();
    index["path"] = PathToUtf8(root);
    if (const auto riffs = index.find("riffs"); riffs == index.end() || !riffs->is_array())
        index["riffs"] = json::array();
}

// Resolves links and dots for the part of the path that exists, so two spellings of one place
// compare equal. If the file system reports an error, only the text is tidied.
fs::path CanonicalOrLexical(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path, error);
    if (error)
        return path.lexically_normal();
    return resolved;
}

// An error while asking counts as not existing and does not throw.
bool Exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// An index is an object whose "riffs", when there, is an array; anything else holds riffs (or
// something) this code cannot read and must not replace with an empty list.
bool IsRiffIndexShape(const json& value) {
    if (!value.is_object())
        return false;
    const auto riffs = value.find("riffs");
    return riffs == value.end() || riffs->is_array();
}

// Reads the index file, setting a damaged or misshapen one aside.
LoadedJsonDocument LoadIndexDocument(const fs::path& indexPath) {
    return LoadShapedJsonDocument(indexPath, IsRiffIndexShape);
}

// What the index file holds now, so that a save never writes over riffs it could not read: true
// when there is no file, it is a readable index, or it was set aside.
bool IndexFileMayBeReplaced(const fs::path& indexPath) {
    const LoadedJsonDocument loaded = LoadIndexDocument(indexPath);
    return !IsDamagedDocument(loaded.state) || loaded.setAside.has_value();
}

// The first riff object with this id; riffs that are not objects or have no text id never match.
json* FindRiff(json& index, const std::string& riffId) {
    // The returned pointer refers into the index itself, so edits through it change the index. It
    // must not be used after an element is added to or erased from the riffs array.
    if (!index.is_object())
        return nullptr;
    const auto riffs = index.find("riffs");
    if (riffs == index.end() || !riffs->is_array())
        return nullptr;
    for (json& riff : *riffs) {
        if (!riff.is_object())
            continue;
        const auto id = riff.find("id");
        if (id != riff.end() && id->is_string() && id->get_ref<const std::string&>() == riffId)
            return &riff;
    }
    return nullptr;
}

// The editing functions use this to tell an index they can work on from one without a riff list.
bool HasRiffs(const json& index) {
    if (!index.is_object())
        return false;
    const auto riffs = index.find("riffs");
    return riffs != index.end() && riffs->is_array();
}

// Gives nothing when the member is missing or has another type, so callers supply their default
// with value_or. Numbers are read as double whatever their stored form.
template <typename T>
std::optional<T> Member(const json& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end())
        return std::nullopt;
    if constexpr (std::is_same_v<T, bool>) {
        if (member->is_boolean())
            return member->get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (member->is_string())
            return member->get<std::string>();
    } else if (member->is_number()) {
        // Saturated, so that a stored number out of range cannot overflow the conversion.
        const double value = member->get<double>();
        // For a 32-bit target, 1e12 becomes 2147483647 and 4.9 becomes 4. The limits are tested on
        // the double because converting an out-of-range value to an integer is undefined.
        if constexpr (std::is_integral_v<T>) {
            if (value >= static_cast<double>(std::numeric_limits<T>::max()))
                return std::numeric_limits<T>::max();
            if (value <= static_cast<double>(std::numeric_limits<T>::min()))
                return std::numeric_limits<T>::min();
        }
        return static_cast<T>(value);
    }
    return std::nullopt;
}

} // namespace

fs::path ResolveRiffLibraryPath(const std::string& pathText) {
    const fs::path path = PathFromUtf8(pathText);
    if (path.is_absolute())
        return path;
    // Never the folder the program happened to be started from.
    return (GetUserDataRoot() / path).lexically_normal();
}

// The setting is one flat key with a dot in its name, not a nested object. A missing, empty or
// non-text value selects the default folder.
fs::path GetRiffLibraryRoot(const json& appSettings) {
    if (appSettings.is_object()) {
        const auto setting = appSettings.find("riffLibrary.path");
        if (setting != appSettings.end() && setting->is_string() && !setting->get_ref<const std::string&>().empty())
            return ResolveRiffLibraryPath(setting->get<std::string>());
    }
    return GetUserDataRoot() / "riff-library";
}

fs::path GetRiffLibraryIndexPath(const fs::path& root) {
    return root / kRiffLibraryIndexFileName;
}

// Checks the elements as written, without normalising, so "a/../b" counts as escaping although it
// ends up inside. Absolute and empty paths give false, so callers test for those separately.
bool PathEscapesRoot(const fs::path& path) {
    if (path.empty() || path.is_absolute())
        return false;
    for (const fs::path& element : path) {
        if (element == "..")
            return true;
    }
    return false;
}

// With root /lib, "takes/a.wav" becomes /lib/takes/a.wav. A path with ".." comes back as it is,
// still relative and not joined to the root.
fs::path ResolveRiffPath(const fs::path& path, const fs::path& root) {
    if (path.empty() || path.is_absolute() || PathEscapesRoot(path))
        return path;
    return (root / path).lexically_normal();
}

// The counterpart of ResolveRiffPath: with root /lib and no links, /lib/takes/a.wav becomes
// takes/a.wav. For /other/a.wav the relative form would be ../other/a.wav, which escapes, so the
// original path is kept.
fs::path MakeRiffPathRelative(const fs::path& path, const fs::path& root) {
    if (path.empty())
        return path;
    const fs::path relative = CanonicalOrLexical(path).lexically_relative(CanonicalOrLexical(root));
    if (relative.empty() || relative.is_absolute() || PathEscapesRoot(relative))
        return path;
    return relative;
}

// Both sides are resolved first, so a link inside the library that leads elsewhere does not count
// as inside. The root itself gives "." and is not inside either, which keeps it from being taken
// for one of its own contents.
bool IsInsideRiffLibrary(const fs::path& path, const fs::path& root) {
    if (path.empty() || root.empty())
        return false;
    const fs::path relative = CanonicalOrLexical(path).lexically_relative(CanonicalOrLexical(root));
    return !relative.empty() && relative != "." && !relative.is_absolute() && !PathEscapesRoot(relative);
}

json LoadRiffLibraryIndexFile(const fs::path& root) {
    json index = json::object();
    try {
        EnsureDirectory(root);
        const LoadedJsonDocument loaded = LoadIndexDocument(GetRiffLibraryIndexPath(root));
        // In any other state the index stays the empty object from above, and NormaliseIndexShape
        // gives it an empty riff list.
        if (loaded.state == LoadedJsonDocument::State::Loaded)
            index = loaded.value;
    } catch (const std::exception&) {
        // A library that cannot be reached reads as empty; the save refuses to replace it.
    }
    NormaliseIndexShape(index, root);
    ForEachTakePath(index, [&root](json& filePath) {
        const fs::path stored = PathFromUtf8(filePath.get<std::string>());
        if (stored.empty())
            return;
        // The joined path is taken when the file is there, or when the stored text leads to no
        // file either. An absolute path is already its own result, so it keeps naming the same
        // file.
        const fs::path resolved = ResolveRiffPath(stored, root);
        if (resolved.empty())
            return;
        // A take whose file is gone still names where it belongs in this library.
        if ((resolved != stored && Exists(resolved)) || !Exists(stored))
            filePath = PathToUtf8(resolved);
    });
    return index;
}

bool SaveRiffLibraryIndexFile(const fs::path& root, const json& index) {
    try {
        // Works on a copy, so the caller's index keeps its full paths and can be used further
        // after the save.
        json stored = index;
        NormaliseIndexShape(stored, root);
        ForEachTakePath(stored, [&root](json& filePath) {
            filePath = PathToUtf8(MakeRiffPathRelative(PathFromUtf8(filePath.get<std::string>()), root));
        });
        const fs::path indexPath = GetRiffLibraryIndexPath(root);
        // Checked just before writing, because the file may have changed since it was loaded, and
        // a load that failed looks the same in memory as an empty library.
        if (!IndexFileMayBeReplaced(indexPath))
            return false;
        return SaveJsonDocument(indexPath, stored);
    } catch (const std::exception&) {
        return false;
    }
}

fs::path GetRiffTakeFolder(const fs::path& root, const std::string& riffId) {
    // Take file names and deletion both get the folder from here. With a different naming scheme,
    // takes already on disk would lie outside the folder that DeleteRiffTakeFiles accepts, and
    // would be left in place.
    return root / "takes" / MakeDistinctFileName(riffId);
}

// Title and take id are shortened separately, so a long title cannot push out the id, which keeps
// takes of the same title apart.
fs::path GetRiffTakeFilePath(const fs::path& root, const std::string& riffId, const std::string& title,
                             const std::string& takeId) {
    // The title is only the readable part of the name: a long one is cut here and stays whole in the index.
    const std::string name = LimitFileNameLength(SanitizeFileName(title.empty() ? std::string("New Riff") : title)) +
                             "_" + LimitFileNameLength(SanitizeFileName(takeId)) + ".wav";
    return GetRiffTakeFolder(root, riffId) / name;
}

// Searches all riffs and returns a copy of the first matching take, so changing the result does
// not touch the index.
std::optional<json> FindRiffTakeInIndex(const json& index, const std::string& takeId) {
    if (!index.is_object())
        return std::nullopt;
    const auto riffs = index.find("riffs");
    if (riffs == index.end() || !riffs->is_array())
        return std::nullopt;
    for (const json& riff : *riffs) {
        if (!riff.is_object())
            continue;
        const auto takes = riff.find("takes");
        if (takes == riff.end() || !takes->is_array())
            continue;
        for (const json& take : *takes) {
            if (!take.is_object())
                continue;
            const auto id = take.find("id");
            if (id != take.end() && id->is_string() && id->get_ref<const std::string&>() == takeId) {
                json found = take;
                const auto title = riff.find("title");
                // The title belongs to the riff, so it is added to the copy here, replacing any
                // "title" the take has. "Riff" stands in for a missing or non-text title; an empty
                // one stays empty.
                found["title"] = title != riff.end() && title->is_string() ? title->get<std::string>() : "Riff";
                return found;
            }
        }
    }
    return std::nullopt;
}

// Never fails on a malformed take: missing or wrongly typed members get defaults, and numbers are
// brought into range. A stored tempo of 500 becomes 300, and a zero metre or bar count becomes 1,
// so later divisions by the metre are defined.
RiffCaptureSettings ReadRiffTakeSettings(const json& take, double defaultTempoBpm, const std::string& defaultBeatPattern) {
    RiffCaptureSettings settings;
    settings.tempoBpm = ClampToRange(Member<double>(take, "tempoBpm").value_or(defaultTempoBpm), 30.0, 300.0);
    settings.timeSigNum = std::max(Member<std::int32_t>(take, "timeSigNum").value_or(4), 1);
    settings.timeSigDen = std::max(Member<std::int32_t>(take, "timeSigDen").value_or(4), 1);
    settings.bars = std::max(Member<std::int32_t>(take, "bars").value_or(1), 1);
    // The count-in is not part of a stored take; BuildRiffTakeRecord does not write it either.
    settings.countInBars = 0;
    settings.metronomeClickEnabled = Member<bool>(take, "metronomeClickEnabled").value_or(true);
    settings.patternType = Member<std::string>(take, "patternType").value_or("click");
    settings.patternId = Member<std::string>(take, "patternId").value_or("");
    settings.beatPattern = Member<std::string>(take, "beatPattern").value_or(defaultBeatPattern);
    settings.presetId = Member<std::string>(take, "presetId").value_or("");
    settings.presetName = Member<std::string>(take, "presetName").value_or("");
    return settings;
}

// Returns either the bytes with an empty error text, or no bytes with the text to show. The path
// is used as stored in the take, so it should come from an index whose paths were resolved by
// loading.
RiffTakeFileRead ReadRiffTakeFile(const json& take) {
    const fs::path path = PathFromUtf8(Member<std::string>(take, "filePath").value_or(""));
    std::error_code error;
    if (path.empty() || !fs::exists(path, error))
        return {{}, "Take WAV file is missing"};
    const std::uintmax_t size = fs::file_size(path, error);
    // The size means something only when the query succeeded. If it failed, reading is skipped
    // below and the result is the "unable to open" message, not the "empty" one.
    if (!error && size == 0)
        return {{}, "Take WAV file is empty"};
    std::vector<std::uint8_t> bytes = error ? std::vector<std::uint8_t>() : ReadBinaryFile(path);
    if (bytes.empty())
        return {{}, "Unable to open take WAV file"};
    return {std::move(bytes), ""};
}

json BuildRiffTakeRecord(const RiffTakeFile& file, const RiffCaptureSettings& settings, const std::string& createdAt) {
    // The duration comes from the file's own frames and rate, not from bars and tempo: 96000
    // frames at 48000 Hz are 2 seconds. A rate that is not positive gives 0 instead of a division
    // by zero.
    json take = {{"id", file.takeId},
                 {"filePath", PathToUtf8(file.filePath)},
                 {"durationSec", file.sampleRate > 0.0 ? static_cast<double>(file.frames) / file.sampleRate : 0.0},
                 {"bars", settings.bars},
                 {"tempoBpm", settings.tempoBpm},
                 {"timeSigNum", settings.timeSigNum},
                 {"timeSigDen", settings.timeSigDen},
                 {"metronomeClickEnabled", settings.metronomeClickEnabled},
                 {"patternType", settings.patternType},
                 {"sampleRate", file.sampleRate},
                 {"bitsPerSample", file.bitsPerSample},
                 {"createdAt", createdAt}};
    // These texts are written only when not empty. On reading, a missing beat pattern takes the
    // caller's default, so an empty one does not come back as empty.
    const std::pair<const char*, const std::string*> optional[] = {{"patternId", &settings.patternId},
                                                                   {"beatPattern", &settings.beatPattern},
                                                                   {"presetId", &settings.presetId},
                                                                   {"presetName", &settings.presetName}};
    for (const auto& [key, text] : optional) {
        if (!text->empty())
            take[key] = *text;
    }
    return take;
}

void AddRiffTakeToIndex(json& index, const fs::path& root, const std::string& riffId, const json& saveRequest,
                        json take, const std::string& now) {
    // Needed before the lookup and the insertion below, which rely on "riffs" being an array.
    NormaliseIndexShape(index, root);
    json* riff = FindRiff(index, riffId);
    if (riff == nullptr) {
        index["riffs"].push_back({{"id", riffId},
                                  {"title", ""},
                                  {"categories", json::array()},
                                  {"tags", json::array()},
                                  {"notes", ""},
                                  {"favorite", Member<bool>(saveRequest, "favorite").value_or(false)},
                                  {"used", false},
                                  {"createdAt", now},
                                  {"updatedAt", now},
                                  {"takes", json::array()}});
        // The pointer is taken after the insertion, since growing the array may move its elements.
        riff = &index["riffs"].back();
    }
    json& edited = *riff;
    // The title exactly as sent: an empty one stays empty.
    edited["title"] = Member<std::string>(saveRequest, "title").value_or("New Riff");
    edited["updatedAt"] = now;
    // Lists are replaced only when the request sends an array; otherwise an existing riff keeps
    // its own. Notes and favorite below follow the same rule.
    for (const char* key : {"categories", "tags"}) {
        if (const auto member = saveRequest.find(key); member != saveRequest.end() && member->is_array())
            edited[key] = *member;
    }
    if (const auto notes = Member<std::string>(saveRequest, "notes"))
        edited["notes"] = *notes;
    if (const auto favorite = Member<bool>(saveRequest, "favorite"))
        edited["favorite"] = *favorite;
    // An existing riff may have no usable take list; push_back on a value that is neither an array
    // nor null would throw.
    if (const auto takes = edited.find("takes"); takes == edited.end() || !takes->is_array())
        edited["takes"] = json::array();
    // The id is read before the take is moved into the list, because the moved-from value no
    // longer holds it. The take just added becomes the riff's preferred one.
    std::string takeId = Member<std::string>(take, "id").value_or("");
    edited["takes"].push_back(std::move(take));
    edited["preferredTakeId"] = std::move(takeId);
}

// The result tells whether the index could be edited, not whether the riff was found: an unknown
// id changes nothing and still gives true.
bool SetRiffFavoriteInIndex(json& index, const std::string& riffId, bool favorite, const std::string& now) {
    if (!HasRiffs(index))
        return false;
    if (json* riff = FindRiff(index, riffId)) {
        (*riff)["favorite"] = favorite;
        (*riff)["updatedAt"] = now;
    }
    return true;
}

// As with the favorite flag, an unknown id still gives true. The song title is stored only when
// marking as used.
bool MarkRiffUsedInIndex(json& index, const std::string& riffId, bool used, const std::string& songTitle,
                         const std::string& now) {
    if (!HasRiffs(index))
        return false;
    if (json* riff = FindRiff(index, riffId)) {
        (*riff)["used"] = used;
        if (used) {
            (*riff)["usedSongTitle"] = songTitle;
            (*riff)["usedAt"] = now;
        } else {
            // The song and date go away together with the mark, so an unused riff names no song.
            // Erasing a key that is not there does nothing.
            riff->erase("usedSongTitle");
            riff->erase("usedAt");
        }
        (*riff)["updatedAt"] = now;
    }
    return true;
}

// Nothing means the index has no riff list; an empty vector means there were no take files to
// report, also when the id is unknown. The files themselves are not touched here.
std::optional<std::vector<fs::path>> RemoveRiffFromIndex(json& index, const std::string& riffId) {
    if (!HasRiffs(index))
        return std::nullopt;
    std::vector<fs::path> files;
    if (json* riff = FindRiff(index, riffId)) {
        // The riff is copied into a small index of its own so that ForEachTakePath can walk it.
        // This has to happen before the erase below, which invalidates the pointer.
        json wrapper = {{"riffs", json::array({*riff})}};
        ForEachTakePath(wrapper, [&files](json& filePath) {
            if (!filePath.get_ref<const std::string&>().empty())
                files.push_back(PathFromUtf8(filePath.get<std::string>()));
        });
    }
    json& riffs = index["riffs"];
    riffs.erase(std::remove_if(riffs.begin(), riffs.end(),
                               [&riffId](const json& riff) {
                                   // A riff without a text id gives an empty optional, which
                                   // equals no string, so it stays in the list.
                                   return riff.is_object() && Member<std::string>(riff, "id") == riffId;
                               }),
                riffs.end());
    return files;
}

// Expects the index after the riff was removed; if the riff were still in it, its own takes would
// count as in use and be kept. Returns the files that exist but were not the library's to delete,
// so the caller can report them.
std::vector<fs::path> DeleteRiffTakeFiles(const fs::path& root, const std::string& riffId,
                                          const std::vector<fs::path>& takeFiles, const json& index) {
    // What the remaining riffs still use is kept: their take files and their folders.
    const fs::path folder = GetRiffTakeFolder(root, riffId);
    std::vector<fs::path> keptFiles;
    bool folderInUse = false;
    if (HasRiffs(index)) {
        json remaining = index;
        ForEachTakePath(remaining, [&keptFiles](json& filePath) {
            // Normalised as text, since the paths to delete are compared in the same form further
            // down.
            keptFiles.push_back(PathFromUtf8(filePath.get<std::string>()).lexically_normal());
        });
        for (const json& riff : index["riffs"]) {
            const auto id = riff.is_object() ? Member<std::string>(riff, "id") : std::nullopt;
            // Compares folders and not ids, so a different id that leads to the same folder also
            // protects it.
            folderInUse = folderInUse || (id && GetRiffTakeFolder(root, *id) == folder);
        }
    }
    // Resolved paths are needed for the containment tests. If the riff's folder cannot be
    // resolved, no take file is deleted and the existing ones not in use are reported as left in
    // place.
    const std::optional<fs::path> ownFolder = WeaklyCanonical(folder);
    const std::optional<fs::path> indexFile = WeaklyCanonical(GetRiffLibraryIndexPath(root));
    for (const fs::path& kept : keptFiles) {
        const std::optional<fs::path> keptPath = WeaklyCanonical(kept);
        // Another riff may have a take stored in this riff's folder; then the folder must survive
        // even though its owner is gone.
        folderInUse = folderInUse || (ownFolder && keptPath && IsPathWithinFolder(*keptPath, *ownFolder));
    }
    std::vector<fs::path> leftInPlace;
    std::error_code error;
    for (const fs::path& file : takeFiles) {
        // Looks at the entry itself without following links, so a link is seen as a link and fails
        // the regular-file test below.
        const fs::file_status status = fs::symlink_status(file, error);
        // Files already gone and files another riff still uses are passed over without being
        // reported.
        if (!fs::exists(status) ||
            std::find(keptFiles.begin(), keptFiles.end(), file.lexically_normal()) != keptFiles.end())
            continue;
        // Only a take the library itself wrote is deleted: a regular file (not a link) in this
        // riff's own take folder. An index can name anything, the index file included.
        const std::optional<fs::path> path = WeaklyCanonical(file);
        // The resolved path decides, so a take such as takes/x/../../index.json is judged by where
        // it really leads. The folder itself is excluded separately from the files within it.
        if (!fs::is_regular_file(status) || !ownFolder || !path || *path == *ownFolder ||
            !IsPathWithinFolder(*path, *ownFolder) || (indexFile && *path == *indexFile)) {
            leftInPlace.push_back(file);
            continue;
        }
        fs::remove(file, error);
    }
    // Removes the folder with everything left in it, so it requires that no remaining riff uses
    // the folder and that it resolves to a place below the library root.
    if (!folderInUse && IsInsideRiffLibrary(folder, root))
        fs::remove_all(folder, error);
    return leftInPlace;
}

} // namespace guitarfx
