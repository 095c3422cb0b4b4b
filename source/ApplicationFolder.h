#pragma once

#include <filesystem>

namespace guitarfx {

// The application's own folder: the application-data folder of the user's data
// (GetApplicationDataFolder: $APPDATA/Tollhaven Guitar when set, else "Tollhaven Guitar" under
// $XDG_CONFIG_HOME or ~/.config). Not created here.
std::filesystem::path GetApplicationFolder();

} // namespace guitarfx
