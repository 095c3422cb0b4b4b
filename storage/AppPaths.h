#pragma once

#include <filesystem>

namespace guitarfx {

// The folder tree every user file lives in, computed afresh at each call from "APPDATA":
// $APPDATA/Tollhaven Guitar, or the relative folder "settings" when the variable is unset or empty.
std::filesystem::path GetApplicationDataFolder();
// The application data folder, then "data", "v1".
std::filesystem::path GetUserDataRoot();
std::filesystem::path GetPresetsDirectory();
std::filesystem::path GetCacheDirectory();
// settings/app.json under the user-data root.
std::filesystem::path GetAppSettingsPath();

} // namespace guitarfx
