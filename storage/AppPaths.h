#pragma once

#include <filesystem>

namespace guitarfx {

// The folder tree every user file lives in, computed afresh at each call: $APPDATA/Tollhaven Guitar
// when APPDATA holds an absolute path (tests, `make run`), else "Tollhaven Guitar" in the per-user
// application-data folder ($XDG_CONFIG_HOME, else ~/.config), the folder the host shell keeps its
// own files in. Never relative to the current folder.
std::filesystem::path GetApplicationDataFolder();
// The application data folder, then "data", "v1".
std::filesystem::path GetUserDataRoot();
std::filesystem::path GetPresetsDirectory();
std::filesystem::path GetCacheDirectory();
// settings/app.json under the user-data root.
std::filesystem::path GetAppSettingsPath();
// composites under the user-data root, read after the factory definitions ("factory" and "user").
std::filesystem::path GetCompositesDirectory();
// composites/user under the user-data root: where the user's composite definitions are saved.
std::filesystem::path GetUserCompositesDirectory();

} // namespace guitarfx
