/*
 * Covers the way from a preset id to a file: which ids are accepted, how new ones are made, and
 * how files are removed and listed. Ids become file names, so those that could lead out of the
 * folder must be refused before a path is built. Removal and listing run on real files in a
 * temporary folder, and the listing asks two callbacks whether a preset belongs to a factory
 * archive.
 */
#include <gtest/gtest.h>

#include <set>

#include "engine/PresetFile.h"
#include "storage/UserPresetFiles.h"
#include "tests/support/FileText.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::WriteFileText;

Preset MakePreset(const std::string& id, const std::string& name, const std::string& category = "User") {
    Preset preset;
    preset.id = id;
    preset.name = name;
    preset.category = category;
    return preset;
}

TEST(UserPresetFilesTest, OnlyPlainFileNamesNameFiles) {
    const fs::path folder = "/presets/user";
    for (const char* id : {"user-1700000000", "factory-archive::a", "a.b", ".hidden", "..x"}) {
        // The expected result depends on the id: "factory-archive::a" is refused for its colon,
        // and the other four are accepted.
        EXPECT_EQ(IsPresetFileId(id), std::string_view(id).find(':') == std::string_view::npos) << id;
    }
    for (const char* id : {"", ".", "..", "a/b", "../x", "..\\x", "C:x", "/etc/passwd"}) {
        EXPECT_FALSE(IsPresetFileId(id)) << id;
        EXPECT_EQ(GetPresetFilePath(folder, id), std::nullopt) << id;
    }
    EXPECT_EQ(GetPresetFilePath(folder, "p1"), folder / "p1.json");

    // The user folder is derived from APPDATA, so the test sets a known value while it runs.
    testing::ScopedEnvironment appData("APPDATA", "/appdata");
    EXPECT_EQ(GetUserPresetsDirectory(), fs::path("/appdata/Tollhaven Guitar/data/v1/presets/user"));
}

TEST(UserPresetFilesTest, NewIdsCountSecondsSinceTheEpoch) {
    // The fraction is cut off, not rounded: 1700000000999 milliseconds give 1700000000 seconds.
    EXPECT_EQ(MakeUserPresetId(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999))),
              "user-1700000000");
    EXPECT_EQ(MakeUserPresetId(std::chrono::system_clock::time_point()), "user-0");
    EXPECT_EQ(MakeUserPresetId().rfind("user-", 0), 0u);
}

TEST(UserPresetFilesTest, RemovalTouchesOnlyTheNamedFileInTheFolder) {
    testing::TempFolder temp;
    const fs::path folder = temp / "presets" / "user";
    WriteFileText(folder / "p1.json", "{}");
    // These two files lie one and two levels above the folder. The first is exactly where "../x"
    // would lead if the id were joined to the folder unchecked.
    WriteFileText(temp / "presets" / "x.json", "{}");
    WriteFileText(temp / "x.json", "{}");

    // A refused id gives the same answer as a file that does not exist.
    EXPECT_EQ(RemovePresetFile(folder, "../x"), PresetFileRemoval::NotFound);
    EXPECT_EQ(RemovePresetFile(folder, "..\\x"), PresetFileRemoval::NotFound);
    EXPECT_TRUE(fs::exists(temp / "presets" / "x.json"));
    EXPECT_TRUE(fs::exists(temp / "x.json"));
    EXPECT_EQ(RemovePresetFile(folder, "missing"), PresetFileRemoval::NotFound);
    EXPECT_EQ(RemovePresetFile(folder, "p1"), PresetFileRemoval::Removed);
    EXPECT_FALSE(fs::exists(folder / "p1.json"));

    // A non-empty folder under the preset's file name cannot be removed.
    WriteFileText(folder / "stuck.json" / "inside", "x");
    EXPECT_EQ(RemovePresetFile(folder, "stuck"), PresetFileRemoval::Failed);
}

TEST(UserPresetFilesTest, ListingReadsJsonFilesAndHonoursTheArchiveSwitch) {
    testing::TempFolder temp;
    const fs::path folder = temp / "user";
    ASSERT_TRUE(SavePresetFile(MakePreset("mine", "Mine", "Lead"), folder / "mine.json"));
    ASSERT_TRUE(SavePresetFile(MakePreset("fa-1", "Archived"), folder / "fa-1.json"));
    ASSERT_TRUE(SavePresetFile(MakePreset("fa-old", "Old archive"), folder / "fa-old.json"));
    ASSERT_TRUE(SavePresetFile(MakePreset("upper", "Upper"), folder / "upper.JSON"));
    ASSERT_TRUE(SavePresetFile(MakePreset("text", "Text"), folder / "text.txt"));
    WriteFileText(folder / "broken.json", "{");

    // "fa-old" is recorded as an archive preset but is not among the loaded ones, which sets it
    // apart from "fa-1".
    const std::set<std::string> recorded = {"fa-1", "fa-old"};
    const std::set<std::string> loaded = {"fa-1"};
    PresetListScan scan;
    scan.isFactoryArchivePreset = [&](const std::string& id) { return recorded.contains(id); };
    scan.isLoadedFactoryArchivePreset = [&](const std::string& id) { return loaded.contains(id); };

    // Entries are looked up by id because a directory is read in no guaranteed order.
    const auto byId = [](const json& entries) {
        std::map<std::string, json> found;
        for (const json& entry : entries) {
            found[entry["id"]] = entry;
        }
        return found;
    };

    json entries = json::array();
    AppendPresetListEntries(scan, folder, "user", entries);
    auto found = byId(entries);
    // Six files give three entries: upper.JSON and text.txt do not have the exact ending ".json",
    // and broken.json does not parse.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found["mine"], (json{{"id", "mine"}, {"name", "Mine"}, {"category", "Lead"}, {"source", "user"}}));
    // A loaded archive preset is reported as "factory" although the caller passed "user"; one that
    // is only recorded keeps the caller's source.
    EXPECT_EQ(found["fa-1"]["source"], "factory");
    EXPECT_EQ(found["fa-old"]["source"], "user");

    // With archives off, both recorded presets disappear from the list, whether loaded or not.
    // "kept" shows that entries are added behind existing ones, and the missing folder adds
    // nothing, so two remain.
    scan.archiveLoadingEnabled = false;
    entries = json::array({"kept"});
    AppendPresetListEntries(scan, folder, "user", entries);
    AppendPresetListEntries(scan, temp / "missing", "factory", entries);
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]["id"], "mine");
}

} // namespace
} // namespace guitarfx
