/*
 * Checks that a resource index survives being written to JSON and read back, and what the loader
 * does with input it cannot use. A typical test takes a Library, which is a temporary folder with
 * its index path worked out, puts text or a saved index on disk, loads it into a
 * ResourceLibraryIndex and compares the load report with the entries. The report carries a state,
 * counts of records read, skipped or unpublished, and the path of a copy set aside. The later
 * tests turn an index into the JSON state object, whose fields differ from those in the file.
 */
#include <vector>

#include <gtest/gtest.h>

#include "library/ResourceLibraryFile.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadFileText;
using testing::WriteFileText;
using State = LoadedJsonDocument::State;

// The name is derived from the id, so "room" gets "room name", which the state test compares
// literally. Fields not set here keep their defaults, and leaving out the file gives an empty
// path.
ResourceLibraryEntry Entry(const std::string& type, const std::string& id, const fs::path& file = {}) {
    return ResourceLibraryEntry{.type = type, .id = id, .name = id + " name", .filePath = file};
}

// Members are initialised in declaration order and both paths are built from temp, so temp has to
// stay first. The index does not exist until a test writes it, which the missing-file test depends
// on.
struct Library {
    testing::TempFolder temp;
    fs::path resources = temp / "resources";
    fs::path indexFile = GetResourceLibraryIndexPath(temp.Path());
};

TEST(ResourceLibraryFileTest, IndexFileLiesUnderResourcesIndexes) {
    EXPECT_EQ(GetResourceLibraryIndexPath("/root"), fs::path("/root/resources/indexes/resources-index.json"));
}

TEST(ResourceLibraryFileTest, RoundTripWritesLibraryFilesRelativeAndOthersInFull) {
    Library library;
    const fs::path inside = library.resources / "content" / "local" / "clean.nam";
    WriteFileText(inside, "model");
    const fs::path outside = library.temp / "elsewhere" / "amp.nam"; // need not exist

    ResourceLibraryIndex index;
    ResourceLibraryEntry clean = Entry("nam", "local:clean", inside);
    clean.category = "Amps";
    clean.hash = "abc";
    clean.tags = {"warm", "clean"};
    clean.metadata = {{"provider", "local"}, {"calibration.inputLevelDb", "-3.010300"}};
    index.Upsert(clean);
    index.Upsert(Entry("nam", "outside", outside));
    index.Upsert(Entry("ir", "folder", library.resources)); // "." relative: written in full
    index.Upsert(Entry("ir", "none"));
    ASSERT_TRUE(SaveResourceLibraryFile(index, library.indexFile));

    // The raw JSON is examined before any reload, because a load resolves paths again and would
    // hide whether they were written relative or in full.
    const json written = json::parse(ReadFileText(library.indexFile));
    ASSERT_EQ(written.size(), 4u);
    // Key order: ir:folder, ir:none, nam:local:clean, nam:outside.
    EXPECT_EQ(written[0]["filePath"], library.resources.generic_string());
    // An entry without a file keeps an empty string; it is not turned into a path relative to some
    // folder.
    EXPECT_EQ(written[1]["filePath"], "");
    EXPECT_FALSE(written[1].contains("metadata")) << "metadata only when there is some";
    // The path is relative to the resources folder, not to the indexes folder that holds the file;
    // from there it would read "../content/local/clean.nam".
    EXPECT_EQ(written[2]["filePath"], "content/local/clean.nam");
    EXPECT_EQ(written[2]["tags"], json({"warm", "clean"}));
    EXPECT_EQ(written[3]["filePath"], outside.generic_string());
    EXPECT_NE(ReadFileText(library.indexFile).back(), '\n');

    ResourceLibraryIndex reloaded;
    const auto load = LoadResourceLibraryFile(reloaded, library.indexFile);
    EXPECT_EQ(load.state, State::Loaded);
    EXPECT_EQ(load.entriesRead, 4u);
    // Comparing whole entries also covers category, hash, tags and metadata, and shows that the
    // relative path came back as the full path it started from.
    EXPECT_EQ(reloaded.GetAll(), index.GetAll());
}

TEST(ResourceLibraryFileTest, EmptyLibraryIsAnEmptyArray) {
    Library library;
    ASSERT_TRUE(SaveResourceLibraryFile(ResourceLibraryIndex{}, library.indexFile));
    EXPECT_EQ(ReadFileText(library.indexFile), "[]");
    ResourceLibraryIndex index;
    EXPECT_EQ(LoadResourceLibraryFile(index, library.indexFile).state, State::Loaded);
    EXPECT_EQ(index.Size(), 0u);
}

// A relative path is tried beside the index first. If nothing exists there it falls to the
// resources folder, except that a missing path starting with ".." stays with the index folder.
TEST(ResourceLibraryFileTest, RelativePathsResolveAgainstIndexFolderThenResourcesFolder) {
    Library library;
    const fs::path indexFolder = library.indexFile.parent_path();
    WriteFileText(library.resources / "content" / "b.nam", "b");
    // This file exists only beside the index, so the "beside" record fails if the resources folder
    // is the only place searched.
    WriteFileText(indexFolder / "beside.nam", "a");
    WriteFileText(library.indexFile, json::array({
        {{"type", "nam"}, {"id", "written"}, {"filePath", "content/b.nam"}},
        {{"type", "nam"}, {"id", "old"}, {"filePath", "../content/b.nam"}},
        {{"type", "nam"}, {"id", "beside"}, {"filePath", "beside.nam"}},
        {{"type", "nam"}, {"id", "gone"}, {"filePath", "content/gone.nam"}},
        {{"type", "nam"}, {"id", "goneUp"}, {"filePath", "../gone.nam"}},
    }).dump());

    ResourceLibraryIndex index;
    LoadResourceLibraryFile(index, library.indexFile);
    // There is no indexes/content/b.nam, so the first attempt finds nothing and
    // resources/content/b.nam is taken.
    EXPECT_EQ(index.Find("nam", "written")->filePath, library.resources / "content/b.nam");
    // Path equality compares the elements without resolving "..", so this also pins that the
    // joined path is stored as it is and not normalised.
    EXPECT_EQ(index.Find("nam", "old")->filePath, indexFolder / "../content/b.nam");
    EXPECT_EQ(index.Find("nam", "beside")->filePath, indexFolder / "beside.nam");
    // Neither folder has this file, yet the entry is kept and points to where the file would be
    // expected.
    EXPECT_EQ(index.Find("nam", "gone")->filePath, library.resources / "content/gone.nam");
    EXPECT_EQ(index.Find("nam", "goneUp")->filePath, indexFolder / "../gone.nam");
}

TEST(ResourceLibraryFileTest, MetadataConversion) {
    // One value of each JSON kind: strings pass unchanged, numbers and booleans become text, while
    // null, arrays and objects are dropped along with their keys.
    const json metadata = {{"gain", 0.5}, {"on", true}, {"off", false}, {"count", 3},
                           {"text", "x"}, {"x", nullptr}, {"list", {1, 2}}, {"object", {{"a", 1}}}};
    const std::map<std::string, std::string> expected = {
        {"gain", "0.5"}, {"on", "true"}, {"off", "false"}, {"count", "3"}, {"text", "x"}};
    EXPECT_EQ(ResourceMetadataFromJson(metadata), expected);
    // Metadata that is not an object at all gives an empty map and no exception.
    EXPECT_TRUE(ResourceMetadataFromJson(json::array({1})).empty());
    EXPECT_TRUE(ResourceMetadataFromJson("text").empty());
}

TEST(ResourceLibraryFileTest, MalformedElementsAreSkippedAndLaterOnesStillRead) {
    Library library;
    WriteFileText(library.indexFile, R"([
        {"type": "nam", "id": "first", "name": "one"},
        {"type": "nam", "id": "second"},
        {"type": "nam", "id": "numericHash", "hash": 12},
        "not an object",
        {"type": "nam", "id": "badTag", "tags": ["ok", 3]},
        {"type": "", "id": "noType"},
        {"type": "nam"},
        {"type": "nam", "id": "first", "name": "later wins"},
        {"type": "ir", "id": "last", "tags": "ignored", "metadata": [1]}
    ])");

    // Of the nine elements, five are refused: the numeric hash, the bare string, the tag list
    // holding a number, the empty type and the missing id. The other four land on three keys,
    // because "first" occurs twice and the later record replaces the earlier one.
    ResourceLibraryIndex index;
    const auto load = LoadResourceLibraryFile(index, library.indexFile);
    EXPECT_EQ(load.state, State::Loaded);
    EXPECT_EQ(load.elementsSkipped, 5u);
    // Bad elements alone do not make the document unusable, so the file stays where it is.
    EXPECT_FALSE(load.setAside);
    EXPECT_EQ(index.Size(), 3u);
    EXPECT_EQ(index.Find("nam", "first")->name, "later wins");
    EXPECT_TRUE(index.Contains("nam", "second"));
    EXPECT_TRUE(index.Contains("ir", "last"));
    // Tags that are no array are dropped and the record survives, whereas an array with one
    // element that is not a string, as in "badTag", costs the whole record.
    EXPECT_TRUE(index.Find("ir", "last")->tags.empty());
}

TEST(ResourceLibraryFileTest, UnusableFilesAreSetAsideBeforeAnyStore) {
    struct Case {
        const char* name;
        std::string text;
        // True makes the reader report failure although the text on disk is valid, which separates
        // a failed read from a failed parse.
        bool unreadable;
    };
    const Case cases[] = {
        {"not JSON", "[{\"type\": \"nam\", \"id\": \"a\"}, {broken", false},
        {"an object", R"({"type": "nam", "id": "a"})", false},
        {"unreadable", R"([{"type": "nam", "id": "a"}])", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps a copy set aside by one case from being met by the
        // next.
        Library library;
        WriteFileText(library.indexFile, c.text);
        ResourceLibraryIndex index;
        // Naming DocumentReader on both branches gives the conditional a single type. The lambda's
        // empty optional is how a reader says that it could not read the file.
        const DocumentReader reader = c.unreadable
            ? DocumentReader([](const fs::path&) { return std::optional<std::string>(); })
            : DocumentReader(ReadDocumentText);
        const auto load = LoadResourceLibraryFile(index, library.indexFile, reader);
        EXPECT_NE(load.state, State::Loaded);
        // The first case holds one complete record before the broken part, so this also shows that
        // a failed parse leaves no partial entries behind.
        EXPECT_EQ(index.Size(), 0u);
        // This has to be an ASSERT, since the following lines dereference the optional.
        ASSERT_TRUE(load.setAside);
        EXPECT_EQ(ReadFileText(*load.setAside), c.text);

        index.Upsert(Entry("nam", "new"));
        ASSERT_TRUE(SaveResourceLibraryFile(index, library.indexFile));
        EXPECT_EQ(ReadFileText(*load.setAside), c.text) << "the store leaves the kept copy alone";
    }
}

TEST(ResourceLibraryFileTest, MissingFileAndDirectoryLoads) {
    Library library;
    ResourceLibraryIndex index;
    // An entry present beforehand shows that neither failed load clears the index. With the one
    // record read from the pack the size becomes 2.
    index.Upsert(Entry("nam", "kept"));
    EXPECT_EQ(LoadResourceLibraryFile(index, library.indexFile).state, State::Missing);
    EXPECT_EQ(LoadResourceLibraryFromDirectory(index, library.temp / "nowhere").state, State::Missing);

    // The directory loader is given only the folder and finds library.json inside it by itself.
    WriteFileText(library.temp / "pack" / "library.json", R"([{"type": "ir", "id": "room"}])");
    EXPECT_EQ(LoadResourceLibraryFromDirectory(index, library.temp / "pack").entriesRead, 1u);
    EXPECT_EQ(index.Size(), 2u) << "loading adds to what the index holds";
}

TEST(ResourceLibraryFileTest, StateMemberOfAnEmptyLibraryHoldsOnlyTheCount) {
    // A type without entries gets no empty array; the count is the only key.
    EXPECT_EQ(BuildResourceLibraryState(ResourceLibraryIndex{}), json({{"totalCount", 0}}));
}

TEST(ResourceLibraryFileTest, StateMemberGroupsByTypeAndMarksMissingFiles) {
    Library library;
    const fs::path present = library.temp / "present.wav";
    WriteFileText(present, "x");
    ResourceLibraryIndex index;
    ResourceLibraryEntry room = Entry("ir", "room", present);
    room.tags = {"never published"};
    room.metadata = {{"provider", "local"}};
    index.Upsert(room);
    index.Upsert(Entry("ir", "hall", library.temp / "gone.wav"));
    index.Upsert(Entry("nam", "blank"));

    const json state = BuildResourceLibraryState(index);
    EXPECT_EQ(state["totalCount"], 3);
    ASSERT_EQ(state["ir"].size(), 2u);
    // "hall" comes first although "room" was inserted earlier, so each group follows the key order
    // and not the order of insertion.
    EXPECT_EQ(state["ir"][0]["id"], "hall");
    EXPECT_EQ(state["ir"][0]["fileMissing"], true);
    EXPECT_FALSE(state["ir"][0].contains("metadata"));
    // Equality with the whole object is what proves that the tags set above are absent, as an
    // extra key would make it fail.
    EXPECT_EQ(state["ir"][1], json({{"id", "room"}, {"name", "room name"}, {"category", ""}, {"description", ""},
                                    {"filePath", present.string()}, {"hash", ""}, {"fileMissing", false},
                                    {"metadata", {{"provider", "local"}}}}));
    EXPECT_EQ(state["nam"][0]["filePath"], "");
    // An empty path counts as a missing file, just like a path where nothing exists.
    EXPECT_EQ(state["nam"][0]["fileMissing"], true);
}

// A record stored under "totalCount" used to make every "state" fail; such records are kept in
// the index and its file but left out of what the page is shown.
TEST(ResourceLibraryFileTest, RecordsOfUnusableTypesAreKeptButNotPublished) {
    // The two lists mark the limits: 32 characters pass and 33 do not, "-" and "_" are allowed,
    // and a space, "/", ":" or a byte outside ASCII is refused. "totalCount" has acceptable
    // characters but would collide with the count's own key in the state object.
    for (const std::string& type : std::vector<std::string>{"nam", "ir", "my-type_2", std::string(32, 'a')})
        EXPECT_TRUE(IsUsableResourceType(type)) << type;
    for (const std::string& type : std::vector<std::string>{"", "totalCount", "a b", "a/b", "a:b", "\xc3\xa9", std::string(33, 'a')})
        EXPECT_FALSE(IsUsableResourceType(type)) << type;

    Library library;
    const fs::path indexFile = library.temp / "indexes" / "resources-index.json";
    WriteFileText(indexFile, R"([{"type": "totalCount", "id": "a"}, {"type": "nam", "id": "b"}, {"type": "x y", "id": "c"}])");
    ResourceLibraryIndex index;
    const ResourceLibraryLoad load = LoadResourceLibraryFile(index, indexFile);
    EXPECT_EQ(load.entriesRead, 3u);
    // Unpublished records are counted among those read, so the three read include these two,
    // "totalCount" and "x y".
    EXPECT_EQ(load.entriesUnpublished, 2u);
    const json state = BuildResourceLibraryState(index);
    // The count covers published records only, 1 of the 3 held, and is still a number although a
    // record has "totalCount" as its type.
    EXPECT_EQ(state["totalCount"], 1);
    EXPECT_EQ(state["nam"][0]["id"], "b");
    EXPECT_FALSE(state.contains("x y"));
    // Writing the index back keeps all three, so a load followed by a save does not lose the
    // unpublished records.
    EXPECT_EQ(ResourceLibraryToJson(index, indexFile).size(), 3u);
}

} // namespace
} // namespace guitarfx
