#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace guitarfx {

// "user" in the presets folder: one file per user preset, named by its id plus ".json".
std::filesystem::path GetUserPresetsDirectory();

// A preset id names a file only when it is a plain file name (IsPlainFileName): not empty, without
// "/", "\", ":" or a control character, and neither "." nor "..". Any other id names no file, so no
// lookup leaves its folder.
bool IsPresetFileId(std::string_view presetId);

// The folder joined with the id plus ".json"; nothing when the id names no file.
std::optional<std::filesystem::path> GetPresetFilePath(const std::filesystem::path& folder, std::string_view presetId);

// "user-" and the whole seconds since 1970-01-01 UTC.
std::string MakeUserPresetId(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The id of a preset saved as new: MakeUserPresetId, or, when the folder already has an entry of
// that name (two saves in one second), the first of it plus "-2", "-3" ... that names none. Throws
// std::runtime_error when no free id is found among the first kMaxUserPresetIdTries.
inline constexpr int kMaxUserPresetIdTries = 10000;
std::string MakeFreeUserPresetId(const std::filesystem::path& folder,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

enum class PresetFileRemoval { Removed, NotFound, Failed };
// Removes the preset's file from the folder; an id that names no file is NotFound and touches nothing.
PresetFileRemoval RemovePresetFile(const std::filesystem::path& folder, std::string_view presetId);

// How the presets of factory archives show in the preset list.
struct PresetListScan {
    bool archiveLoadingEnabled = true;
    // Every id the factory-archive import ever gave: hidden while archive loading is off.
    std::function<bool(const std::string& presetId)> isFactoryArchivePreset;
    // Ids imported in this run: listed with the source "factory" whatever folder holds them.
    std::function<bool(const std::string& presetId)> isLoadedFactoryArchivePreset;
};

// Appends {"id", "name", "category", "source"} for every preset file of the folder (extension
// exactly ".json", no recursion, listing order); files that do not read are skipped and a missing
// folder adds nothing.
void AppendPresetListEntries(const PresetListScan& scan, const std::filesystem::path& folder,
                             const std::string& source, nlohmann::json& entries);

} // namespace guitarfx
