#include "storage/FactoryArchiveFolders.h"

#include <gtest/gtest.h>

#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::unordered_map<std::string, std::string> PresetIds = {{"p1", "K__p1"}, {"p2", "K__p2"}};

TEST(FactoryArchiveFoldersTest, FolderIdsFollowTheSafePath) {
    EXPECT_EQ(MakeFactoryArchiveFolderId("K", "Rock/Heavy"), "factory-archive-folder::K::Rock_Heavy");
    EXPECT_EQ(MakeFactoryArchiveFolderId("K", "My Tones"), "factory-archive-folder::K::My_Tones");
    EXPECT_EQ(MakeFactoryArchiveFolderId("K", "../x"), "factory-archive-folder::K::resource_x");
    EXPECT_EQ(MakeFactoryArchiveFolderId("K", "!!/??"), "factory-archive-folder::K::resource_resource");
    EXPECT_EQ(MakeFactoryArchiveFolderId("K", "//"), "factory-archive-folder::K::folder");
}

TEST(FactoryArchiveFoldersTest, TreeIsRebuiltWithScopedIds) {
    const json tree = json::parse(R"([
        {"name": "Rock", "presetIds": ["p2", "unknown", 3, "p1"],
         "children": [{"name": "Heavy", "presetIds": ["p1"]}, {"children": [{"name": "Lost"}]}]},
        {"name": "", "children": [{"name": "AlsoLost"}]},
        "not a node",
        {"name": "Rock"}
    ])");
    EXPECT_EQ(BuildFactoryArchiveFolders("K", tree, PresetIds), json::parse(R"([
        {"id": "factory-archive-folder::K::Rock", "name": "Rock", "presetIds": ["K__p2", "K__p1"],
         "children": [{"id": "factory-archive-folder::K::Rock_Heavy", "name": "Heavy", "presetIds": ["K__p1"],
                       "children": []}]},
        {"id": "factory-archive-folder::K::Rock", "name": "Rock", "presetIds": [], "children": []}
    ])"));
    EXPECT_EQ(BuildFactoryArchiveFolders("K", json::object(), PresetIds), json::array());
}

TEST(FactoryArchiveFoldersTest, MergeReplacesOnlyThisArchivesFolders) {
    testing::TempFolder temp;
    const fs::path document = temp / "presets" / "preset-folders.json";
    testing::WriteFileText(document, R"({
        "activeFolderId": "mine", "other": 1,
        "folders": [{"id": "factory-archive-folder::K::Old"}, {"id": "mine"}, 5,
                    {"id": "factory-archive-folder::KK::Other"}]})");
    ASSERT_TRUE(MergeFactoryArchiveFolders(document, "K", json::parse(R"([{"name": "New"}])"), PresetIds));
    const json merged = json::parse(testing::ReadFileText(document));
    EXPECT_EQ(merged["activeFolderId"], "mine");
    EXPECT_EQ(merged["other"], 1);
    EXPECT_EQ(merged["folders"], json::parse(R"([{"id": "mine"}, 5, {"id": "factory-archive-folder::KK::Other"},
        {"id": "factory-archive-folder::K::New", "name": "New", "presetIds": [], "children": []}])"));

    // An archive without folders removes its earlier ones and adds none.
    ASSERT_TRUE(MergeFactoryArchiveFolders(document, "K", json::array(), PresetIds));
    EXPECT_EQ(json::parse(testing::ReadFileText(document))["folders"].size(), 3u);
}

TEST(FactoryArchiveFoldersTest, DamagedDocumentIsSetAsideBeforeTheMerge) {
    // Broken text, and valid JSON that is not the document's object.
    for (const std::string damaged : {"{ user folders, damaged", "[{\"id\": \"mine\"}]"}) {
        SCOPED_TRACE(damaged);
        testing::TempFolder temp;
        const fs::path document = temp / "preset-folders.json";
        testing::WriteFileText(document, damaged);
        ASSERT_TRUE(MergeFactoryArchiveFolders(document, "K", json::parse(R"([{"name": "A"}])"), PresetIds));
        EXPECT_EQ(testing::ReadFileText(temp / "preset-folders.json.corrupt"), damaged);
        const json merged = json::parse(testing::ReadFileText(document));
        EXPECT_EQ(merged["activeFolderId"], "__all__");
        EXPECT_EQ(merged["folders"].size(), 1u);
    }
}

} // namespace
} // namespace guitarfx
