#include "source/ApplicationFolder.h"

#include "storage/AppPaths.h"

namespace guitarfx {

// The same folder the controller keeps the user's data in, so that one start finds what another
// left, whatever folder it was started from.
std::filesystem::path GetApplicationFolder() {
    return GetApplicationDataFolder();
}

} // namespace guitarfx
