/*
 * Checks where the program keeps its user data, given the environment variables APPDATA,
 * XDG_CONFIG_HOME and HOME. Each test sets or unsets the variables it depends on for its own
 * scope, so the machine's real settings do not decide the outcome. The path functions are expected
 * to answer from the environment at the time of the call and, as the first test checks, to create
 * no folders.
 */
#include <gtest/gtest.h>

#include "storage/AppPaths.h"
#include "tests/support/ScopedCurrentFolder.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;

TEST(AppPathsTest, FoldersUnderAppData) {
    testing::TempFolder temp;
    ScopedEnvironment appData("APPDATA", temp.Path().c_str());
    const fs::path product = temp / "Tollhaven Guitar";
    EXPECT_EQ(GetApplicationDataFolder(), product);
    EXPECT_EQ(GetUserDataRoot(), product / "data" / "v1");
    EXPECT_EQ(GetPresetsDirectory(), product / "data" / "v1" / "presets");
    EXPECT_EQ(GetCacheDirectory(), product / "data" / "v1" / "cache");
    EXPECT_EQ(GetAppSettingsPath(), product / "data" / "v1" / "settings" / "app.json");
    EXPECT_EQ(GetCompositesDirectory(), product / "data" / "v1" / "composites");
    EXPECT_EQ(GetUserCompositesDirectory(), product / "data" / "v1" / "composites" / "user");
    EXPECT_FALSE(fs::exists(product)) << "nothing is created";
}

// Without an absolute APPDATA the files go where the host shell keeps its own: never into a folder
// relative to wherever the program was started.
TEST(AppPathsTest, WithoutAppDataThePerUserFolderOfTheHostShell) {
    struct Case {
        const char* appData;
        const char* xdg;
        const char* expected;
    };
    // The rows show the order of choice: an absolute APPDATA wins, then XDG_CONFIG_HOME, then
    // .config under HOME. An empty or relative APPDATA counts as unset.
    const Case cases[] = {
        {nullptr, nullptr, "/home/player/.config/Tollhaven Guitar"},
        {"", nullptr, "/home/player/.config/Tollhaven Guitar"},
        {"relative", nullptr, "/home/player/.config/Tollhaven Guitar"},
        {nullptr, "/xdg", "/xdg/Tollhaven Guitar"},
        {"/appdata", "/xdg", "/appdata/Tollhaven Guitar"},
    };
    // Stays the same for all rows, so the first three can expect a fixed path.
    ScopedEnvironment home("HOME", "/home/player");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.appData == nullptr ? "(unset)" : c.appData);
        ScopedEnvironment appData("APPDATA", c.appData);
        ScopedEnvironment xdg("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(GetApplicationDataFolder(), fs::path(c.expected));
        EXPECT_EQ(GetUserDataRoot(), fs::path(c.expected) / "data" / "v1");
    }
}

TEST(AppPathsTest, TwoStartsFromDifferentFoldersFindTheSameRoot) {
    testing::TempFolder temp;
    fs::create_directories(temp / "first");
    fs::create_directories(temp / "second");
    ScopedEnvironment appData("APPDATA", nullptr);
    ScopedEnvironment xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnvironment home("HOME", (temp / "home").c_str());
    fs::path first;
    {
        // The inner block ends the stay in the first folder before the second begins. A root built
        // from the current folder would differ between the two calls.
        testing::ScopedCurrentFolder here(temp / "first");
        first = GetUserDataRoot();
    }
    testing::ScopedCurrentFolder here(temp / "second");
    EXPECT_EQ(GetUserDataRoot(), first);
    EXPECT_EQ(first, temp / "home" / ".config" / "Tollhaven Guitar" / "data" / "v1");
}

TEST(AppPathsTest, EachCallReadsTheEnvironmentAfresh) {
    ScopedEnvironment first("APPDATA", "/first");
    EXPECT_EQ(GetUserDataRoot(), fs::path("/first/Tollhaven Guitar/data/v1"));
    // Replaces the value while the first one is still in scope; a root remembered from the first
    // call would fail the next check.
    ScopedEnvironment second("APPDATA", "/second");
    EXPECT_EQ(GetUserDataRoot(), fs::path("/second/Tollhaven Guitar/data/v1"));
}

} // namespace
} // namespace guitarfx
