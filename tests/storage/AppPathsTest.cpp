#include <gtest/gtest.h>

#include "storage/AppPaths.h"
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

TEST(AppPathsTest, WithoutAppDataTheRelativeSettingsFolderStandsIn) {
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnvironment appData("APPDATA", value);
        EXPECT_EQ(GetApplicationDataFolder(), fs::path("settings"));
        EXPECT_EQ(GetUserDataRoot(), fs::path("settings/data/v1"));
        EXPECT_EQ(GetAppSettingsPath(), fs::path("settings/data/v1/settings/app.json"));
    }
}

TEST(AppPathsTest, EachCallReadsTheEnvironmentAfresh) {
    ScopedEnvironment first("APPDATA", "/first");
    EXPECT_EQ(GetUserDataRoot(), fs::path("/first/Tollhaven Guitar/data/v1"));
    ScopedEnvironment second("APPDATA", "/second");
    EXPECT_EQ(GetUserDataRoot(), fs::path("/second/Tollhaven Guitar/data/v1"));
}

} // namespace
} // namespace guitarfx
