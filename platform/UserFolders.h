#pragma once

#include <filesystem>

namespace guitarfx {

// The per-user application-data folder the operating system reports (the roaming folder on
// Windows). Here: $XDG_CONFIG_HOME when it is an absolute path, else the home folder's ".config".
// Empty when neither can be found. Nothing is created.
std::filesystem::path GetPerUserAppDataFolder();

} // namespace guitarfx
