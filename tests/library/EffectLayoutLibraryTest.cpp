/*
 * Builds, reads and edits a library of effect layouts held as JSON files. An index maps an effect
 * key to layout ids and a default, user layouts lie in one folder per id, and factory layouts come
 * from a separate folder tree. Most tests write such files under a temporary folder, call the
 * library and compare the JSON it returns. BuildEffectLayoutLibrary joins index, layouts and
 * images into one document, while AddLayoutToIndex and RemoveLayoutFromIndex change an index in
 * memory that SaveEffectLayoutIndex can then write.
 */
#include <gtest/gtest.h>

#include "library/EffectLayoutLibrary.h"
#include "storage/FileUtilities.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadFileText;
using testing::WriteFileText;

// Gives the text expected for an image's bytes, so comparing it checks MIME type and content
// together.
std::string DataUrl(const std::string& mime, const std::string& bytes) {
    return "data:" + mime + ";base64," + EncodeBase64(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// A user-data root and a factory layouts folder, with helpers that write what a user or a release
// would have left there.
struct LayoutFolders {
    // Must stay the first member: root and factory are initialised from it, and members are
    // initialised in the order of their declaration.
    testing::TempFolder temp;
    // The two folders are only named here, not created, so a test that writes nothing runs with
    // both of them missing.
    fs::path root = temp / "data";
    fs::path factory = temp / "resources" / "ui" / "assets" / "layouts";

    void WriteIndex(const json& associations) const {
        WriteFileText(GetEffectLayoutIndexPath(root), json{{"associations", associations}, {"version", 1}}.dump());
    }
    // Uses the library's own path function, so the file lies where the library will look for that
    // id.
    void WriteUserLayout(const std::string& id, const json& layout) const {
        WriteFileText(GetLayoutFilePath(root, id), layout.dump());
    }
    // Takes the whole document, because a factory file keeps its layout under a "layout" key next
    // to "images". A user file is the layout itself.
    void WriteFactoryLayout(const std::string& folder, const json& document) const {
        WriteFileText(factory / folder / "layout.json", document.dump());
    }
    BuiltLayoutLibrary Build() const { return BuildEffectLayoutLibrary(root, factory); }
};

// Keeps the order of the entries, which the tests compare as well as the ids.
json Ids(const json& entries) {
    json ids = json::array();
    for (const json& entry : entries)
        ids.push_back(entry["layoutId"]);
    return ids;
}

TEST(EffectLayoutLibraryTest, PathsLieUnderTheUserDataRootWithSafeFolderNames) {
    const fs::path root = "/data";
    EXPECT_EQ(GetEffectLayoutIndexPath(root), fs::path("/data/layouts/indexes/effect-layouts.json"));
    EXPECT_EQ(GetLayoutFilePath(root, "0f8e2c4a-1b2c-4d5e-8f90-a1b2c3d4e5f6"),
              fs::path("/data/layouts/content/0f8e2c4a-1b2c-4d5e-8f90-a1b2c3d4e5f6/layout.json"));
    // An id from the page or the index never leaves the content folder.
    EXPECT_EQ(GetLayoutDirectory(root, "../../etc").parent_path(), fs::path("/data/layouts/content"));
    // An empty blend id adds no separator, so a plain effect and its blends have different keys.
    EXPECT_EQ(MakeLayoutLookupKey("amp", ""), "amp");
    EXPECT_EQ(MakeLayoutLookupKey("amp", "b1"), "amp::b1");
}

TEST(EffectLayoutLibraryTest, IndexIsRepairedOnReadingAndDamagedFilesAreSetAside) {
    struct Case {
        const char* stored;
        json expected;
        bool setAside;
    };
    const json empty = {{"associations", json::object()}, {"version", 1}};
    // Text that does not parse and JSON that is not an object both count as damage. An object with
    // fields of the wrong type is repaired in the returned value, and its file is not set aside.
    // Fields that are fine or unknown, such as version 7 and "extra", are kept.
    const Case cases[] = {
        {"[]", empty, true},
        {"{\"associations\": ", empty, true},
        {R"({"version": "2", "associations": []})", empty, false},
        {R"({"version": 7, "extra": true})", {{"associations", json::object()}, {"version", 7}, {"extra", true}}, false},
        {R"({"associations": {"amp": {"layoutIds": ["a"]}}})",
         {{"associations", {{"amp", {{"layoutIds", {"a"}}}}}}, {"version", 1}},
         false},
    };
    // Each case gets fresh folders, so a ".corrupt" file from an earlier case cannot satisfy a
    // later check.
    for (const Case& c : cases) {
        LayoutFolders folders;
        EXPECT_EQ(LoadEffectLayoutIndex(folders.root), empty) << "missing file";
        const fs::path index = GetEffectLayoutIndexPath(folders.root);
        WriteFileText(index, c.stored);
        EXPECT_EQ(LoadEffectLayoutIndex(folders.root), c.expected) << c.stored;
        fs::path aside = index;
        // The += operator adds to the file name, giving effect-layouts.json.corrupt, where / would
        // have added a path component.
        aside += ".corrupt";
        EXPECT_EQ(fs::exists(aside), c.setAside) << c.stored;
        if (c.setAside) {
            // The damaged text must survive unchanged, so that its content can still be recovered
            // by hand.
            EXPECT_EQ(ReadFileText(aside), c.stored);
        }
    }
}

TEST(EffectLayoutLibraryTest, IndexSavesSortedWithIndentAndReportsAFailedWrite) {
    LayoutFolders folders;
    // "version" and "b" are listed first on purpose: nlohmann's default object type sorts its
    // keys, so the saved text starts with "associations" all the same.
    const json index = {{"version", 1}, {"associations", {{"b", {{"layoutIds", {"x"}}}}, {"a", json::object()}}}};
    ASSERT_TRUE(SaveEffectLayoutIndex(folders.root, index));
    const std::string text = ReadFileText(GetEffectLayoutIndexPath(folders.root));
    EXPECT_EQ(text, index.dump(2));
    EXPECT_LT(text.find("\"associations\""), text.find("\"version\""));

    // A folder standing in the index's place is reported, not replaced.
    fs::create_directories(GetEffectLayoutIndexPath(folders.temp / "blocked"));
    EXPECT_FALSE(SaveEffectLayoutIndex(folders.temp / "blocked", index));
    EXPECT_TRUE(fs::is_directory(GetEffectLayoutIndexPath(folders.temp / "blocked")));
}

TEST(EffectLayoutLibraryTest, ImageMimeTypesFollowTheExtensionInAnyCase) {
    // An unknown extension and a missing one both fall back to image/png.
    const std::pair<const char*, const char*> cases[] = {
        {"a.jpg", "image/jpeg"}, {"a.JPG", "image/jpeg"},    {"a.jpeg", "image/jpeg"}, {"a.Jpeg", "image/jpeg"},
        {"a.png", "image/png"},  {"a.PNG", "image/png"},     {"a.gif", "image/png"},   {"noext", "image/png"},
        {"a.svg", "image/svg+xml"}, {"a.SVG", "image/svg+xml"},
    };
    for (const auto& [name, mime] : cases)
        EXPECT_EQ(LayoutImageMimeType(name), mime) << name;
}

TEST(EffectLayoutLibraryTest, ListingMergesImagesByStemAndKeepsTheFirstPosition) {
    LayoutFolders folders;
    // Of this folder, "notes.txt" is left out for its extension, "empty.png" because it has no
    // bytes and "deep.png" because subfolders are not entered.
    WriteFileText(folders.temp / "one" / "knob.png", "png-1");
    WriteFileText(folders.temp / "one" / "panel.JPG", "jpg");
    WriteFileText(folders.temp / "one" / "notes.txt", "text");
    WriteFileText(folders.temp / "one" / "empty.png", "");
    WriteFileText(folders.temp / "one" / "sub" / "deep.png", "deep");
    WriteFileText(folders.temp / "two" / "knob.svg", "<svg/>");
    WriteFileText(folders.temp / "two" / "Logo.SVG", "<svg id='logo'/>");

    // The "images" array is created before the first call and shared by all three, which is how a
    // later folder can replace an image from an earlier one.
    json library = {{"images", json::array()}};
    ListLayoutImages(library, folders.temp / "one");
    ListLayoutImages(library, folders.temp / "two");
    // A folder that does not exist adds nothing and raises no error.
    ListLayoutImages(library, folders.temp / "missing");
    // The SVG from the second folder replaces the PNG in place, so "knob" stays first. Each raw
    // string ends at the )" sequence, so the quote just before it belongs to the JSON and encloses
    // the inserted data URL.
    EXPECT_EQ(library["images"], json::parse(R"([
        {"imageId": "knob", "fileName": "knob.svg", "dataUrl": ")" + DataUrl("image/svg+xml", "<svg/>") + R"("},
        {"imageId": "panel", "fileName": "panel.JPG", "dataUrl": ")" + DataUrl("image/jpeg", "jpg") + R"("},
        {"imageId": "Logo", "fileName": "Logo.SVG", "dataUrl": ")" + DataUrl("image/svg+xml", "<svg id='logo'/>") + R"("}
    ])"));
}

TEST(EffectLayoutLibraryTest, NothingStoredGivesAnEmptyLibrary) {
    LayoutFolders folders;
    const BuiltLayoutLibrary built = folders.Build();
    // The three keys are present even when empty, so a reader can index them without testing
    // first. A missing index is no problem to report either.
    EXPECT_EQ(built.library, json::parse(R"({"byEffectType": {}, "defaults": {}, "images": []})"));
    EXPECT_TRUE(built.problems.empty());
}

TEST(EffectLayoutLibraryTest, UserLayoutsFollowTheIndex) {
    LayoutFolders folders;
    // "amp" mixes usable ids with one that has no file, one that is not text and one whose file
    // holds an array. The other keys cover a default without a layout, a layout that does not
    // parse, a default of the wrong type, ids that are not an array and an association that is not
    // an object.
    folders.WriteIndex({
        {"amp", {{"defaultLayoutId", "b"}, {"layoutIds", {"a", "missing", "b", 5, "not-object"}}}},
        {"amp::blend1", {{"defaultLayoutId", "gone"}, {"layoutIds", {"c"}}}},
        {"drive", {{"defaultLayoutId", "d"}, {"layoutIds", {"d"}}}},
        {"broken", {{"defaultLayoutId", 3}, {"layoutIds", {"e"}}}},
        {"notArray", {{"layoutIds", "a"}}},
        {"notObject", "a"},
    });
    folders.WriteUserLayout("a", {{"layoutId", "other"}, {"cells", {1, 2}}});
    folders.WriteUserLayout("b", {{"layoutId", "b"}});
    folders.WriteUserLayout("not-object", json::array());
    folders.WriteUserLayout("c", {{"layoutId", "c"}});
    WriteFileText(GetLayoutFilePath(folders.root, "d"), "{ broken");
    folders.WriteUserLayout("e", json::object());
    // Both files have the stem "knob", so one image remains. By name, .jpg comes before .png,
    // which makes the PNG the later one.
    WriteFileText(GetLayoutDirectory(folders.root, "a") / "images" / "knob.png", "a-knob");
    WriteFileText(GetLayoutDirectory(folders.root, "a") / "images" / "knob.jpg", "a-knob-jpg");

    const BuiltLayoutLibrary built = folders.Build();
    const json& library = built.library;
    // Entries that cannot be loaded are skipped, and the others keep the order of the index.
    ASSERT_EQ(Ids(library["byEffectType"]["amp"]), json({"a", "b"}));
    const json& first = library["byEffectType"]["amp"][0];
    EXPECT_EQ(first["layout"], json({{"layoutId", "a"}, {"cells", {1, 2}}})) << "the index's id wins";
    EXPECT_EQ(first["isDefault"], false);
    EXPECT_EQ(first["filePath"], GetLayoutFilePath(folders.root, "a").generic_string());
    // User layouts lack the flag altogether, so a reader must treat a missing "isFactory" as
    // false.
    EXPECT_FALSE(first.contains("isFactory"));
    EXPECT_EQ(library["byEffectType"]["amp"][1]["isDefault"], true);

    // A default no loaded layout carries is still reported, and marks nothing.
    EXPECT_EQ(library["defaults"], json({{"amp", "b"}, {"amp::blend1", "gone"}}));
    EXPECT_EQ(library["byEffectType"]["amp::blend1"][0]["isDefault"], false);
    // A layout that does not parse contributes nothing but a log line; a default that is not a
    // text is no default.
    EXPECT_FALSE(library["byEffectType"].contains("drive"));
    EXPECT_EQ(library["byEffectType"]["broken"][0]["isDefault"], false);
    // The parse failure of "d" is the single problem, so a missing file or a file without an
    // object stays silent.
    ASSERT_EQ(built.problems.size(), 1u);
    // Calling rfind with position 0 tests for a prefix. What follows the colon is the parser's own
    // wording, which the test leaves open.
    EXPECT_EQ(built.problems[0].rfind("Failed to parse layout file " + GetLayoutFilePath(folders.root, "d").generic_string() + ": ", 0), 0u)
        << built.problems[0];

    ASSERT_EQ(library["images"].size(), 1u);
    EXPECT_EQ(library["images"][0]["fileName"], "knob.png") << "the later file of the listing wins";
}

TEST(EffectLayoutLibraryTest, FactoryLayoutsComeFirstInReverseFolderOrderAndGiveTheDefault) {
    LayoutFolders folders;
    // The empty default of "amp" counts as none and leaves room for a factory default, while
    // "drive" already has one that must be kept.
    folders.WriteIndex({{"amp", {{"defaultLayoutId", ""}, {"layoutIds", {"u"}}}},
                        {"drive", {{"defaultLayoutId", "v"}, {"layoutIds", {"v"}}}}});
    folders.WriteUserLayout("u", json::object());
    folders.WriteUserLayout("v", json::object());
    // Without a layoutId the folder name supplies one, "factory::A". Folder B brings its own id,
    // which is used as it stands.
    folders.WriteFactoryLayout("A", {{"layout", {{"effectType", "amp"}}}});
    folders.WriteFactoryLayout("B", {{"layout", {{"effectType", "amp"}, {"layoutId", "fixed-b"}}}});
    folders.WriteFactoryLayout("C", {{"layout", {{"effectType", "drive"}}}});
    // The blendId moves this layout to the key "amp::x", away from the plain "amp" list.
    folders.WriteFactoryLayout("D", {{"layout", {{"effectType", "amp"}, {"blendId", "x"}}}});
    // Folders without a usable layout are passed over quietly.
    folders.WriteFactoryLayout("E", {{"layout", {{"blendId", "x"}}}});
    folders.WriteFactoryLayout("F", {{"layout", "text"}});
    // Unlike a user layout that does not parse, this file adds nothing to problems.
    WriteFileText(folders.factory / "G" / "layout.json", "{ not json");
    fs::create_directories(folders.factory / "H");
    WriteFileText(folders.factory / "plain.json", "{}");

    const BuiltLayoutLibrary built = folders.Build();
    const json& library = built.library;
    EXPECT_TRUE(built.problems.empty());
    // Folder B comes before A, and both come before the user's "u". The first of them also becomes
    // the default of "amp".
    EXPECT_EQ(Ids(library["byEffectType"]["amp"]), json({"fixed-b", "factory::A", "u"}));
    EXPECT_EQ(library["defaults"], json({{"amp", "fixed-b"}, {"drive", "v"}, {"amp::x", "factory::D"}}));
    EXPECT_EQ(Ids(library["byEffectType"]["drive"]), json({"factory::C", "v"}));

    const json& factoryA = library["byEffectType"]["amp"][1];
    // The generated id is written into the layout too, so the layout and its entry agree.
    EXPECT_EQ(factoryA["layout"], json({{"effectType", "amp"}, {"layoutId", "factory::A"}}));
    EXPECT_EQ(factoryA["isFactory"], true);
    EXPECT_EQ(factoryA["isDefault"], false);
    EXPECT_EQ(factoryA["filePath"], (folders.factory / "A" / "layout.json").generic_string());
    EXPECT_EQ(library["byEffectType"]["amp"][0]["isDefault"], true);
    EXPECT_EQ(library["byEffectType"]["drive"][1]["isDefault"], true) << "the index's default stays";
    // The keys are "amp", "amp::x" and "drive", which shows that folders E to H added none.
    EXPECT_EQ(library["byEffectType"].size(), 3u);
}

TEST(EffectLayoutLibraryTest, FactoryImagesAreReadFromTheLayoutsOwnFolderOnly) {
    LayoutFolders folders;
    folders.WriteIndex({{"amp", {{"layoutIds", {"u"}}}}});
    folders.WriteUserLayout("u", json::object());
    // The user layout has an image with the same id as a factory image. The expected list holds a
    // single "knob" with the factory bytes, so the factory image wins.
    WriteFileText(GetLayoutDirectory(folders.root, "u") / "images" / "knob.png", "user");
    // From the images folder, "../../secret.png" leads to a file that does exist, so it is refused
    // for its path and not for being absent. The entries after it lack a file, lack an id or are
    // not objects, and are skipped.
    folders.WriteFactoryLayout("A", {{"layout", {{"effectType", "amp"}}},
                                     {"images", json::array({
                                                    {{"imageId", "knob"}, {"fileName", "Knob.JPG"}},
                                                    {{"imageId", "face"}, {"fileName", "face.png"}},
                                                    {{"imageId", "secret"}, {"fileName", "../../secret.png"}},
                                                    {{"imageId", "gone"}, {"fileName", "gone.png"}},
                                                    {{"imageId", ""}, {"fileName", "face.png"}},
                                                    "text",
                                                })}});
    WriteFileText(folders.factory / "A" / "images" / "Knob.JPG", "factory");
    WriteFileText(folders.factory / "A" / "images" / "face.png", "face");
    WriteFileText(folders.factory / "secret.png", "secret");

    const json images = folders.Build().library["images"];
    EXPECT_EQ(images, json::parse(R"([
        {"imageId": "knob", "fileName": "Knob.JPG", "dataUrl": ")" + DataUrl("image/jpeg", "factory") + R"("},
        {"imageId": "face", "fileName": "face.png", "dataUrl": ")" + DataUrl("image/png", "face") + R"("}
    ])"));
}

TEST(EffectLayoutLibraryTest, NonAsciiRootsGiveUtf8FilePaths) {
    LayoutFolders folders;
    // The name has letters outside ASCII, whose bytes in a narrow path string depend on the
    // platform's encoding.
    const fs::path root = folders.temp / fs::path(u8"Jürgen Åström");
    WriteFileText(GetEffectLayoutIndexPath(root), R"({"associations": {"amp": {"layoutIds": ["a"]}}})");
    WriteFileText(GetLayoutFilePath(root, "a"), "{}");
    const json library = BuildEffectLayoutLibrary(root, folders.factory).library;
    // In C++20 this returns a std::u8string, which does not convert to std::string, so the bytes
    // are copied over for the comparison.
    const std::u8string expected = GetLayoutFilePath(root, "a").generic_u8string();
    EXPECT_EQ(library["byEffectType"]["amp"][0]["filePath"], std::string(expected.begin(), expected.end()));
    // With its default settings dump throws on invalid UTF-8, so a path in another encoding would
    // fail here.
    EXPECT_NO_THROW(library.dump());
}

// The ids are passed as JSON and not as strings, so a case can include an entry that is not text.
json Association(const std::string& defaultId, const json& layoutIds) {
    return {{"defaultLayoutId", defaultId}, {"layoutIds", layoutIds}};
}

TEST(EffectLayoutLibraryTest, SavesAppendOnceAndTakeTheDefault) {
    json index = {{"associations", json::object()}, {"version", 1}};
    AddLayoutToIndex(index, "amp", "A");
    EXPECT_EQ(index["associations"]["amp"], Association("A", {"A"}));
    AddLayoutToIndex(index, "amp", "B");
    AddLayoutToIndex(index, "amp", "C");
    EXPECT_EQ(index["associations"]["amp"], Association("C", {"A", "B", "C"}));
    // Saving a known id again changes the default and leaves the list alone, so the list has no
    // duplicates.
    AddLayoutToIndex(index, "amp", "A");
    EXPECT_EQ(index["associations"]["amp"], Association("A", {"A", "B", "C"})) << "no reordering";

    // An association that is not an object, or whose ids are not an array, is rebuilt around the
    // new id.
    json damaged = {{"associations", {{"amp", "text"}, {"drive", {{"layoutIds", 4}}}}}};
    AddLayoutToIndex(damaged, "amp", "X");
    AddLayoutToIndex(damaged, "drive", "Y");
    EXPECT_EQ(damaged["associations"], json({{"amp", Association("X", {"X"})}, {"drive", Association("Y", {"Y"})}}));
}

TEST(EffectLayoutLibraryTest, DeletesHandTheDefaultToTheFirstRemainingLayout) {
    struct Case {
        const char* name;
        json before;
        const char* removed;
        json after; // null: the key is gone
    };
    // When the default goes, the first entry left takes over. If that entry is not text, as with
    // 5, the default becomes empty and the search does not go on to "B". When the last id goes,
    // the whole key is removed, so no association with an empty list stays behind.
    const Case cases[] = {
        {"default deleted", Association("B", {"A", "B", "C"}), "B", Association("A", {"A", "C"})},
        {"other deleted", Association("B", {"A", "B", "C"}), "C", Association("B", {"A", "B"})},
        {"first deleted", Association("A", {"A", "B"}), "A", Association("B", {"B"})},
        {"only one", Association("A", {"A"}), "A", nullptr},
        {"unknown id", Association("A", {"A"}), "Z", Association("A", {"A"})},
        {"non-text first", Association("A", {"A", 5, "B"}), "A", Association("", {5, "B"})},
    };
    for (const Case& c : cases) {
        // "drive" lists an "A" as well, so the check at the end of the loop shows that removal is
        // limited to the given key.
        json index = {{"associations", {{"amp", c.before}, {"drive", Association("A", {"A"})}}}};
        RemoveLayoutFromIndex(index, "amp", c.removed);
        if (c.after.is_null()) {
            EXPECT_FALSE(index["associations"].contains("amp")) << c.name;
        } else {
            EXPECT_EQ(index["associations"]["amp"], c.after) << c.name;
        }
        EXPECT_EQ(index["associations"]["drive"], Association("A", {"A"})) << c.name;
    }
}

TEST(EffectLayoutLibraryTest, ImageSourcesAreFoundInLayoutFoldersOnly) {
    LayoutFolders folders;
    const fs::path content = folders.root / "layouts" / "content";
    // This file lies directly under the content folder and not inside a layout's own folder, so it
    // must not be found.
    WriteFileText(content / "images" / "shared.png", "shared");
    WriteFileText(content / "b" / "images" / "knob.png", "b");
    // Both folders have a "knob". The one in "a" is written last and still wins, so the folder
    // name decides and not the order of writing.
    WriteFileText(content / "a" / "images" / "knob.jpg", "a");
    EXPECT_EQ(FindLayoutImageSource(folders.root, "knob"), content / "a" / "images" / "knob.jpg");
    EXPECT_EQ(FindLayoutImageSource(folders.root, "shared"), std::nullopt);
    // The whole stem has to match, and the start of one is not enough.
    EXPECT_EQ(FindLayoutImageSource(folders.root, "kno"), std::nullopt);
}

} // namespace
} // namespace guitarfx
