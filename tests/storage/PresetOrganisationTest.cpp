/*
 * Writes, damages and reads four small JSON documents below a temporary data root, then checks
 * both the returned JSON and the files left on disk. GetPresetDocumentPath gives the tests the
 * same file that ReadPresetDocument and WritePresetDocument use, so they can plant or inspect its
 * raw text. A missing or unusable document reads as its defaults, and a write replaces the
 * document as a whole after keeping an unusable one aside. HideFactoryArchiveFolders is tested on
 * JSON values alone, without files.
 */
#include <gtest/gtest.h>

#include "storage/PresetOrganisation.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadFileText;
using testing::WriteFileText;

// The paths are spelled out here because the other tests ask GetPresetDocumentPath for them and
// would not notice if a document moved, which would leave a user's existing files unread.
TEST(PresetOrganisationTest, DocumentsLieWhereThePageExpectsThem) {
    const fs::path root = "/data/v1";
    EXPECT_EQ(GetPresetDocumentPath(root, PresetDocument::Folders), root / "presets" / "preset-folders.json");
    EXPECT_EQ(GetPresetDocumentPath(root, PresetDocument::Ratings), root / "presets" / "preset-ratings.json");
    EXPECT_EQ(GetPresetDocumentPath(root, PresetDocument::Favorites), root / "settings" / "ui" / "preset-favorites.json");
    EXPECT_EQ(GetPresetDocumentPath(root, PresetDocument::Setlists), root / "settings" / "ui" / "setlists.json");
}

TEST(PresetOrganisationTest, MissingDocumentsReadAsTheirDefaultsAndCreateNothing) {
    testing::TempFolder temp;
    EXPECT_EQ(ReadPresetDocument(temp.Path(), PresetDocument::Folders),
              (json{{"folders", json::array()}, {"activeFolderId", "__all__"}}));
    EXPECT_EQ(ReadPresetDocument(temp.Path(), PresetDocument::Ratings), (json{{"ratings", json::object()}}));
    EXPECT_EQ(ReadPresetDocument(temp.Path(), PresetDocument::Favorites), (json{{"favorites", json::array()}}));
    EXPECT_EQ(ReadPresetDocument(temp.Path(), PresetDocument::Setlists),
              (json{{"setlists", json::array()}, {"activeSetlistId", ""}}));
    // Reading must not even create the parent folders, so the root is still empty after all four
    // reads.
    EXPECT_TRUE(fs::is_empty(temp.Path()));
}

TEST(PresetOrganisationTest, WritesStoreExactlyTheDocumentsMembers) {
    testing::TempFolder temp;
    const json folders = json::array({json{{"id", "f1"}, {"name", "Live"}, {"presetIds", {"a", "b"}}}});
    // "type" and "extra" are not members of this document and must not reach the file. The missing
    // activeFolderId is filled in with its default.
    ASSERT_TRUE(WritePresetDocument(temp.Path(), PresetDocument::Folders,
                                    json{{"type", "setPresetFolders"}, {"folders", folders}, {"extra", 1}}));
    const fs::path path = GetPresetDocumentPath(temp.Path(), PresetDocument::Folders);
    // The exact text fixes the layout: two spaces of indentation, no newline at the end, and keys
    // in alphabetical order, because nlohmann::json sorts object keys. That is why activeFolderId
    // comes first.
    EXPECT_EQ(ReadFileText(path), "{\n  \"activeFolderId\": \"__all__\",\n  \"folders\": [\n    {\n      \"id\": \"f1\",\n"
                                  "      \"name\": \"Live\",\n      \"presetIds\": [\n        \"a\",\n        \"b\"\n"
                                  "      ]\n    }\n  ]\n}");
    EXPECT_EQ(ReadPresetDocument(temp.Path(), PresetDocument::Folders),
              (json{{"folders", folders}, {"activeFolderId", "__all__"}}));

    // A setter replaces the document as a whole.
    ASSERT_TRUE(WritePresetDocument(temp.Path(), PresetDocument::Setlists,
                                    json{{"setlists", {{{"id", "s1"}}}}, {"activeSetlistId", "s1"}}));
    // This message has neither member, so both return to their defaults; nothing of "s1" from the
    // write before is merged in.
    ASSERT_TRUE(WritePresetDocument(temp.Path(), PresetDocument::Setlists, json{{"type", "setSetlists"}}));
    EXPECT_EQ(ReadPresetDocument(temp.Path(), PresetDocument::Setlists),
              (json{{"setlists", json::array()}, {"activeSetlistId", ""}}));

    ASSERT_TRUE(WritePresetDocument(temp.Path(), PresetDocument::Ratings, json{{"ratings", {{"p1", 5}}}}));
    EXPECT_EQ(ReadPresetDocument(temp.Path(), PresetDocument::Ratings), (json{{"ratings", {{"p1", 5}}}}));
}

TEST(PresetOrganisationTest, ADamagedDocumentReadsAsDefaultsAndIsKeptAsideWhenReplaced) {
    testing::TempFolder temp;
    const fs::path path = GetPresetDocumentPath(temp.Path(), PresetDocument::Setlists);
    // The first text is cut off and does not parse; the second parses but is an array. Both must
    // read as the same defaults.
    for (const std::string damaged : {"{\"setlists\": [", "[1, 2]"}) {
        SCOPED_TRACE(damaged);
        WriteFileText(path, damaged);
        EXPECT_EQ(ReadPresetDocument(temp.Path(), PresetDocument::Setlists),
                  (json{{"setlists", json::array()}, {"activeSetlistId", ""}}));
    }
    // The loop left the array in the file, so the cut-off text is planted again before the write.
    // Its exact bytes must then be found under the added ".corrupt" ending.
    WriteFileText(path, "{\"setlists\": [");
    ASSERT_TRUE(WritePresetDocument(temp.Path(), PresetDocument::Setlists, json{{"setlists", {"x"}}}));
    EXPECT_EQ(ReadFileText(fs::path(path.string() + ".corrupt")), "{\"setlists\": [");
    EXPECT_EQ(ReadPresetDocument(temp.Path(), PresetDocument::Setlists)["setlists"], json({"x"}));
}

// Valid JSON of the wrong kind is the user's document all the same: every one of the four reads
// as its defaults and is kept aside before a setter replaces it.
TEST(PresetOrganisationTest, ADocumentThatIsNotAnObjectIsKeptAsideWhenReplaced) {
    const PresetDocument documents[] = {PresetDocument::Folders, PresetDocument::Ratings, PresetDocument::Favorites,
                                        PresetDocument::Setlists};
    for (const PresetDocument document : documents) {
        for (const std::string stored : {"[{\"id\": \"f1\"}]", "42", "\"text\"", "null"}) {
            // Each of the 16 combinations gets its own folder, so a ".corrupt" file from an
            // earlier round cannot satisfy the check.
            testing::TempFolder temp;
            const fs::path path = GetPresetDocumentPath(temp.Path(), document);
            SCOPED_TRACE(path.filename().string() + " holding " + stored);
            WriteFileText(path, stored);
            const json defaults = ReadPresetDocument(temp.Path(), PresetDocument(document));
            // Nothing exists below "empty", so this read supplies the document's defaults for
            // comparison without listing them again for each kind.
            EXPECT_EQ(defaults, ReadPresetDocument(temp / "empty", document));

            // An empty object leaves every member to its default, so the new file must parse to
            // the same value the damaged one was read as.
            ASSERT_TRUE(WritePresetDocument(temp.Path(), document, json::object()));
            EXPECT_EQ(ReadFileText(fs::path(path.string() + ".corrupt")), stored);
            EXPECT_EQ(json::parse(ReadFileText(path)), defaults);
        }
    }
}

TEST(PresetOrganisationTest, AFailedWriteIsReportedAndLeavesTheDocument) {
    testing::TempFolder temp;
    ASSERT_TRUE(WritePresetDocument(temp.Path(), PresetDocument::Favorites, json{{"favorites", {"a"}}}));
    // A folder in the way of the temporary file's rename stops every user, root included.
    const fs::path path = GetPresetDocumentPath(temp.Path(), PresetDocument::Favorites);
    fs::remove(path);
    // The document's own name now belongs to a folder with something in it, which a file cannot be
    // renamed over.
    fs::create_directories(path / "inside");
    EXPECT_FALSE(WritePresetDocument(temp.Path(), PresetDocument::Favorites, json{{"favorites", {"b"}}}));
    // The failed write must not clear the obstacle to make room for itself.
    EXPECT_TRUE(fs::is_directory(path / "inside"));
    // The folder is removed and the document written again, so the last check has a good document
    // to compare with.
    fs::remove_all(path);
    ASSERT_TRUE(WritePresetDocument(temp.Path(), PresetDocument::Favorites, json{{"favorites", {"a"}}}));

    // A file standing where the folder should be stops every user, root included.
    WriteFileText(temp / "blocked" / "presets", "a file");
    // The ratings file would need "presets" to be a folder, but it is a file here, so the write
    // fails before there is a document. This root is separate, and the favorites under the outer
    // one stay as they were.
    EXPECT_FALSE(WritePresetDocument(temp / "blocked", PresetDocument::Ratings, json{{"ratings", json::object()}}));
    EXPECT_EQ(ReadPresetDocument(temp.Path(), PresetDocument::Favorites)["favorites"], json({"a"}));
}

TEST(PresetOrganisationTest, FactoryArchiveFoldersAreHiddenWhileArchivesAreOff) {
    // Of seven elements four stay. The ids beginning with "factory-archive::" or
    // "factory-archive-folder::" are hidden, and the loose text is dropped because it is not an
    // object. The bare "factory-archive" has no "::" and stays, as do the folders whose id is a
    // number or absent.
    const json stored = {
        {"folders", json::array({json{{"id", "factory-archive::pack/Leads"}}, json{{"id", "mine"}}, "loose text",
                                 json{{"id", "factory-archive-folder::x"}}, json{{"id", 7}}, json{{"name", "no id"}},
                                 json{{"id", "factory-archive"}}})},
        {"activeFolderId", "factory-archive-folder::x"},
    };
    const json shown = HideFactoryArchiveFolders(stored);
    EXPECT_EQ(shown["folders"], json::array({json{{"id", "mine"}}, json{{"id", 7}}, json{{"name", "no id"}},
                                             json{{"id", "factory-archive"}}}));
    // The active folder was one of those hidden, so the selection falls back to the default
    // instead of pointing at a folder that is no longer listed.
    EXPECT_EQ(shown["activeFolderId"], "__all__");

    // A folder list of the wrong kind is passed through untouched, and an active folder of the
    // user's own is kept.
    const json userActive = {{"folders", "not a list"}, {"activeFolderId", "mine"}};
    EXPECT_EQ(HideFactoryArchiveFolders(userActive), userActive);
}

} // namespace
} // namespace guitarfx
