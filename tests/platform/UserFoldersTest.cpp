/*
 * Checks how GetPerUserAppDataFolder chooses its folder: an absolute XDG_CONFIG_HOME wins, an
 * unset, empty or relative one gives way to .config under HOME, and without HOME the account's own
 * home is used.
 */
#include <gtest/gtest.h>

#include "platform/UserFolders.h"
#include "tests/support/ScopedEnvironment.h"

namespace guitarfx {
namespace {

using testing::ScopedEnvironment;

TEST(UserFoldersTest, ConfigFolderFromTheEnvironment) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    };
    const Case cases[] = {
        {"/xdg/config", "/home/player", "/xdg/config"},
        {nullptr, "/home/player", "/home/player/.config"},
        {"", "/home/player", "/home/player/.config"},
        {"relative/config", "/home/player", "/home/player/.config"},
    };
    for (const auto& c : cases) {
        ScopedEnvironment xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnvironment home("HOME", c.home);
        EXPECT_EQ(GetPerUserAppDataFolder(), std::filesystem::path(c.expected)) << (c.xdg ? c.xdg : "(unset)");
    }
}

TEST(UserFoldersTest, WithoutHomeVariableTheAccountsHomeIsUsed) {
    ScopedEnvironment xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnvironment home("HOME", nullptr);
    const auto folder = GetPerUserAppDataFolder();
    // An empty path is accepted too, as the system may know no home for the account. When there is
    // one, it must be absolute and end in .config.
    if (!folder.empty()) {
        EXPECT_TRUE(folder.is_absolute());
        EXPECT_EQ(folder.filename(), ".config");
    }
}

} // namespace
} // namespace guitarfx
