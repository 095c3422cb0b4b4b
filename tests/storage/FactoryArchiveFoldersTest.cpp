/*
 * Turns the folder tree of a factory archive into folders for the user's folder document and
 * merges them there. Building gives each folder an id made of the archive key and its cleaned
 * path, and swaps the archive's preset ids for scoped ones through a map. Merging removes the
 * folders carrying that archive's key, appends the newly built ones and keeps the rest of the
 * document. Since ids repeat the path above them, depth, node count and name length are all
 * bounded.
 */
#include "storage/FactoryArchiveFolders.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/JsonDocument.h"

#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Maps an id used inside the archive to its scoped form. Ids without an entry here are dropped
// from the built folders.
const std::unordered_map<std::string, std::string> PresetIds = {{"p1", "K__p1"}, {"p2", "K__p2"}};

TEST(FactoryArchiveFoldersTest, FolderIdsFollowTheSafePath) {
    EXPECT_EQ(MakeFactoryArchiveFolderId("K", "Rock/Heavy"), "factory-archive-folder::K::Rock_Heavy");
    EXPECT_EQ(MakeFactoryArchiveFolderId("K", "My Tones"), "factory-archive-folder::K::My_Tones");
    // Path parts are cleaned one by one and joined with underscores. A part with nothing usable
    // left, such as "..", becomes "resource"; a path with no parts at all, such as "//", becomes
    // "folder".
    EXPECT_EQ(MakeFactoryArchiveFolderId("K", "../x"), "factory-archive-folder::K::resource_x");
    EXPECT_EQ(MakeFactoryArchiveFolderId("K", "!!/??"), "factory-archive-folder::K::resource_resource");
    EXPECT_EQ(MakeFactoryArchiveFolderId("K", "//"), "factory-archive-folder::K::folder");
}

TEST(FactoryArchiveFoldersTest, TreeIsRebuiltWithScopedIds) {
    // "unknown" and 3 are dropped while p2 stays ahead of p1. A node without a usable name goes
    // together with its children, so "Lost" and "AlsoLost" are not moved up a level. The second
    // "Rock" is kept although its id equals the first one's.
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

// Each folder's id holds the path above it: a deep or wide tree grew the document without bound
// and a deep one ended the process on the stack. The stored result stays within every bound.
TEST(FactoryArchiveFoldersTest, DeepWideOrLongNamedTreesAreCutToTheirBounds) {
    // Follows the last folder of each level, which is enough for a single chain. Reading a missing
    // key from const JSON is not allowed, so this relies on every built folder having "children",
    // even a leaf.
    const auto depthOf = [](const json& folders) {
        std::size_t depth = 0;
        for (const json* level = &folders; level->is_array() && !level->empty(); level = &level->back()["children"])
            ++depth;
        return depth;
    };
    const auto countOf = [](const json& folders) {
        std::size_t count = 0;
        // A list of pending nodes replaces recursion. It holds pointers into the JSON passed in,
        // which must therefore live until the count is done.
        std::vector<const json*> pending{&folders};
        while (!pending.empty()) {
            const json* list = pending.back();
            pending.pop_back();
            for (const json& node : *list) {
                ++count;
                pending.push_back(&node.at("children"));
            }
        }
        return count;
    };
    std::string deepText;
    for (int i = 0; i < 20000; ++i)
        deepText += R"([{"name":"level","children":)";
    deepText += "[]";
    for (int i = 0; i < 20000; ++i)
        deepText += "}]";
    const json deep = json::parse(deepText);
    const json builtDeep = BuildFactoryArchiveFolders("K", deep, PresetIds);
    // A tree that is too deep is cut at the limit, not refused, so exactly that many levels
    // remain.
    EXPECT_EQ(depthOf(builtDeep), kMaxArchiveFolderDepth);

    // With one child each, the 5000 folders make 10000 nodes. Children count towards the limit as
    // well.
    json wide = json::array();
    for (int i = 0; i < 5000; ++i)
        wide.push_back({{"name", "f" + std::to_string(i)}, {"children", {{{"name", "child"}}}}});
    EXPECT_EQ(countOf(BuildFactoryArchiveFolders("K", wide, PresetIds)), kMaxArchiveFolderNodes);

    // A name of exactly the maximum length stays. One byte more drops the folder along with its
    // child "x", leaving a count of 1.
    const json named = {{{"name", std::string(kMaxArchiveFolderNameBytes, 'n')}},
                        {{"name", std::string(kMaxArchiveFolderNameBytes + 1, 'n')}, {"children", {{{"name", "x"}}}}}};
    EXPECT_EQ(countOf(BuildFactoryArchiveFolders("K", named, PresetIds)), 1u);

    // The deepest tree allowed is stored and read back as a sound document.
    testing::TempFolder temp;
    const fs::path document = temp / "preset-folders.json";
    // The uncut tree is passed in, so the merge has to apply the limits itself.
    ASSERT_TRUE(MergeFactoryArchiveFolders(document, "K", deep, PresetIds));
    const LoadedJsonDocument loaded = LoadJsonDocument(document);
    EXPECT_EQ(loaded.state, LoadedJsonDocument::State::Loaded);
    EXPECT_EQ(depthOf(loaded.value.at("folders")), kMaxArchiveFolderDepth);
}

TEST(FactoryArchiveFoldersTest, MergeReplacesOnlyThisArchivesFolders) {
    testing::TempFolder temp;
    const fs::path document = temp / "presets" / "preset-folders.json";
    // The key K is also the start of KK, so comparing ids has to include the "::" after the key,
    // or the other archive's folder would be removed too. The stray 5 is no folder and is carried
    // through.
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
    // What remains is "mine", the 5 and the KK folder.
    EXPECT_EQ(json::parse(testing::ReadFileText(document))["folders"].size(), 3u);
}

TEST(FactoryArchiveFoldersTest, DamagedDocumentIsSetAsideBeforeTheMerge) {
    // Broken text, and valid JSON that is not the document's object.
    for (const std::string damaged : {"{ user folders, damaged", "[{\"id\": \"mine\"}]"}) {
        SCOPED_TRACE(damaged);
        testing::TempFolder temp;
        const fs::path document = temp / "preset-folders.json";
        testing::WriteFileText(document, damaged);
        // The merge still succeeds, starting from a fresh document once the damaged text has been
        // put aside.
        ASSERT_TRUE(MergeFactoryArchiveFolders(document, "K", json::parse(R"([{"name": "A"}])"), PresetIds));
        EXPECT_EQ(testing::ReadFileText(temp / "preset-folders.json.corrupt"), damaged);
        const json merged = json::parse(testing::ReadFileText(document));
        EXPECT_EQ(merged["activeFolderId"], "__all__");
        // Just the new folder is present. "mine" from the second text is not taken over and
        // survives in the .corrupt file.
        EXPECT_EQ(merged["folders"].size(), 1u);
    }
}

} // namespace
} // namespace guitarfx
