/*
 * Finds the folder from the environment first, and asks the password database only when HOME is
 * unset or empty.
 */
#include "platform/UserFolders.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace guitarfx {

namespace {

std::filesystem::path HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return home;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // getpwuid_r puts its strings into this buffer, so pw_dir has to be copied into the returned
    // path before the buffer goes. 16384 serves when sysconf names no size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return found->pw_dir;
    }
    return {};
}

} // namespace

std::filesystem::path GetPerUserAppDataFolder() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
        return config;
    }
    const auto home = HomeFolder();
    return home.empty() ? home : home / ".config";
}

} // namespace guitarfx
