/*
 * Maps preset ids to JSON files in a folder, finds unused ids, removes files and lists presets.
 * Lookups and removals go through one check that the id is a plain file name, so they stay in the
 * given folder. Listing instead reads the whole folder and uses the scan's callbacks to hide or
 * relabel archive presets.
 */
#include "storage/UserPresetFiles.h"

#include <stdexcept>
#include <system_error>

#include "engine/PresetFile.h"
#include "platform/SafeFileNames.h"
#include "storage/AppPaths.h"

namespace guitarfx {

namespace fs = std::filesystem;

fs::path GetUserPresetsDirectory() { return GetPresetsDirectory() / "user"; }

bool IsPresetFileId(std::string_view presetId) {
    return IsPlainFileName(presetId);
}

std::optional<fs::path> GetPresetFilePath(const fs::path& folder, std::string_view presetId) {
    if (!IsPresetFileId(presetId)) {
        return std::nullopt;
    }
    return folder / (std::string(presetId) + ".json");
}

std::string MakeUserPresetId(std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return "user-" + std::to_string(seconds);
}

std::string MakeFreeUserPresetId(const fs::path& folder, std::chrono::system_clock::time_point now) {
    const std::string base = MakeUserPresetId(now);
    for (int suffix = 1; suffix <= kMaxUserPresetIdTries; ++suffix) {
        // The first try has no suffix: "user-1700000000", then "user-1700000000-2". The name is
        // only looked up, not reserved, so the caller has to create the file.
        std::string id = suffix == 1 ? base : base + "-" + std::to_string(suffix);
        std::error_code error;
        // Any entry of the name counts, a dangling link too; so does one that cannot be checked.
        const fs::file_status status = fs::symlink_status(folder / (id + ".json"), error);
        if (status.type() == fs::file_type::not_found)
            return id;
    }
    throw std::runtime_error("no free preset id for " + base);
}

PresetFileRemoval RemovePresetFile(const fs::path& folder, std::string_view presetId) {
    const std::optional<fs::path> path = GetPresetFilePath(folder, presetId);
    std::error_code error;
    // An existence check that fails also gives NotFound.
    if (!path || !fs::exists(*path, error)) {
        return PresetFileRemoval::NotFound;
    }
    // remove also returns false when the file vanished after the check, which then reports Failed.
    return fs::remove(*path, error) ? PresetFileRemoval::Removed : PresetFileRemoval::Failed;
}

void AppendPresetListEntries(const PresetListScan& scan, const fs::path& folder, const std::string& source,
                             nlohmann::json& entries) {
    for (const Preset& preset : LoadPresetsFromDirectory(folder)) {
        // An unset callback counts as "no", so a default scan lists every preset under the given
        // source.
        const bool archived = scan.isFactoryArchivePreset && scan.isFactoryArchivePreset(preset.id);
        if (!scan.archiveLoadingEnabled && archived) {
            continue;
        }
        // Independent of the archive test above: this changes only the source shown.
        const bool loaded = scan.isLoadedFactoryArchivePreset && scan.isLoadedFactoryArchivePreset(preset.id);
        entries.push_back({{"id", preset.id},
                           {"name", preset.name},
                           {"category", preset.category},
                           {"source", loaded ? std::string("factory") : source}});
    }
}

} // namespace guitarfx
