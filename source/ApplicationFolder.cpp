#include "source/ApplicationFolder.h"

#include "platform/UserFolders.h"

namespace guitarfx {

std::filesystem::path GetApplicationFolder() {
    return GetPerUserAppDataFolder() / "Tollhaven Guitar";
}

} // namespace guitarfx
