#pragma once

#include <filesystem>

namespace guitarfx {

// The application's own folder in the user's application-data folder ("Tollhaven Guitar" under
// $XDG_CONFIG_HOME, else ~/.config). Not created here.
std::filesystem::path GetApplicationFolder();

} // namespace guitarfx
