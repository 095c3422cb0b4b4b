#include "storage/AppPaths.h"

#include <cstdlib>
#include <system_error>

#include "platform/UserFolders.h"

namespace guitarfx {

namespace fs = std::filesystem;

fs::path GetApplicationDataFolder() {
    // A relative value would put the user's files wherever the program happens to be started.
    if (const char* appData = std::getenv("APPDATA"); appData != nullptr && appData[0] == '/') {
        return fs::path(appData) / "Tollhaven Guitar";
    }
    if (const fs::path perUser = GetPerUserAppDataFolder(); !perUser.empty()) {
        return perUser / "Tollhaven Guitar";
    }
    // No home folder at all: still one fixed place, never the current folder.
    std::error_code error;
    const fs::path temporary = fs::temp_directory_path(error);
    return (error || temporary.empty() ? fs::path("/tmp") : temporary) / "Tollhaven Guitar";
}

fs::path GetUserDataRoot() { return GetApplicationDataFolder() / "data" / "v1"; }

fs::path GetPresetsDirectory() { return GetUserDataRoot() / "presets"; }

fs::path GetCacheDirectory() { return GetUserDataRoot() / "cache"; }

fs::path GetAppSettingsPath() { return GetUserDataRoot() / "settings" / "app.json"; }

fs::path GetCompositesDirectory() { return GetUserDataRoot() / "composites"; }

fs::path GetUserCompositesDirectory() { return GetCompositesDirectory() / "user"; }

} // namespace guitarfx
