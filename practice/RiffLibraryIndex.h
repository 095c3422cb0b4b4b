#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "practice/RiffCaptureSettings.h"

namespace guitarfx {

// The riff library: a folder holding "riff-library-index.json" (every riff with its takes) and, in
// "takes", one folder per riff with the takes as 16-bit stereo WAV files.
//
// The index is one JSON object {"path": root, "riffs": [riff...]}; each riff is an object with
// "id", "title", "takes" [take...] and more; each take an object with "id", "filePath" and its
// settings. In memory take paths are absolute; in the file a take inside the root is stored
// relative to it, so a library folder can be moved as a whole.

inline constexpr const char* kRiffLibraryIndexFileName = "riff-library-index.json";

// The setting "riffLibrary.path" when it holds a non-empty text (ResolveRiffLibraryPath), else
// riff-library under the user-data root. Creates nothing.
std::filesystem::path GetRiffLibraryRoot(const nlohmann::json& appSettings);
// The folder a "riffLibrary.path" text names: an absolute path as it is, a relative one under the
// user-data root (never under the current folder).
std::filesystem::path ResolveRiffLibraryPath(const std::string& pathText);
std::filesystem::path GetRiffLibraryIndexPath(const std::filesystem::path& root);

// True for a relative path with a ".." element; false for an empty or absolute one.
bool PathEscapesRoot(const std::filesystem::path& path);
// root / path, lexically normalised; an empty, absolute or escaping path is returned unchanged.
std::filesystem::path ResolveRiffPath(const std::filesystem::path& path, const std::filesystem::path& root);
// The path relative to the root when it lies inside it (symbolic links resolved where they exist),
// else the path unchanged.
std::filesystem::path MakeRiffPathRelative(const std::filesystem::path& path, const std::filesystem::path& root);
// Whether the path lies inside the root (not the root itself), symbolic links resolved where they exist.
bool IsInsideRiffLibrary(const std::filesystem::path& path, const std::filesystem::path& root);

// Creates the root and reads the index with take paths made absolute. A missing, damaged or
// unreadable file gives {"path": root, "riffs": []}; a damaged or unreadable one, or one that is
// not an object or whose "riffs" is not an array, is first set aside as
// "riff-library-index.json.corrupt" (see SaveRiffLibraryIndexFile). Never throws.
nlohmann::json LoadRiffLibraryIndexFile(const std::filesystem::path& root);
// Writes a copy with "path" set to the root and take paths inside the root made relative, through
// a temporary file that replaces the index. The file it replaces must be a readable index, or be
// set aside first: false, with nothing written, when a damaged or unreadable index is in the way
// and cannot be set aside, so its riffs are never lost to an empty library. Never throws.
bool SaveRiffLibraryIndexFile(const std::filesystem::path& root, const nlohmann::json& index);

// The folder of a riff's takes: root / "takes" / the riff id made a distinct file name
// (MakeDistinctFileName): ids the system makes pass unchanged, and two riff ids never share a folder.
std::filesystem::path GetRiffTakeFolder(const std::filesystem::path& root, const std::string& riffId);
// The take's WAV file in the riff's folder: the sanitised title ("New Riff" when empty), "_",
// the sanitised take id, ".wav"; title and take id are each cut to kMaximumNamePartLength.
std::filesystem::path GetRiffTakeFilePath(const std::filesystem::path& root, const std::string& riffId,
                                          const std::string& title, const std::string& takeId);

// The first take with this id, as a copy with "title" set to its riff's title ("Riff" when the
// riff has none). Nothing when the index has no riffs array or no such take.
std::optional<nlohmann::json> FindRiffTakeInIndex(const nlohmann::json& index, const std::string& takeId);

// The capture settings a stored take record holds. A member that is absent or of another type
// takes its default: the tempo the given one (limited to 30 ... 300 like a stored one), bars and
// metre 1 and 4 (at least 1), the click on, kit "click", the beat pattern the given one.
RiffCaptureSettings ReadRiffTakeSettings(const nlohmann::json& take, double defaultTempoBpm,
                                         const std::string& defaultBeatPattern);

// The bytes of a stored take's WAV file, or why there are none: "Take WAV file is missing" (no
// path, or nothing there), "Unable to open take WAV file", "Take WAV file is empty".
struct RiffTakeFileRead {
    std::vector<std::uint8_t> bytes;
    std::string error;
};
RiffTakeFileRead ReadRiffTakeFile(const nlohmann::json& take);

// A take as the index records it; the texts that are empty are left out.
struct RiffTakeFile {
    std::string takeId;
    std::filesystem::path filePath;
    std::uint64_t frames = 0;
    double sampleRate = 0.0;
    std::int32_t bitsPerSample = 16;
};
nlohmann::json BuildRiffTakeRecord(const RiffTakeFile& file, const RiffCaptureSettings& settings,
                                   const std::string& createdAt);

// Appends the take to the riff with this id, or to a new riff made from the save request
// ("title", "favorite"), and makes it the riff's preferred take. The request's "title" (default
// "New Riff") becomes the riff's title, and its "categories", "tags", "notes" and "favorite"
// replace the riff's when they have the right type. An index that is not an object starts empty.
void AddRiffTakeToIndex(nlohmann::json& index, const std::filesystem::path& root, const std::string& riffId,
                        const nlohmann::json& saveRequest, nlohmann::json take, const std::string& now);

// Edits of stored riffs, on the first riff with this id; false when the index has no riffs array
// (nothing to save then). A riff that is not there changes nothing.
bool SetRiffFavoriteInIndex(nlohmann::json& index, const std::string& riffId, bool favorite, const std::string& now);
// "used" with the song title and time when true; without both when false.
bool MarkRiffUsedInIndex(nlohmann::json& index, const std::string& riffId, bool used, const std::string& songTitle,
                         const std::string& now);
// Removes every riff with this id. The take files of the first one, or nothing when the index has
// no riffs array.
std::optional<std::vector<std::filesystem::path>> RemoveRiffFromIndex(nlohmann::json& index, const std::string& riffId);

// Deletes a removed riff's take files and its take folder with whatever else it holds. A take file
// is deleted only when it is a regular file inside this riff's own take folder (never a link, a
// folder or the index); the folder stays while another riff of the index still keeps takes in it.
// The take files left in place for not being the riff's own (missing ones aside), for the caller
// to log; other failures are ignored.
std::vector<std::filesystem::path> DeleteRiffTakeFiles(const std::filesystem::path& root, const std::string& riffId,
                         const std::vector<std::filesystem::path>& takeFiles, const nlohmann::json& index);

} // namespace guitarfx
