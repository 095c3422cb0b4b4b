/*
 * Checks the riff library's index, a JSON document that lists riffs and their takes. Loading turns
 * take paths inside the library into absolute ones and saving makes them relative again, so the
 * stored index does not depend on where the library lies. Between the two, other functions edit
 * the document in memory: they add takes, mark riffs and remove them, and leave writing to the
 * caller. The tests also cover how folders and file names are formed, which files a deletion may
 * touch, and what happens to an index that cannot be used. Malformed entries are skipped or kept
 * as they are, not treated as errors.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "engine/PathText.h"
#include "practice/RiffLibraryIndex.h"
#include "storage/UtcTimestamp.h"
#include "tests/support/FileText.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadFileText;
using testing::WriteFileText;

json Take(const std::string& id, const std::string& filePath) {
    return {{"id", id}, {"filePath", filePath}, {"bars", 1}};
}

// A null title leaves the member out altogether, which is not the same as an empty title.
json Riff(const std::string& id, json takes, const char* title = "Riff title") {
    json riff = {{"id", id}, {"takes", std::move(takes)}};
    if (title != nullptr)
        riff["title"] = title;
    return riff;
}

// A library in its own temporary folder. The root is built from temp, so temp must stay declared
// first. The root itself is not created here, which lets a test see whether loading creates it.
struct RiffLibrary {
    fs::path IndexFile() const { return GetRiffLibraryIndexPath(root); }
    json Stored() const { return json::parse(ReadFileText(IndexFile())); }

    testing::TempFolder temp;
    fs::path root = temp / "riffs";
};

TEST(RiffLibraryIndexTest, RootIsTheSettingElseRiffLibraryUnderTheUserData) {
    testing::TempFolder temp;
    testing::ScopedEnvironment appData("APPDATA", temp.Path().c_str());
    const fs::path fallback = temp / "Tollhaven Guitar" / "data" / "v1" / "riff-library";
    EXPECT_EQ(GetRiffLibraryRoot(json::object()), fallback);
    EXPECT_EQ(GetRiffLibraryRoot({{"riffLibrary.path", ""}}), fallback);
    EXPECT_EQ(GetRiffLibraryRoot({{"riffLibrary.path", 7}}), fallback);
    // The literal is split because a hex escape takes in all hex digits that follow, and the
    // letters "ff" would become part of it.
    EXPECT_EQ(GetRiffLibraryRoot({{"riffLibrary.path", "/music/Ri\xC3\xB6" "ffs"}}), PathFromUtf8("/music/Ri\xC3\xB6" "ffs"));
    EXPECT_FALSE(fs::exists(fallback)) << "creates nothing";
    EXPECT_EQ(GetRiffLibraryIndexPath("/lib"), fs::path("/lib/riff-library-index.json"));
}

TEST(RiffLibraryIndexTest, PathRules) {
    struct Case {
        const char* path;
        bool escapes;
        const char* resolved; // under root "/lib"
    };
    // A relative path with ".." in it counts as escaping even if it would end up inside, as
    // "./takes/x/../y.wav" does. Such a path is returned as it stands and not joined to the root.
    // An absolute path is not judged by this rule and is left alone, while in an ordinary relative
    // path the "." parts are dropped.
    const Case cases[] = {
        {"", false, ""},
        {"takes/riff-1/A_take-2.wav", false, "/lib/takes/riff-1/A_take-2.wav"},
        {"./takes/x/../y.wav", true, "./takes/x/../y.wav"},
        {"../outside.wav", true, "../outside.wav"},
        {"a/../../b.wav", true, "a/../../b.wav"},
        {"/abs/../take.wav", false, "/abs/../take.wav"},
        {"takes/./riff/take.wav", false, "/lib/takes/riff/take.wav"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PathEscapesRoot(c.path), c.escapes) << c.path;
        EXPECT_EQ(ResolveRiffPath(c.path, "/lib"), fs::path(c.resolved)) << c.path;
    }
}

TEST(RiffLibraryIndexTest, MakeRiffPathRelativeOnlyInsideTheRoot) {
    RiffLibrary library;
    fs::create_directories(library.root / "takes" / "riff-1");
    const fs::path inside = library.root / "takes" / "riff-1" / "A.wav";
    EXPECT_EQ(MakeRiffPathRelative(inside, library.root), fs::path("takes/riff-1/A.wav"));
    EXPECT_EQ(MakeRiffPathRelative(library.root / "takes" / "gone" / "B.wav", library.root),
              fs::path("takes/gone/B.wav"))
        << "a file that does not exist yet";
    // A path that is not in the library comes back unchanged, so the caller always gets a path it
    // can store.
    const fs::path outside = library.temp / "elsewhere.wav";
    EXPECT_EQ(MakeRiffPathRelative(outside, library.root), outside);
    EXPECT_EQ(MakeRiffPathRelative("", library.root), fs::path());

    // A link inside the root that leads out is not part of the library.
    fs::create_directories(library.temp / "other");
    fs::create_directory_symlink(library.temp / "other", library.root / "takes" / "link");
    // By its text this path lies below the root, but the link's target does not, so links have to
    // be resolved before the two are compared.
    const fs::path throughLink = library.root / "takes" / "link" / "C.wav";
    EXPECT_EQ(MakeRiffPathRelative(throughLink, library.root), throughLink);
    EXPECT_FALSE(IsInsideRiffLibrary(throughLink, library.root));
    EXPECT_TRUE(IsInsideRiffLibrary(inside, library.root));
    // The root is not inside itself, which keeps it from being taken for one of the library's
    // files.
    EXPECT_FALSE(IsInsideRiffLibrary(library.root, library.root));
    EXPECT_FALSE(IsInsideRiffLibrary(library.root / ".." / "x.wav", library.root));
}

TEST(RiffLibraryIndexTest, MissingIndexGivesAnEmptyLibraryAndCreatesTheRoot) {
    RiffLibrary library;
    const json index = LoadRiffLibraryIndexFile(library.root);
    EXPECT_EQ(index, json({{"path", PathToUtf8(library.root)}, {"riffs", json::array()}}));
    EXPECT_TRUE(fs::is_directory(library.root));
    EXPECT_FALSE(fs::exists(library.IndexFile())) << "loading writes no index";
}

TEST(RiffLibraryIndexTest, UnusableIndexLoadsEmptyAndIsKeptAsideBeforeASave) {
    // The first and last texts are valid JSON but not objects, and the middle one does not parse.
    // All three must load as an empty library. Each gets a fresh folder, so a copy set aside for
    // one cannot be mistaken for another's.
    for (const std::string content : {"[]", "{broken", "42"}) {
        RiffLibrary library;
        WriteFileText(library.IndexFile(), content);
        const json index = LoadRiffLibraryIndexFile(library.root);
        EXPECT_EQ(index["riffs"], json::array()) << content;
        ASSERT_TRUE(SaveRiffLibraryIndexFile(library.root, index)) << content;
        // The suffix is appended to a temporary path, so the index's own path does not change.
        // Without this copy, saving the empty library would destroy whatever could still be
        // rescued from the file.
        EXPECT_EQ(ReadFileText(library.IndexFile() += ".corrupt"), content) << "what was there is kept";
        EXPECT_EQ(library.Stored()["riffs"], json::array());
    }
}

TEST(RiffLibraryIndexTest, IndexThatCannotBeReadOrSetAsideIsNeverReplaced) {
    RiffLibrary library;
    // A folder in the index's place can be neither read nor set aside.
    fs::create_directories(library.IndexFile() / "keep");
    const json index = LoadRiffLibraryIndexFile(library.root);
    EXPECT_EQ(index["riffs"], json::array());
    json edited = index;
    edited["riffs"].push_back(Riff("riff-1", json::array()));
    // A load that found nothing readable looks just like an empty library, so the save itself must
    // refuse, or the user's data would be replaced by the edited document.
    EXPECT_FALSE(SaveRiffLibraryIndexFile(library.root, edited));
    EXPECT_TRUE(fs::is_directory(library.IndexFile() / "keep"));
}

TEST(RiffLibraryIndexTest, TakePathsAreAbsoluteInMemoryAndRelativeOnDisk) {
    RiffLibrary library;
    const fs::path inside = library.root / "takes" / "riff-1" / "A_take-1.wav";
    WriteFileText(inside, "RIFF");
    const fs::path outside = library.temp / "elsewhere" / "B.wav";
    WriteFileText(outside, "RIFF");
    // One riff holds each kind of path: inside and present, inside but deleted, climbing, absolute
    // outside, not a text, and empty. The entries after it are not usable riffs and must pass
    // through without stopping the load.
    const json stored = {
        {"path", "/old/place"},
        {"riffs",
         {Riff("riff-1",
               {Take("take-1", "takes/riff-1/A_take-1.wav"),
                Take("take-2", "takes/riff-1/deleted.wav"),
                Take("take-3", "../up.wav"),
                Take("take-4", PathToUtf8(outside)),
                {{"id", "take-5"}, {"filePath", 5}},
                Take("take-6", "")}),
          "not a riff",
          {{"id", "riff-2"}, {"takes", "not takes"}}}}};
    WriteFileText(library.IndexFile(), stored.dump());

    const json index = LoadRiffLibraryIndexFile(library.root);
    // The stored "path" is out of date after a library has been moved, so the root that was passed
    // in replaces it.
    EXPECT_EQ(index["path"], PathToUtf8(library.root)) << "always the current root";
    const json& takes = index["riffs"][0]["takes"];
    EXPECT_EQ(takes[0]["filePath"], PathToUtf8(inside));
    EXPECT_EQ(takes[1]["filePath"], PathToUtf8(library.root / "takes" / "riff-1" / "deleted.wav"))
        << "a deleted take keeps its place in the library";
    EXPECT_EQ(takes[2]["filePath"], "../up.wav") << "a path that climbs stays as stored";
    EXPECT_EQ(takes[3]["filePath"], PathToUtf8(outside));
    EXPECT_EQ(takes[4]["filePath"], 5);
    EXPECT_EQ(takes[5]["filePath"], "");
    EXPECT_EQ(index["riffs"][1], "not a riff");

    // Saving reverses what loading did for the two paths inside the library and leaves the others
    // as they were. It works on a copy, so the caller's document keeps its absolute paths and can
    // go on being used.
    ASSERT_TRUE(SaveRiffLibraryIndexFile(library.root, index));
    const json written = library.Stored();
    const json& writtenTakes = written["riffs"][0]["takes"];
    EXPECT_EQ(writtenTakes[0]["filePath"], "takes/riff-1/A_take-1.wav");
    EXPECT_EQ(writtenTakes[1]["filePath"], "takes/riff-1/deleted.wav");
    EXPECT_EQ(writtenTakes[2]["filePath"], "../up.wav");
    EXPECT_EQ(writtenTakes[3]["filePath"], PathToUtf8(outside));
    EXPECT_EQ(written["path"], PathToUtf8(library.root));
    EXPECT_EQ(index["riffs"][0]["takes"][0]["filePath"], PathToUtf8(inside)) << "the given document is unchanged";
    // The JSON library keeps object members sorted by key, so parsing and dumping again gives the
    // same text, and the comparison also fixes the layout of the file.
    EXPECT_EQ(ReadFileText(library.IndexFile()), written.dump(2)) << "indent 2, keys sorted";
}

TEST(RiffLibraryIndexTest, NonAsciiRootRoundTrips) {
    testing::TempFolder temp;
    const fs::path root = temp / PathFromUtf8("Ri\xC3\xB6" "ffs \xE2\x99\xAB");
    // Loading creates the root folder, so the take can be written below it. The path then goes
    // through UTF-8 text twice, once into the index and once back.
    json index = LoadRiffLibraryIndexFile(root);
    const fs::path take = root / "takes" / "riff-1" / "A.wav";
    WriteFileText(take, "RIFF");
    index["riffs"].push_back(Riff("riff-1", {Take("take-1", PathToUtf8(take))}));
    ASSERT_TRUE(SaveRiffLibraryIndexFile(root, index));
    const json reloaded = LoadRiffLibraryIndexFile(root);
    EXPECT_EQ(reloaded["path"], PathToUtf8(root));
    EXPECT_EQ(reloaded["riffs"][0]["takes"][0]["filePath"], PathToUtf8(take));
}

TEST(RiffLibraryIndexTest, FindRiffTakeInIndex) {
    // Both take ids occur in two riffs, so the result shows the search order: the first riff in
    // the list that has the take wins. Entries that are plain text are passed over, among the
    // riffs as well as among the takes.
    const json index = {{"riffs",
                         {"skip",
                          Riff("riff-1", {Take("take-a", "/a.wav")}, nullptr),
                          Riff("riff-2", {"skip", Take("take-b", "/b.wav"), Take("take-a", "/second.wav")}),
                          Riff("riff-3", {Take("take-b", "/third.wav")})}}};
    const auto untitled = FindRiffTakeInIndex(index, "take-a");
    ASSERT_TRUE(untitled);
    // A riff without a title is given the name "Riff" in the result.
    EXPECT_EQ((*untitled)["title"], "Riff");
    EXPECT_EQ((*untitled)["filePath"], "/a.wav") << "the first riff's take";
    const auto titled = FindRiffTakeInIndex(index, "take-b");
    ASSERT_TRUE(titled);
    EXPECT_EQ((*titled)["title"], "Riff title");
    EXPECT_EQ((*titled)["filePath"], "/b.wav");
    EXPECT_FALSE(FindRiffTakeInIndex(index, "take-c"));
    // An index that is not an object, or whose "riffs" is not a list, holds no takes and is no
    // error.
    EXPECT_FALSE(FindRiffTakeInIndex(json::array(), "take-a"));
    EXPECT_FALSE(FindRiffTakeInIndex({{"riffs", "none"}}, "take-a"));
}

TEST(RiffLibraryIndexTest, TakeFoldersOfDifferentRiffIdsNeverCoincide) {
    const fs::path root = "/lib";
    const std::string madeId = "riff-0d5c7c1e-3b8a-4f53-9f2e-5d1b2a6c7e80";
    EXPECT_EQ(GetRiffTakeFolder(root, madeId), root / "takes" / madeId) << "ids the system makes stay as they are";
    // These ids would be likely to meet once characters are replaced or letter case is ignored,
    // such as "a/b" with "a_b" and "AB" with "ab". Two riffs sharing a folder would mean that
    // deleting one removes the other's takes.
    const std::vector<std::string> ids = {"ab", "a/b", "a\\b", "a b", "a_b", "AB", "Ab", "..", "CON", "", "resource"};
    std::set<std::string> folders;
    for (const std::string& id : ids) {
        const fs::path folder = GetRiffTakeFolder(root, id);
        EXPECT_EQ(folder.parent_path(), root / "takes") << id;
        std::string name = folder.filename().string();
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(folders.insert(name).second) << "shared folder for " << id;
    }
    // In the file name the blank and the "#" before the 1 leave a single underscore, and the take
    // id at the end keeps takes with the same title apart. An empty title becomes "New_Riff".
    EXPECT_EQ(GetRiffTakeFilePath(root, madeId, "My Riff #1", "take-1"),
              root / "takes" / madeId / "My_Riff_1_take-1.wav");
    EXPECT_EQ(GetRiffTakeFilePath(root, madeId, "", "take-1"), root / "takes" / madeId / "New_Riff_take-1.wav");
}

TEST(RiffLibraryIndexTest, TakeSettingsFromARecordFallBackMemberByMember) {
    // An empty record takes its tempo and beat pattern from the arguments and the rest from fixed
    // defaults.
    const RiffCaptureSettings defaults = ReadRiffTakeSettings(json::object(), 97.0, "H..");
    EXPECT_EQ(defaults.tempoBpm, 97.0);
    EXPECT_EQ(defaults.timeSigNum, 4);
    EXPECT_EQ(defaults.timeSigDen, 4);
    EXPECT_EQ(defaults.bars, 1);
    EXPECT_EQ(defaults.countInBars, 0);
    EXPECT_TRUE(defaults.metronomeClickEnabled);
    EXPECT_EQ(defaults.patternType, "click");
    EXPECT_EQ(defaults.beatPattern, "H..");

    const json stored = {{"tempoBpm", 500},  {"timeSigNum", 0},     {"timeSigDen", 8},
                         {"bars", -3},       {"patternType", "wood"}, {"beatPattern", "HLL"},
                         {"presetId", "p7"}, {"metronomeClickEnabled", false}};
    // Numbers out of range are pulled to the nearest limit and not replaced by the default: a
    // tempo of 500 gives 300, and both the beat count of 0 and the bar count of -3 give 1.
    const RiffCaptureSettings read = ReadRiffTakeSettings(stored, 97.0, "H..");
    EXPECT_EQ(read.tempoBpm, 300.0);
    EXPECT_EQ(read.timeSigNum, 1);
    EXPECT_EQ(read.timeSigDen, 8);
    EXPECT_EQ(read.bars, 1);
    EXPECT_FALSE(read.metronomeClickEnabled);
    EXPECT_EQ(read.patternType, "wood");
    EXPECT_EQ(read.beatPattern, "HLL");
    EXPECT_EQ(read.presetId, "p7");

    const json wrongTypes = {{"tempoBpm", "fast"}, {"bars", 1e30}, {"metronomeClickEnabled", 1}, {"patternType", 3}};
    // A wrong type falls back to the default for that member alone. The tempo passed in is limited
    // as well, so 10 becomes 30, and 1e30 bars must be capped before the conversion, since a
    // double too large for an int has no defined result.
    const RiffCaptureSettings tolerant = ReadRiffTakeSettings(wrongTypes, 10.0, "");
    EXPECT_EQ(tolerant.tempoBpm, 30.0);
    EXPECT_EQ(tolerant.bars, 2147483647) << "saturated";
    EXPECT_TRUE(tolerant.metronomeClickEnabled);
    EXPECT_EQ(tolerant.patternType, "click");
}

TEST(RiffLibraryIndexTest, TakeRecordsAndSaves) {
    RiffCaptureSettings settings;
    settings.bars = 2;
    settings.patternId = "rock";
    // 96000 samples at 48000 Hz give the duration of 2.0 s expected below.
    const RiffTakeFile file{"take-1", "/lib/takes/r/a.wav", 96000, 48000.0, 24};
    const json record = BuildRiffTakeRecord(file, settings, "2026-01-02T03:04:05Z");
    EXPECT_EQ(record, json({{"id", "take-1"},
                            {"filePath", "/lib/takes/r/a.wav"},
                            {"durationSec", 2.0},
                            {"bars", 2},
                            {"tempoBpm", 120.0},
                            {"timeSigNum", 4},
                            {"timeSigDen", 4},
                            {"metronomeClickEnabled", true},
                            {"patternType", "click"},
                            {"patternId", "rock"},
                            {"sampleRate", 48000.0},
                            {"bitsPerSample", 24},
                            {"createdAt", "2026-01-02T03:04:05Z"}}))
        << "empty texts are left out";
    // A rate of zero gives a duration of 0, where a plain division would give infinity, which JSON
    // cannot hold.
    EXPECT_EQ(BuildRiffTakeRecord({"t", "/x.wav", 10, 0.0, 16}, settings, "")["durationSec"], 0.0);

    // Adding to something that is no object starts a new index. The first save creates the riff,
    // with an empty or false value for whatever the details leave out, and its take becomes the
    // preferred one.
    json index = "not an index";
    AddRiffTakeToIndex(index, "/lib", "riff-1", {{"title", "First"}, {"favorite", true}, {"tags", {"a"}}},
                       {{"id", "take-1"}}, "T1");
    EXPECT_EQ(index["path"], "/lib");
    EXPECT_EQ(index["riffs"], json::array({{{"id", "riff-1"},
                                            {"title", "First"},
                                            {"categories", json::array()},
                                            {"tags", {"a"}},
                                            {"notes", ""},
                                            {"favorite", true},
                                            {"used", false},
                                            {"createdAt", "T1"},
                                            {"updatedAt", "T1"},
                                            {"takes", {{{"id", "take-1"}}}},
                                            {"preferredTakeId", "take-1"}}}));
    // A later save: no title gives "New Riff"; members of the wrong type leave the riff's own.
    AddRiffTakeToIndex(index, "/lib", "riff-1", {{"notes", 5}, {"favorite", "yes"}, {"categories", {"c"}}},
                       {{"id", "take-2"}}, "T2");
    // The second save finds the riff by its id and appends to it, so createdAt stays at T1 while
    // updatedAt and the preferred take move on. The title is the exception: leaving it out does
    // not keep "First".
    const json& riff = index["riffs"][0];
    EXPECT_EQ(riff["title"], "New Riff");
    EXPECT_EQ(riff["favorite"], true);
    EXPECT_EQ(riff["notes"], "");
    EXPECT_EQ(riff["categories"], json({"c"}));
    EXPECT_EQ(riff["createdAt"], "T1");
    EXPECT_EQ(riff["updatedAt"], "T2");
    EXPECT_EQ(riff["takes"].size(), 2u);
    EXPECT_EQ(riff["preferredTakeId"], "take-2");
    // This call grows the riffs list, which can move its elements, so the reference taken above
    // must not be used after it. The checks below go through the index again.
    AddRiffTakeToIndex(index, "/lib", "riff-2", {{"title", ""}}, {{"id", "take-3"}}, "T3");
    EXPECT_EQ(index["riffs"][1]["title"], "") << "an empty title stays empty";
    EXPECT_EQ(index["riffs"][1]["favorite"], false);
}

TEST(RiffLibraryIndexTest, FavoriteAndUsedMarks) {
    json index = {{"riffs", {"skip", {{"id", "riff-1"}}, {{"id", "riff-1"}, {"title", "second"}}}}};
    EXPECT_TRUE(SetRiffFavoriteInIndex(index, "riff-1", true, "T1"));
    EXPECT_EQ(index["riffs"][1], json({{"id", "riff-1"}, {"favorite", true}, {"updatedAt", "T1"}}));
    EXPECT_FALSE(index["riffs"][2].contains("favorite")) << "only the first match";

    EXPECT_TRUE(MarkRiffUsedInIndex(index, "riff-1", true, "", "T2"));
    // Marking a riff as used writes the song title even when it is empty.
    EXPECT_EQ(index["riffs"][1]["usedSongTitle"], "");
    EXPECT_EQ(index["riffs"][1]["usedAt"], "T2");
    EXPECT_TRUE(MarkRiffUsedInIndex(index, "riff-1", false, "ignored", "T3"));
    // Clearing the mark removes usedSongTitle and usedAt, and the title passed along is not
    // stored.
    EXPECT_EQ(index["riffs"][1], json({{"id", "riff-1"}, {"favorite", true}, {"used", false}, {"updatedAt", "T3"}}));
    const json before = index;
    // True means that the index has a list of riffs to work on, not that the riff was found. False
    // is kept for an index without that list.
    EXPECT_TRUE(SetRiffFavoriteInIndex(index, "riff-9", true, "T4"));
    EXPECT_EQ(index, before) << "no such riff: nothing changes";
    json noRiffs = {{"path", "/lib"}};
    EXPECT_FALSE(SetRiffFavoriteInIndex(noRiffs, "riff-1", true, "T"));
    EXPECT_FALSE(MarkRiffUsedInIndex(noRiffs, "riff-1", true, "", "T"));
    EXPECT_FALSE(RemoveRiffFromIndex(noRiffs, "riff-1"));
}

TEST(RiffLibraryIndexTest, DeletingARiffTouchesOnlyItsOwnFilesInsideTheLibrary) {
    RiffLibrary library;
    const fs::path folder = GetRiffTakeFolder(library.root, "riff-1");
    const fs::path a = folder / "a.wav";
    const fs::path b = folder / "b.wav";
    const fs::path stray = folder / "not-listed.txt";
    const fs::path outside = library.temp / "outside.wav";
    const fs::path neighbour = GetRiffTakeFolder(library.root, "riff-2") / "c.wav";
    for (const fs::path& file : {a, b, stray, outside, neighbour})
        WriteFileText(file, "RIFF");
    // The first riff lists two files of its own and three that are not: one outside the library,
    // one that riff-2 lists too, and one that climbs out through "..". The second entry with the
    // same id shows that removal does not stop at the first match.
    json index = {{"riffs",
                   {Riff("riff-1", {Take("take-a", PathToUtf8(a)), Take("take-b", PathToUtf8(b)),
                                    Take("take-x", PathToUtf8(outside)), Take("take-n", PathToUtf8(neighbour)),
                                    Take("take-up", PathToUtf8(library.root / "takes" / ".." / ".." / "outside.wav"))}),
                    Riff("riff-2", {Take("take-c", PathToUtf8(neighbour))}), Riff("riff-1", json::array())}}};
    const auto files = RemoveRiffFromIndex(index, "riff-1");
    ASSERT_TRUE(files);
    EXPECT_EQ(files->size(), 5u);
    ASSERT_EQ(index["riffs"].size(), 1u) << "every riff with the id goes";
    EXPECT_EQ(index["riffs"][0]["id"], "riff-2");

    // The riff has to leave the index before its files are deleted, because the remaining index
    // tells which files and folders other riffs still need.
    const std::vector<fs::path> left = DeleteRiffTakeFiles(library.root, "riff-1", *files, index);
    EXPECT_EQ(left, (std::vector<fs::path>{outside, library.root / "takes" / ".." / ".." / "outside.wav"}))
        << "what is not the riff's own is named for the log; what another riff lists is simply kept";
    EXPECT_FALSE(fs::exists(folder)) << "the folder goes with files the index never listed";
    EXPECT_TRUE(fs::exists(outside)) << "a take outside the library stays";
    EXPECT_TRUE(fs::exists(neighbour)) << "a take another riff still lists stays";

    // A folder another riff still uses stays.
    DeleteRiffTakeFiles(library.root, "riff-2", {}, index);
    EXPECT_TRUE(fs::exists(neighbour));
    // An id no riff has: its folder goes if there is one; none is no error.
    WriteFileText(GetRiffTakeFolder(library.root, "gone") / "x.wav", "RIFF");
    DeleteRiffTakeFiles(library.root, "gone", {}, index);
    EXPECT_FALSE(fs::exists(GetRiffTakeFolder(library.root, "gone")));
    // There is no folder for this id, and the call has to return without throwing.
    DeleteRiffTakeFiles(library.root, "never", {}, index);
}

TEST(RiffLibraryIndexTest, UtcTimestamps) {
    using namespace std::chrono;
    const sys_seconds when = sys_days{2026y / March / 1} + 17h + 5min + 9s;
    // The fraction is cut off, not rounded: 9.999 s is written as 09.
    EXPECT_EQ(FormatUtcTimestamp(when + milliseconds(999)), "2026-03-01T17:05:09Z");
    // Without an argument the current time is used, so just the shape of the text can be checked.
    EXPECT_TRUE(std::regex_match(FormatUtcTimestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

} // namespace
} // namespace guitarfx
