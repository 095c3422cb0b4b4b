#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "nam/NamCalibration.h"

namespace guitarfx {

// Measured model levels by model hash, in calibration/models/index.json under the user-data root:
// {"models": {hash: {"hash", "inputLevelDb", "outputLevelDb"}}}. Other members survive a rewrite.

std::filesystem::path GetNamCalibrationCachePath(const std::filesystem::path& userDataRoot);

// Nothing for an empty hash, a missing, unreadable or damaged file, or no entry for the hash. A
// missing level reads as 0.
std::optional<NamCalibrationLevels> LookupNamCalibrationCache(const std::filesystem::path& cacheFile,
                                                              const std::string& hash);

// Adds or replaces the hash's entry. A damaged file is set aside and replaced by a fresh document.
// False when the file cannot be written (or the hash is empty).
bool StoreNamCalibrationCache(const std::filesystem::path& cacheFile, const std::string& hash,
                              const NamCalibrationLevels& levels);

// Removes the hash's entry when the file holds it; anything else leaves the file as it is.
void RemoveNamCalibrationCacheEntry(const std::filesystem::path& cacheFile, const std::string& hash);

} // namespace guitarfx
