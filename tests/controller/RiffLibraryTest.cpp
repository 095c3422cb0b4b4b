/*
 * Tests where the riff library lives and how its index is read and written. Most tests put an
 * index on disk, have the controller load it at start-up or by message, and compare replies with
 * the files. Replies show absolute take paths and the folder in use, while a saved index holds
 * take paths relative to that folder. The folder comes from the riffLibrary.path setting, which
 * setRiffLibraryPath and setSetting can both change; after a change, edits have to work on the new
 * folder's index and not on riffs loaded from the old one.
 */
#include <gtest/gtest.h>

#include "tests/controller/RiffTestSupport.h"
#include "tests/support/ScopedCurrentFolder.h"

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// No test uses "/old" as its folder, so a reply or a saved index that names the real folder shows
// that the stored value was replaced.
json StoredLibrary(const std::string& riffId, const std::string& takeId, const std::string& relativeFile) {
    return {{"path", "/old"},
            {"riffs", {{{"id", riffId}, {"title", "Stored"}, {"takes", {{{"id", takeId}, {"filePath", relativeFile}}}}}}}};
}

TEST(RiffLibraryTest, StartUpLoadsTheIndexIntoStateAndGetRiffLibraryReloadsIt) {
    ControllerSandbox sandbox;
    const fs::path root = GetUserDataRoot() / "riff-library";
    // The index has to be on disk before Initialize, because this part tests what start-up alone
    // brings into the state message.
    WriteFileText(root / "riff-library-index.json", StoredLibrary("riff-1", "take-1", "takes/riff-1/a.wav").dump());
    PluginController controller(sandbox.host);
    controller.Initialize();
    controller.HandleMessage(R"({"type":"uiReady"})");
    controller.ProcessTimerTick();
    const auto states = sandbox.host.MessagesOfType("state");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back()["riffLibrary"]["path"], PathToUtf8(root));
    EXPECT_EQ(states.back()["riffLibrary"]["riffs"][0]["takes"][0]["filePath"], PathToUtf8(root / "takes/riff-1/a.wav"));

    // The file changes behind the controller's back: the next riffLibraryState shows the file.
    WriteFileText(root / "riff-library-index.json", StoredLibrary("riff-2", "take-2", "b.wav").dump());
    sandbox.host.ClearPostedTexts();
    controller.HandleMessage(R"({"type":"getRiffLibrary"})");
    ASSERT_EQ(sandbox.host.MessageTypes(), std::vector<std::string>{"riffLibraryState"});
    const json reply = sandbox.host.Messages()[0];
    EXPECT_EQ(reply["library"]["riffs"][0]["id"], "riff-2");
    // With no capture made, the members are still all present with idle values. Comparing the
    // whole object pins down both the set of members and those values.
    EXPECT_EQ(reply["capture"], json({{"active", false},
                                      {"complete", false},
                                      {"takeId", ""},
                                      {"bars", 1},
                                      {"tempoBpm", 120.0},
                                      {"timeSigNum", 4},
                                      {"timeSigDen", 4},
                                      {"capturedSamples", 0},
                                      {"sampleRate", 0.0},
                                      {"hasAudio", false},
                                      {"waveformPeaks", json::array()}}));
}

TEST(RiffLibraryTest, SetRiffLibraryPathTakesOverTheFoldersIndex) {
    RiffRig rig;
    const fs::path folder = rig.sandbox.temp / "elsewhere" / "riffs";
    WriteFileText(folder / "riff-library-index.json", StoredLibrary("riff-9", "take-9", "takes/riff-9/t.wav").dump());

    rig.Send({{"type", "setRiffLibraryPath"}, {"path", PathToUtf8(folder)}});
    ASSERT_EQ(rig.ReplyTypes(), std::vector<std::string>{"riffLibraryState"});
    const json library = rig.Last("riffLibraryState")["library"];
    EXPECT_EQ(library["path"], PathToUtf8(folder));
    EXPECT_EQ(library["riffs"][0]["takes"][0]["filePath"], PathToUtf8(folder / "takes/riff-9/t.wav"));
    EXPECT_EQ(rig.Root(), folder);
    // The dot is part of the key: the setting sits at the top level of the settings file, not in a
    // nested object.
    EXPECT_EQ(json::parse(ReadFileText(GetAppSettingsPath()))["riffLibrary.path"], PathToUtf8(folder));
    // Taking a folder over also writes its index: the path was "/old" before, while the take path
    // keeps its relative form although the reply shows it as absolute.
    const json stored = json::parse(ReadFileText(folder / "riff-library-index.json"));
    EXPECT_EQ(stored["path"], PathToUtf8(folder)) << "the stored path names the new folder";
    EXPECT_EQ(stored["riffs"][0]["takes"][0]["filePath"], "takes/riff-9/t.wav");

    // Both levels are new, so the missing parent has to be made too, and a folder without an index
    // gives an empty list.
    const fs::path fresh = rig.sandbox.temp / "new" / "deeper";
    rig.Send({{"type", "setRiffLibraryPath"}, {"path", PathToUtf8(fresh)}});
    EXPECT_TRUE(fs::is_directory(fresh));
    EXPECT_EQ(rig.Last("riffLibraryState")["library"], json({{"path", PathToUtf8(fresh)}, {"riffs", json::array()}}));
}

TEST(RiffLibraryTest, SetRiffLibraryPathErrors) {
    RiffRig rig;
    const fs::path before = rig.Root();
    for (const json& message : {json{{"type", "setRiffLibraryPath"}}, json{{"type", "setRiffLibraryPath"}, {"path", ""}}}) {
        rig.Send(message);
        EXPECT_EQ(rig.Replies(), std::vector<json>{RiffError("Path is required")});
    }
    EXPECT_EQ(rig.Root(), before);

    // A regular file cannot hold a subfolder, so making the library folder fails here whatever the
    // permissions are.
    WriteFileText(rig.sandbox.temp / "a-file", "x");
    rig.Send({{"type", "setRiffLibraryPath"}, {"path", PathToUtf8(rig.sandbox.temp / "a-file" / "sub")}});
    ASSERT_EQ(rig.ReplyTypes(), std::vector<std::string>{"error"});
    EXPECT_EQ(rig.Replies()[0]["message"], "Riff Library");
    EXPECT_FALSE(rig.Replies()[0].value("detail", "").empty());
    EXPECT_EQ(rig.Root(), before) << "a folder that cannot be made changes no setting";

    rig.Send({{"type", "setRiffLibraryPath"}, {"path", 3}});
    ASSERT_EQ(rig.Replies().size(), 1u) << "a member of the wrong type ends the message with one error";
    EXPECT_TRUE(IsFailureOf(rig.Replies()[0], "setRiffLibraryPath")) << rig.Replies()[0];
    EXPECT_EQ(rig.Root(), before);
}

// A relative library path is taken under the user-data root, whichever message sets it and after a
// restart too; nothing is made in the folder the program was started from.
TEST(RiffLibraryTest, ARelativeLibraryPathLandsUnderTheUserDataRoot) {
    RiffRig rig;
    const fs::path startFolder = rig.sandbox.temp / "started-here";
    fs::create_directories(startFolder);
    // The folder is empty and becomes the current one. A relative path resolved against the
    // current folder would leave something in it, which the last check of the test looks for.
    ScopedCurrentFolder current(startFolder);

    rig.Send({{"type", "setRiffLibraryPath"}, {"path", "riffs-here"}});
    ASSERT_EQ(rig.ReplyTypes(), std::vector<std::string>{"riffLibraryState"});
    EXPECT_EQ(rig.Last("riffLibraryState")["library"]["path"], PathToUtf8(GetUserDataRoot() / "riffs-here"));
    EXPECT_TRUE(fs::exists(GetUserDataRoot() / "riffs-here" / "riff-library-index.json"));

    rig.Send({{"type", "setSetting"}, {"key", "riffLibrary.path"}, {"value", "riffs-too/inner"}});
    EXPECT_EQ(rig.Library()["path"], PathToUtf8(GetUserDataRoot() / "riffs-too" / "inner"));
    EXPECT_TRUE(fs::is_directory(GetUserDataRoot() / "riffs-too" / "inner"));

    // A second controller has nothing in memory from the first, so the root it reports has to come
    // from the saved settings.
    PluginController restarted(rig.sandbox.host);
    restarted.Initialize();
    EXPECT_EQ(restarted.GetRiffLibraryRoot(), GetUserDataRoot() / "riffs-too" / "inner");
    EXPECT_TRUE(fs::is_empty(startFolder));
}

// Library A (the current one) lists rA, library B lists rB. Whatever changes the folder, and
// whatever edit follows, B's index keeps rB as it was and never gets A's riffs.
TEST(RiffLibraryTest, ChangingTheFolderNeverWritesOneLibrarysIndexOverAnother) {
    // SetSetting really moves the library to B. FailedSetRiffLibraryPath asks for B but cannot
    // save the setting, so A stays current. With four edits this makes eight runs, each with a
    // fresh rig.
    enum class Change { SetSetting, FailedSetRiffLibraryPath };
    const json edits[] = {
        {{"type", "setRiffFavorite"}, {"riffId", "rA"}, {"favorite", true}},
        {{"type", "markRiffUsed"}, {"riffId", "rA"}, {"used", true}, {"songTitle", "Song"}},
        {{"type", "deleteRiff"}, {"riffId", "rA"}},
        {{"type", "saveRiffTake"}, {"title", "New one"}},
    };
    for (const Change change : {Change::SetSetting, Change::FailedSetRiffLibraryPath}) {
        for (const json& edit : edits) {
            SCOPED_TRACE((change == Change::SetSetting ? "setSetting, then " : "failed setRiffLibraryPath, then ") +
                         edit["type"].get<std::string>());
            RiffRig rig;
            const fs::path a = rig.Root();
            const fs::path b = rig.sandbox.temp / "library-b";
            WriteFileText(a / "riff-library-index.json", StoredLibrary("rA", "take-a", "takes/rA/a.wav").dump());
            WriteFileText(b / "riff-library-index.json", StoredLibrary("rB", "take-b", "takes/rB/b.wav").dump());
            rig.Library(); // the page opens the riff library: A is read into memory
            const json storedB = json::parse(ReadFileText(b / "riff-library-index.json"));
            // saveRiffTake needs a take to save. The import supplies one of 480 samples, 10 ms at
            // 48000 Hz, and comes before the folder changes, so the take has to survive the
            // change.
            if (edit["type"] == "saveRiffTake")
                rig.Send({{"type", "importRiffWav"}, {"data", FloatWavBase64({std::vector<float>(480, 0.25f)}, 48000)}});

            if (change == Change::SetSetting) {
                rig.Send({{"type", "setSetting"}, {"key", "riffLibrary.path"}, {"value", PathToUtf8(b)}});
            } else {
                // A folder standing at the name of the settings' temporary file makes the save
                // fail, which leads to the error reply. It is removed right after, so that later
                // saves are not blocked.
                fs::create_directories(fs::path(GetAppSettingsPath().string() + ".tmp"));
                rig.Send({{"type", "setRiffLibraryPath"}, {"path", PathToUtf8(b)}});
                ASSERT_EQ(rig.ReplyTypes(), std::vector<std::string>{"error"});
                fs::remove_all(fs::path(GetAppSettingsPath().string() + ".tmp"));
                EXPECT_EQ(rig.Root(), a) << "a setting that could not be saved does not move the library";
            }
            // After setSetting, the edits that name rA meet a library without it, although rA was
            // in the list loaded just before. They must find nothing to change there.
            rig.Send(edit);

            const json nowB = json::parse(ReadFileText(b / "riff-library-index.json"));
            ASSERT_TRUE(nowB["riffs"].is_array());
            std::vector<std::string> idsB;
            for (const json& riff : nowB["riffs"])
                idsB.push_back(riff["id"]);
            EXPECT_EQ(std::count(idsB.begin(), idsB.end(), "rA"), 0) << nowB.dump();
            ASSERT_FALSE(nowB["riffs"].empty()) << nowB.dump();
            // The position matters too: a riff added by saveRiffTake has to come after rB. The
            // record stays equal across a save because its take path is written back in relative
            // form.
            EXPECT_EQ(nowB["riffs"][0], storedB["riffs"][0]) << "rB's record, title and takes, is kept";
            // The whole index can be compared only in this case. After setSetting B is the current
            // library, and an edit may add a riff to it or replace its stored path.
            if (change == Change::FailedSetRiffLibraryPath) {
                EXPECT_EQ(nowB, storedB) << "the library that was never taken is never written";
            }
            // The library shown is the one the edit went to, read from where the settings point.
            EXPECT_EQ(rig.Library()["path"], PathToUtf8(rig.Root()));
        }
    }
}

// "riffs" that is not an array holds something the program cannot read: kept aside, not
// replaced by an empty list.
TEST(RiffLibraryTest, AnIndexWhoseRiffsIsNotAnArrayIsSetAside) {
    RiffRig rig;
    // This is valid JSON of the wrong shape: parsing succeeds, so the load has to look at the type
    // of "riffs" to notice it.
    const std::string stored = R"({"path": "/old", "riffs": {"rA": {"title": "kept"}}})";
    WriteFileText(rig.IndexFile(), stored);
    EXPECT_EQ(rig.Library()["riffs"], json::array());
    EXPECT_EQ(ReadFileText(fs::path(rig.IndexFile().string() + ".corrupt")), stored);
    // Saving a riff writes a new index in place of the unusable one, so the copy set aside is then
    // the only one left and must still hold the first text.
    rig.Send({{"type", "importRiffWav"}, {"data", FloatWavBase64({std::vector<float>(480, 0.25f)}, 48000)}});
    rig.Send({{"type", "saveRiffTake"}, {"title", "Fresh"}});
    EXPECT_EQ(rig.StoredIndex()["riffs"].size(), 1u);
    EXPECT_EQ(ReadFileText(fs::path(rig.IndexFile().string() + ".corrupt")), stored);
}

} // namespace
} // namespace guitarfx::testing
