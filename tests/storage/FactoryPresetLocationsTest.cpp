/*
 * Checks the choice of the factory presets folder, the form in which preset titles are compared,
 * and the recognition of folder ids that belong to factory archives.
 */
#include <gtest/gtest.h>

#include "storage/FactoryPresetLocations.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;

TEST(FactoryPresetLocationsTest, FactoryFolderSearchOrder) {
    testing::TempFolder temp;
    const fs::path root = temp / "root";
    const fs::path user = temp / "user-data";
    const fs::path fallback = user / "presets" / "factory";

    // An empty root means there is nothing to search, so the folder under the user data is
    // returned without having to exist.
    EXPECT_EQ(GetFactoryPresetsFolder(fs::path(), user), fallback);
    fs::create_directories(root);
    EXPECT_EQ(GetFactoryPresetsFolder(root, user), fallback) << "a root without either folder";
    EXPECT_FALSE(fs::exists(fallback)) << "nothing is created";

    fs::create_directories(root / "presets" / "factory");
    EXPECT_EQ(GetFactoryPresetsFolder(root, user), root / "presets" / "factory");
    // Both folders exist now, so this shows that the one under "ui" comes first.
    fs::create_directories(root / "ui" / "presets" / "factory");
    EXPECT_EQ(GetFactoryPresetsFolder(root, user), root / "ui" / "presets" / "factory");
}

TEST(FactoryPresetLocationsTest, NormalizePresetTitle) {
    const struct {
        const char* title;
        const char* normalized;
    } cases[] = {
        {"  Big Metal Rhythm\t", "big metal rhythm"},
        {" \t\n\v\f\r", ""},
        {"", ""},
        {"In  Between", "in  between"},
        {"\xc3\x84RGER Tone", "\xc3\x84rger tone"},
    };
    // Whitespace is trimmed at the ends but kept inside. Only ASCII letters are lowered, so the
    // two UTF-8 bytes of "Ä" stay unchanged.
    for (const auto& c : cases) {
        EXPECT_EQ(NormalizePresetTitle(c.title), c.normalized) << c.title;
    }
}

// The prefix must stand at the very start and include the "::".
TEST(FactoryPresetLocationsTest, FactoryArchiveFolderIds) {
    EXPECT_TRUE(IsFactoryArchiveFolderId("factory-archive::abc"));
    EXPECT_TRUE(IsFactoryArchiveFolderId("factory-archive-folder::abc/def"));
    EXPECT_FALSE(IsFactoryArchiveFolderId("factory-archive"));
    EXPECT_FALSE(IsFactoryArchiveFolderId("user::factory-archive::x"));
    EXPECT_FALSE(IsFactoryArchiveFolderId(""));
}

} // namespace
} // namespace guitarfx
