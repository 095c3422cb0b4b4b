/*
 * Exercises a blend list held in memory as JSON together with the file that stores it. Save and
 * delete take the file path, the list and a set of factory ids, and answer with an error text or
 * nullopt. That set marks entries which are in the list but not in the file, so the tests compare
 * list and file separately after a change. Loading comes first in a session, then factory blends
 * are merged in, so the user's stored entries take precedence.
 */
#include <gtest/gtest.h>

#include "storage/BlendLibrary.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadFileText;
using testing::WriteFileText;
using Ids = std::unordered_set<std::string>;

// The name key is present even when empty. Comparisons cover the whole object, so Blend("x") does
// not equal a bare {"id": "x"}.
json Blend(const std::string& id, const std::string& name = "") { return json{{"id", id}, {"name", name}}; }

// Parsing throws on broken text, so a check through this helper also fails if the file is not
// valid JSON.
json Stored(const fs::path& file) { return json::parse(ReadFileText(file)); }

struct BlendFolder {
    // Must stay above file, whose initializer reads it: members are initialized in declaration
    // order.
    testing::TempFolder temp;
    fs::path file = GetBlendLibraryPath(temp.Path());
};

TEST(BlendLibraryTest, LoadGivesTheStoredValueOrAnEmptyList) {
    BlendFolder folder;
    EXPECT_EQ(folder.file, folder.temp / "blends" / "library.json");
    EXPECT_EQ(LoadBlendLibrary(folder.file), json::array());

    WriteFileText(folder.file, R"({"a": {"id": "a"}})");
    EXPECT_EQ(LoadBlendLibrary(folder.file), (json{{"a", {{"id", "a"}}}})) << "served as stored until a save";

    // The array is cut off after its comma and cannot be parsed. The caller gets an empty list,
    // while the exact text is kept beside the file.
    WriteFileText(folder.file, R"([{"id": "a"},)");
    EXPECT_EQ(LoadBlendLibrary(folder.file), json::array());
    EXPECT_EQ(ReadFileText(folder.temp / "blends" / "library.json.corrupt"), R"([{"id": "a"},)");
}

TEST(BlendLibraryTest, FindWalksArraysAndObjectsAndMatchesIdsExactly) {
    // "x" is found at index 1, so the later "x" at index 3 is not reached. "X" is found at index
    // 4, past the text and the numeric id, because case counts.
    const json list = json::array({"text", Blend("x", "first"), json{{"id", 3}}, Blend("x", "second"), Blend("X")});
    EXPECT_EQ(FindBlendDefinition(list, "x"), Blend("x", "first"));
    EXPECT_EQ(FindBlendDefinition(list, "X"), Blend("X"));
    EXPECT_EQ(FindBlendDefinition(list, "y"), json::object());
    EXPECT_EQ(FindBlendDefinition(list, ""), json::object()) << "elements without a text id never match";
    // In an object the values are searched by their own id; the key "k" plays no part.
    EXPECT_EQ(FindBlendDefinition(json{{"k", Blend("x")}}, "x"), Blend("x"));
    EXPECT_EQ(FindBlendDefinition(json("x"), "x"), json::object());
}

TEST(BlendLibraryTest, SaveValidatesThePayload) {
    BlendFolder folder;
    json list = json::array();
    Ids factory;
    const struct {
        json blend;
        const char* error;
    } cases[] = {
        {json("text"), "Missing blend payload"},
        {json::object(), "Missing blend id"},
        {json{{"id", ""}}, "Missing blend id"},
        {json{{"id", 5}}, "Missing blend id"},
        {json{{"id", "a"}, {"category", "Amp"}}, "Invalid category"},
        {json{{"id", "a"}, {"category", "combo"}}, "Invalid category"},
        {json{{"id", "a"}, {"category", 1}}, "Invalid category"},
    };
    // List and file are shared by all seven refusals, so the two checks after the loop prove that
    // none of them left a trace.
    for (const auto& c : cases) {
        EXPECT_EQ(SaveBlendDefinition(folder.file, list, factory, c.blend), c.error) << c.blend.dump();
    }
    EXPECT_EQ(list, json::array());
    EXPECT_FALSE(fs::exists(folder.file));

    for (const char* category : {"", "pedal", "preamp", "amp", "full-rig", "cab"}) {
        EXPECT_EQ(SaveBlendDefinition(folder.file, list, factory, json{{"id", "c"}, {"category", category}}), std::nullopt)
            << category;
    }
}

TEST(BlendLibraryTest, SaveReplacesEveryCopyAtTheEndAndWritesSortedKeys) {
    BlendFolder folder;
    json list = json::array();
    Ids factory;
    ASSERT_EQ(SaveBlendDefinition(folder.file, list, factory, json{{"name", "Crunch"}, {"id", "b1"}, {"category", "amp"}}),
              std::nullopt);
    EXPECT_EQ(ReadFileText(folder.file), "[\n  {\n    \"category\": \"amp\",\n    \"id\": \"b1\",\n    \"name\": \"Crunch\"\n  }\n]");

    // Both b1 entries go and the new one is appended, giving d, 42, e, b1. The 42 has no id to
    // compare and is carried through.
    list = json::array({Blend("d"), Blend("b1", "old"), 42, Blend("b1", "older"), Blend("e")});
    ASSERT_EQ(SaveBlendDefinition(folder.file, list, factory, Blend("b1", "new")), std::nullopt);
    EXPECT_EQ(list, json::array({Blend("d"), 42, Blend("e"), Blend("b1", "new")}));
    EXPECT_EQ(Stored(folder.file), list);
}

TEST(BlendLibraryTest, FactoryBlendsStayOutOfTheFileUntilTheUserSavesOne) {
    BlendFolder folder;
    json list = json::array({Blend("mine")});
    Ids factory;
    // The archive's "mine" is skipped because the list already has that id, and "junk" because it
    // is no blend object. The other two are appended and recorded as factory ids.
    AddFactoryBlends(list, factory, json::array({Blend("mine", "archive"), Blend("f1"), Blend("f2"), "junk"}));
    EXPECT_EQ(list, json::array({Blend("mine"), Blend("f1"), Blend("f2")}));
    EXPECT_EQ(factory, (Ids{"f1", "f2"})) << "the user's own blend keeps its id";

    ASSERT_EQ(SaveBlendDefinition(folder.file, list, factory, Blend("new")), std::nullopt);
    EXPECT_EQ(Stored(folder.file), json::array({Blend("mine"), Blend("new")}));

    // Editing a factory blend makes it the user's: stored, so it wins over the archive next time.
    ASSERT_EQ(SaveBlendDefinition(folder.file, list, factory, Blend("f1", "edited")), std::nullopt);
    EXPECT_EQ(Stored(folder.file), json::array({Blend("mine"), Blend("new"), Blend("f1", "edited")}));
    // Saving f1 took it out of the factory set, which is what lets it into the file.
    EXPECT_EQ(factory, Ids{"f2"});

    json restarted = LoadBlendLibrary(folder.file);
    Ids restartedFactory;
    AddFactoryBlends(restarted, restartedFactory, json::array({Blend("f1"), Blend("f2")}));
    EXPECT_EQ(FindBlendDefinition(restarted, "f1"), Blend("f1", "edited"));
    EXPECT_EQ(restartedFactory, Ids{"f2"});
}

TEST(BlendLibraryTest, DeleteRules) {
    BlendFolder folder;
    json list = json::array({Blend("a"), Blend("b"), Blend("a")});
    Ids factory{"f"};
    list.push_back(Blend("f"));
    // The list now holds a, b, a, f, c: the five entries counted after the refusals.
    ASSERT_EQ(SaveBlendDefinition(folder.file, list, factory, Blend("c")), std::nullopt);
    const std::string before = ReadFileText(folder.file);

    EXPECT_EQ(DeleteBlendDefinition(folder.file, list, factory, ""), "Missing blend id");
    EXPECT_EQ(DeleteBlendDefinition(folder.file, list, factory, "zzz"), "Blend not found");
    EXPECT_EQ(DeleteBlendDefinition(folder.file, list, factory, "f"), "Factory blends cannot be deleted");
    EXPECT_EQ(ReadFileText(folder.file), before) << "refusals rewrite nothing";
    EXPECT_EQ(list.size(), 5u);

    ASSERT_EQ(DeleteBlendDefinition(folder.file, list, factory, "a"), std::nullopt);
    // Both copies of "a" are gone. The factory blend f stays in memory but is absent from the
    // file.
    EXPECT_EQ(list, json::array({Blend("b"), Blend("f"), Blend("c")}));
    EXPECT_EQ(Stored(folder.file), json::array({Blend("b"), Blend("c")}));
}

TEST(BlendLibraryTest, AFailedWriteChangesNothingAndAnOddFileIsKept) {
    BlendFolder folder;
    json list = json::array({Blend("a")});
    Ids factory;
    // Makes the library path itself a non-empty directory, so no file can be written there.
    fs::create_directories(folder.file / "in-the-way");
    EXPECT_EQ(SaveBlendDefinition(folder.file, list, factory, Blend("b")), "Could not write the blend library");
    EXPECT_EQ(DeleteBlendDefinition(folder.file, list, factory, "a"), "Could not write the blend library");
    // Neither the added nor the deleted entry shows, so the list may change only once the write
    // has succeeded.
    EXPECT_EQ(list, json::array({Blend("a")}));
    fs::remove_all(folder.file);

    // A file that held an object is kept aside before the first save turns it into a list.
    WriteFileText(folder.file, R"({"a": {"id": "a"}})");
    list = LoadBlendLibrary(folder.file);
    ASSERT_EQ(SaveBlendDefinition(folder.file, list, factory, Blend("b")), std::nullopt);
    EXPECT_EQ(Stored(folder.file), json::array({Blend("b")}));
    EXPECT_EQ(ReadFileText(folder.temp / "blends" / "library.json.corrupt"), R"({"a": {"id": "a"}})");
}

} // namespace
} // namespace guitarfx
