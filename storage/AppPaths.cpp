#include "storage/AppPaths.h"

#include <cstdlib>

namespace guitarfx {

namespace fs = std::filesystem;

fs::path GetApplicationDataFolder() {
    const char* appData = std::getenv("APPDATA");
    if (appData == nullptr || appData[0] == '\0') {
        return "settings";
    }
    return fs::path(appData) / "Tollhaven Guitar";
}

fs::path GetUserDataRoot() { return GetApplicationDataFolder() / "data" / "v1"; }

fs::path GetPresetsDirectory() { return GetUserDataRoot() / "presets"; }

fs::path GetCacheDirectory() { return GetUserDataRoot() / "cache"; }

fs::path GetAppSettingsPath() { return GetUserDataRoot() / "settings" / "app.json"; }

fs::path GetCompositesDirectory() { return GetUserDataRoot() / "composites"; }

fs::path GetUserCompositesDirectory() { return GetCompositesDirectory() / "user"; }

} // namespace guitarfx
