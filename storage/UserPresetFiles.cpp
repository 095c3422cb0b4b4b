#include "storage/UserPresetFiles.h"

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

PresetFileRemoval RemovePresetFile(const fs::path& folder, std::string_view presetId) {
    const std::optional<fs::path> path = GetPresetFilePath(folder, presetId);
    std::error_code error;
    if (!path || !fs::exists(*path, error)) {
        return PresetFileRemoval::NotFound;
    }
    return fs::remove(*path, error) ? PresetFileRemoval::Removed : PresetFileRemoval::Failed;
}

void AppendPresetListEntries(const PresetListScan& scan, const fs::path& folder, const std::string& source,
                             nlohmann::json& entries) {
    for (const Preset& preset : LoadPresetsFromDirectory(folder)) {
        const bool archived = scan.isFactoryArchivePreset && scan.isFactoryArchivePreset(preset.id);
        if (!scan.archiveLoadingEnabled && archived) {
            continue;
        }
        const bool loaded = scan.isLoadedFactoryArchivePreset && scan.isLoadedFactoryArchivePreset(preset.id);
        entries.push_back({{"id", preset.id},
                           {"name", preset.name},
                           {"category", preset.category},
                           {"source", loaded ? std::string("factory") : source}});
    }
}

} // namespace guitarfx
