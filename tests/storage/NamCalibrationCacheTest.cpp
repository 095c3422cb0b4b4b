/*
 * Checks the JSON file that keeps two measured levels for each model hash. The functions hold no
 * state between calls: each is given the path and works on the file there, so the calls below
 * build on what the earlier ones wrote. Storing and removing must leave other entries and members
 * alone, and a damaged file counts as empty.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/NamCalibrationCache.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadFileText;
using testing::WriteFileText;

TEST(NamCalibrationCacheTest, StoreLookupAndRemoveKeepOtherMembers) {
    testing::TempFolder temp;
    const fs::path cache = GetNamCalibrationCachePath(temp.Path());
    EXPECT_EQ(cache, temp / "calibration" / "models" / "index.json");
    EXPECT_EQ(LookupNamCalibrationCache(cache, "a1"), std::nullopt) << "no file";

    WriteFileText(cache, R"({"version": 3, "models": {"b2": {"hash": "b2", "inputLevelDb": -1}}})");
    ASSERT_TRUE(StoreNamCalibrationCache(cache, "a1", {-3.0103, -9.0309}));
    ASSERT_TRUE(StoreNamCalibrationCache(cache, "a1", {-3.0, -9.0})); // replaces
    EXPECT_EQ(LookupNamCalibrationCache(cache, "a1"), (NamCalibrationLevels{-3.0, -9.0}));
    // The entry written by hand has only an input level.
    EXPECT_EQ(LookupNamCalibrationCache(cache, "b2"), (NamCalibrationLevels{-1.0, 0.0})) << "a missing level is 0";
    EXPECT_EQ(LookupNamCalibrationCache(cache, ""), std::nullopt);
    EXPECT_FALSE(StoreNamCalibrationCache(cache, "", {0.0, 0.0}));

    const std::string text = ReadFileText(cache);
    EXPECT_NE(text.back(), '\n');
    const json document = json::parse(text);
    // The version came with the file and is not among the stored levels, so it shows that a store
    // edits the document instead of writing a new one.
    EXPECT_EQ(document["version"], 3);
    EXPECT_EQ(document["models"]["a1"], json({{"hash", "a1"}, {"inputLevelDb", -3.0}, {"outputLevelDb", -9.0}}));

    RemoveNamCalibrationCacheEntry(cache, "a1");
    RemoveNamCalibrationCacheEntry(cache, "absent");
    EXPECT_EQ(LookupNamCalibrationCache(cache, "a1"), std::nullopt);
    EXPECT_TRUE(LookupNamCalibrationCache(cache, "b2"));
    EXPECT_EQ(json::parse(ReadFileText(cache))["version"], 3);
}

TEST(NamCalibrationCacheTest, DamagedDocumentsAreMissesAndAreReplacedOnStore) {
    // Damage at each depth: no JSON at all, a root that is not an object, models that are not an
    // object, and an entry that is not an object.
    const char* damaged[] = {"not json", "[1, 2]", R"({"models": []})", R"({"models": {"a1": 5}})"};
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        testing::TempFolder temp;
        const fs::path cache = GetNamCalibrationCachePath(temp.Path());
        WriteFileText(cache, text);
        EXPECT_EQ(LookupNamCalibrationCache(cache, "a1"), std::nullopt);
        RemoveNamCalibrationCacheEntry(cache, "a1");
        ASSERT_TRUE(StoreNamCalibrationCache(cache, "c3", {-1.0, -2.0}));
        EXPECT_EQ(LookupNamCalibrationCache(cache, "c3"), (NamCalibrationLevels{-1.0, -2.0}));
        // In the last text the damaged entry sits under the hash being removed, so only c3 may be
        // left there too.
        EXPECT_EQ(json::parse(ReadFileText(cache))["models"].size(), 1u);
    }
}

} // namespace
} // namespace guitarfx
