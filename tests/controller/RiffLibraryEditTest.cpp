/*
 * Tests the edits of a stored riff library: deleting a riff and marking it as favorite or used.
 * Each test starts from an EditRig, which writes take files and an index to disk and has the
 * controller load them. Edits work on the loaded list and save it back, so a test that rewrites
 * the index by hand reloads it before it sends a message. Results are read from the stored index,
 * the replies, the session log and the files that remain.
 */
#include <gtest/gtest.h>

#include "storage/SessionLog.h"
#include "tests/controller/RiffTestSupport.h"

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json TakeAt(const std::string& id, const fs::path& file) {
    return {{"id", id}, {"filePath", PathToUtf8(file)}};
}

// A library with riff-1 (two takes in its folder, one more file there the index does not list)
// and riff-2 (one take), stored and loaded.
struct EditRig : RiffRig {
    // Runs after the base class and the path members below are initialised, so the paths are ready
    // to use. The files hold just four bytes, since these tests look at names and presence, not at
    // audio.
    EditRig() {
        for (const fs::path& file : {first, second, unlisted, other})
            WriteFileText(file, "RIFF");
        json index = {{"riffs",
                       {{{"id", "riff-1"}, {"title", "One"}, {"takes", {TakeAt("take-1", first), TakeAt("take-2", second)}}},
                        {{"id", "riff-2"}, {"title", "Two"}, {"takes", {TakeAt("take-3", other)}}}}}};
        WriteFileText(IndexFile(), index.dump());
        Library();
    }
    json Riff(const std::string& id) {
        // The index is kept in a local because, before C++23, a loop over StoredIndex()["riffs"]
        // would hold a reference into a temporary that is already destroyed. An id that is not
        // stored yields null.
        const json stored = StoredIndex();
        for (const json& riff : stored["riffs"]) {
            if (riff["id"] == id)
                return riff;
        }
        return json();
    }

    // The order of these members matters: they are initialised as declared, and the paths after
    // this one are built from folder.
    fs::path folder = GetRiffTakeFolder(Root(), "riff-1");
    fs::path first = folder / "One_take-1.wav";
    fs::path second = folder / "One_take-2.wav";
    fs::path unlisted = folder / "notes.txt";
    fs::path other = GetRiffTakeFolder(Root(), "riff-2") / "Two_take-3.wav";
};

TEST(RiffLibraryEditTest, DeleteRiffRemovesItsTakesAndFolder) {
    EditRig rig;
    rig.Send({{"type", "deleteRiff"}, {"riffId", "riff-1"}});
    ASSERT_EQ(rig.ReplyTypes(), std::vector<std::string>{"riffLibraryState"});
    // The folder goes with notes.txt still in it, though no take lists that file.
    EXPECT_FALSE(fs::exists(rig.folder));
    EXPECT_TRUE(fs::exists(rig.other));
    ASSERT_EQ(rig.StoredIndex()["riffs"].size(), 1u);
    EXPECT_EQ(rig.StoredIndex()["riffs"][0]["id"], "riff-2");
    EXPECT_EQ(rig.Last("riffLibraryState")["library"]["riffs"].size(), 1u);

    // An id no riff has: the index is still saved and a folder of that name goes.
    WriteFileText(GetRiffTakeFolder(rig.Root(), "riff-9") / "left-over.wav", "RIFF");
    // With the file gone, a save can be told from no save: the index that reappears with riff-2 in
    // it has to come from the list in memory.
    fs::remove(rig.IndexFile());
    rig.Send({{"type", "deleteRiff"}, {"riffId", "riff-9"}});
    EXPECT_EQ(rig.ReplyTypes(), std::vector<std::string>{"riffLibraryState"});
    EXPECT_FALSE(fs::exists(GetRiffTakeFolder(rig.Root(), "riff-9")));
    EXPECT_EQ(rig.StoredIndex()["riffs"].size(), 1u);
}

TEST(RiffLibraryEditTest, DeleteRiffStaysInsideTheLibrary) {
    EditRig rig;
    const fs::path outside = rig.sandbox.temp / "precious" / "song.wav";
    WriteFileText(outside, "keep");
    const fs::path outsideFolder = rig.sandbox.temp / "precious";
    // Riff ids and take paths that lead out of the library, as an edited index could hold them.
    json index = rig.StoredIndex();
    // Joined unchanged to the takes folder, this id would climb three levels and leave the
    // library.
    index["riffs"].push_back({{"id", "../../../precious"}, {"takes", {TakeAt("take-8", outside)}}});
    index["riffs"].push_back({{"id", "riff-up"},
                              {"takes", {{{"id", "take-9"}, {"filePath", "takes/../../../precious/song.wav"}}}}});
    // Two ids that sanitise alike: deleting one keeps the other's takes.
    index["riffs"].push_back({{"id", "a/b"}, {"takes", json::array()}});
    index["riffs"].push_back({{"id", "ab"}, {"takes", {TakeAt("take-ab", GetRiffTakeFolder(rig.Root(), "ab") / "t.wav")}}});
    WriteFileText(GetRiffTakeFolder(rig.Root(), "ab") / "t.wav", "RIFF");
    WriteFileText(rig.IndexFile(), index.dump());
    rig.Library();

    // Six riffs are listed by now, and each delete takes its entry out of the index even where
    // files are left alone, so riff-1, riff-2 and ab remain.
    for (const char* id : {"../../../precious", "riff-up", "a/b"})
        rig.Send({{"type", "deleteRiff"}, {"riffId", id}});
    EXPECT_EQ(ReadFileText(outside), "keep");
    EXPECT_TRUE(fs::is_directory(outsideFolder));
    EXPECT_TRUE(fs::exists(GetRiffTakeFolder(rig.Root(), "ab") / "t.wav"));
    EXPECT_EQ(rig.StoredIndex()["riffs"].size(), 3u);
}

// An index can name any file as a take. Deleting the riff removes only regular files in its own
// take folder: the index, another riff's take, a file elsewhere in the library and a link are left
// in place, each with a session-log line, and the other riffs stay listed.
TEST(RiffLibraryEditTest, DeleteRiffRemovesOnlyRegularFilesOfItsOwnTakeFolder) {
    EditRig rig;
    const fs::path ownFolder = GetRiffTakeFolder(rig.Root(), "riff-x");
    const fs::path ownTake = ownFolder / "X_take-x.wav";
    const fs::path loose = rig.Root() / "loose.wav";
    const fs::path link = ownFolder / "link.wav";
    WriteFileText(ownTake, "RIFF");
    WriteFileText(loose, "RIFF");
    // The link stands in the right folder and points to a regular file, the take of riff-2. A
    // check that follows links, as std::filesystem::is_regular_file does, would take it for a file
    // of this riff.
    fs::create_symlink(rig.other, link);
    json index = rig.StoredIndex();
    // Every entry but t-own must be left alone, for different reasons: the index and loose.wav lie
    // outside the take folder, link.wav is not a file itself, and the last entry names the whole
    // folder of riff-1.
    index["riffs"].push_back({{"id", "riff-x"},
                              {"takes",
                               {{{"id", "t-index"}, {"filePath", "riff-library-index.json"}},
                                TakeAt("t-own", ownTake),
                                TakeAt("t-loose", loose),
                                TakeAt("t-link", link),
                                TakeAt("t-folder", rig.folder)}}});
    WriteFileText(rig.IndexFile(), index.dump());
    rig.Library();

    rig.Send({{"type", "deleteRiff"}, {"riffId", "riff-x"}});
    ASSERT_TRUE(fs::exists(rig.IndexFile()));
    EXPECT_EQ(rig.StoredIndex()["riffs"].size(), 2u);
    EXPECT_EQ(rig.Library()["riffs"].size(), 2u);
    EXPECT_FALSE(fs::exists(ownTake));
    EXPECT_EQ(ReadFileText(loose), "RIFF");
    EXPECT_EQ(ReadFileText(rig.other), "RIFF");
    EXPECT_TRUE(fs::exists(rig.first));
    const std::string log = ReadFileText(GetSessionLogPath(GetUserDataRoot()));
    for (const fs::path& left : {rig.IndexFile(), loose, link, rig.folder})
        EXPECT_NE(log.find("Riff take file left in place (not a file of the riff's own take folder): " + PathToUtf8(left)),
                  std::string::npos)
            << left;
}

TEST(RiffLibraryEditTest, FavoriteAndUsedMarks) {
    EditRig rig;
    rig.Send({{"type", "setRiffFavorite"}, {"riffId", "riff-2"}, {"favorite", true}});
    ASSERT_EQ(rig.ReplyTypes(), std::vector<std::string>{"riffLibraryState"});
    EXPECT_EQ(rig.Riff("riff-2")["favorite"], true);
    EXPECT_TRUE(rig.Riff("riff-2").contains("updatedAt"));
    rig.Send({{"type", "setRiffFavorite"}, {"riffId", "riff-2"}});
    EXPECT_EQ(rig.Riff("riff-2")["favorite"], false) << "without a value: false";

    rig.Send({{"type", "markRiffUsed"}, {"riffId", "riff-1"}, {"used", true}});
    json riff = rig.Riff("riff-1");
    EXPECT_EQ(riff["used"], true);
    EXPECT_EQ(riff["usedSongTitle"], "");
    EXPECT_TRUE(riff["usedAt"].is_string());
    rig.Send({{"type", "markRiffUsed"}, {"riffId", "riff-1"}, {"used", true}, {"songTitle", "Blue Song"}});
    EXPECT_EQ(rig.Riff("riff-1")["usedSongTitle"], "Blue Song");
    // The title sent along with used false is ignored: clearing the mark removes usedSongTitle and
    // usedAt instead of leaving them empty.
    rig.Send({{"type", "markRiffUsed"}, {"riffId", "riff-1"}, {"used", false}, {"songTitle", "Blue Song"}});
    riff = rig.Riff("riff-1");
    EXPECT_EQ(riff["used"], false);
    EXPECT_FALSE(riff.contains("usedSongTitle"));
    EXPECT_FALSE(riff.contains("usedAt"));
    // EditRig stored this path as absolute, so the relative form shows that the save converted it.
    EXPECT_EQ(riff["takes"][0]["filePath"], PathToUtf8(fs::path("takes") / "riff-1" / "One_take-1.wav"))
        << "every save writes take paths relative";
}

TEST(RiffLibraryEditTest, WithoutARiffIdNothingHappens) {
    EditRig rig;
    const std::string before = ReadFileText(rig.IndexFile());
    for (const char* type : {"deleteRiff", "setRiffFavorite", "markRiffUsed"}) {
        for (const json& message : {json{{"type", type}}, json{{"type", type}, {"riffId", ""}}}) {
            rig.Send(message);
            EXPECT_TRUE(rig.Replies().empty()) << message;
        }
    }
    // Comparing the text also catches a save without an edit: EditRig wrote absolute take paths,
    // which a save would have turned into relative ones.
    EXPECT_EQ(ReadFileText(rig.IndexFile()), before);
    EXPECT_TRUE(fs::exists(rig.first));
}

} // namespace
} // namespace guitarfx::testing
