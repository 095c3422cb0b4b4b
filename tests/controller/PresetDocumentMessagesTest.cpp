/*
 * Covers the small documents the page keeps through the controller: preset folders, favorites,
 * ratings, set lists, the theme and the blend library. Requests go in as JSON text through
 * HandleMessage, and each test compares the posted reply with what stands in the file on disk.
 * Getters answer with one message; a successful document or theme setter is silent, while a blend
 * change publishes a new "state". Because of that silence, replies are cleared before each step
 * that is to be judged by them.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/PluginController.h"
#include "storage/AppPaths.h"
#include "storage/BlendLibrary.h"
#include "tests/controller/ControllerTestSupport.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A file that is missing or not valid JSON makes parse throw, which fails the test, so callers
// need no check of their own.
json ReadJsonFile(const fs::path& file) {
    std::ifstream stream(file);
    return json::parse(stream);
}

// Gives each test a new sandbox and a controller on its host. Initialize is not called, so the
// documents have to work on folders that may not exist yet.
class PresetDocumentMessages : public ::testing::Test {
protected:
    void Send(const json& message) { controller.HandleMessage(message.dump()); }
    // The one reply a request gives, with its "type".
    json Ask(const json& message) {
        // Earlier posts are dropped first, so the count covers this message alone. The check is an
        // EXPECT because a fatal assertion cannot be used in a function that returns a value; an
        // empty json is returned instead, and the caller's comparison then fails too.
        sandbox.host.ClearPostedTexts();
        Send(message);
        const std::vector<json> replies = sandbox.host.Messages();
        EXPECT_EQ(replies.size(), 1u) << message.dump();
        return replies.empty() ? json() : replies.front();
    }
    void SetArchiveLoading(bool enabled) {
        Send({{"type", "setSetting"}, {"key", "factoryPresets.archiveLoadingEnabled"}, {"value", enabled}});
    }

    // Must stay declared before the controller, which is built on its host: members are
    // constructed in this order and destroyed in reverse, so the host outlives the controller.
    ControllerSandbox sandbox;
    PluginController controller{sandbox.host};
};

TEST_F(PresetDocumentMessages, GettersAnswerDefaultsAndSettersStoreExactlyTheDocument) {
    // One row per document, all sent through the same steps. The expected values are written
    // without "type", because the file must not contain it.
    struct Case {
        const char* get;
        const char* set;
        json defaults; // the reply without its type, before anything is stored
        json stored;   // what a setter sends, beside its type and an unrelated member
        fs::path file;
    };
    const fs::path presets = GetUserDataRoot() / "presets";
    const fs::path ui = GetUserDataRoot() / "settings" / "ui";
    // In these brace lists a list of pairs that each start with a string becomes an object, and
    // other lists become arrays. So {"a", "b"} is an array of two ids, while {{"a", 5}} is an
    // object with the member "a".
    const Case cases[] = {
        {"getPresetFolders", "setPresetFolders", {{"folders", json::array()}, {"activeFolderId", "__all__"}},
         {{"folders", {{{"id", "f1"}, {"name", "Gig"}}}}, {"activeFolderId", "f1"}}, presets / "preset-folders.json"},
        {"getPresetFavorites", "setPresetFavorites", {{"favorites", json::array()}}, {{"favorites", {"a", "b"}}},
         ui / "preset-favorites.json"},
        {"getPresetRatings", "setPresetRatings", {{"ratings", json::object()}}, {{"ratings", {{"a", 5}}}},
         presets / "preset-ratings.json"},
        {"getSetlists", "setSetlists", {{"setlists", json::array()}, {"activeSetlistId", ""}},
         {{"setlists", {{{"id", "s1"}}}}, {"activeSetlistId", "s1"}}, ui / "setlists.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.get);
        json reply = Ask({{"type", c.get}});
        reply.erase("type");
        EXPECT_EQ(reply, c.defaults);
        // Asking for a document that was not stored yet must not create its file.
        EXPECT_FALSE(fs::exists(c.file));

        // The message is the stored document plus two members, "type" and "unrelated". The file is
        // then compared with the document alone, so either of them slipping through would show.
        json message = c.stored;
        message["type"] = c.set;
        message["unrelated"] = true;
        sandbox.host.ClearPostedTexts();
        // Send and not Ask, since Ask demands exactly one reply and a successful set gives none.
        Send(message);
        EXPECT_TRUE(sandbox.host.PostedTexts().empty());
        EXPECT_EQ(ReadJsonFile(c.file), c.stored);
        reply = Ask({{"type", c.get}});
        reply.erase("type");
        EXPECT_EQ(reply, c.stored);

        // A setter without members stores the defaults.
        Send({{"type", c.set}});
        // The stored values from the step before are replaced, not merged: for ratings, {"a": 5}
        // gives way to an empty object.
        EXPECT_EQ(ReadJsonFile(c.file), c.defaults);
    }
    EXPECT_EQ(Ask({{"type", "getPresetFolders"}})["type"], "presetFolders");
    EXPECT_EQ(Ask({{"type", "getPresetFavorites"}})["type"], "presetFavorites");
    EXPECT_EQ(Ask({{"type", "getPresetRatings"}})["type"], "presetRatings");
    EXPECT_EQ(Ask({{"type", "getSetlists"}})["type"], "setlists");
}

TEST_F(PresetDocumentMessages, FactoryArchiveFoldersAreHiddenOnlyWhileArchivesAreOff) {
    // Three kinds of entry: a folder of an archive, the user's own folder, and a number that is no
    // folder at all. With archives off just "mine" remains, and the active id, which points into
    // an archive, falls back to "__all__".
    const json stored = {{"folders", {{{"id", "factory-archive::pack"}}, {{"id", "mine"}}, 5}},
                         {"activeFolderId", "factory-archive-folder::pack/a"}};
    Send({{"type", "setPresetFolders"}, {"folders", stored["folders"]}, {"activeFolderId", stored["activeFolderId"]}});

    SetArchiveLoading(false);
    EXPECT_EQ(Ask({{"type", "getPresetFolders"}}),
              (json{{"type", "presetFolders"}, {"folders", {{{"id", "mine"}}}}, {"activeFolderId", "__all__"}}));
    // The filter does not change what is stored.
    EXPECT_EQ(ReadJsonFile(GetUserDataRoot() / "presets" / "preset-folders.json"), stored);

    SetArchiveLoading(true);
    // Everything is back once archives are on, including the 5, so the setter stored the list
    // without sorting out odd entries.
    json reply = Ask({{"type", "getPresetFolders"}});
    reply.erase("type");
    EXPECT_EQ(reply, stored);
}

TEST_F(PresetDocumentMessages, ACorruptDocumentReadsAsDefaultsAndTheNextSetReplacesIt) {
    const fs::path file = GetUserDataRoot() / "settings" / "ui" / "setlists.json";
    // No Initialize has made this folder, and the stream below would fail silently without it.
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{ not json";
    EXPECT_EQ(Ask({{"type", "getSetlists"}}),
              (json{{"type", "setlists"}, {"setlists", json::array()}, {"activeSetlistId", ""}}));
    // The missing "activeSetlistId" is filled with its default in the file, so a set on top of a
    // corrupt document leaves a complete one.
    Send({{"type", "setSetlists"}, {"setlists", {1}}});
    EXPECT_EQ(ReadJsonFile(file), (json{{"setlists", {1}}, {"activeSetlistId", ""}}));
}

TEST_F(PresetDocumentMessages, AFailedWriteIsAnErrorReplyAndKeepsWhatStandsThere) {
    // A folder in the document's place cannot be replaced by the written file.
    const fs::path file = GetUserDataRoot() / "presets" / "preset-ratings.json";
    // Creating "child" also creates a folder with the document's own name. The child matters: an
    // empty folder could be removed to make room, one with content is not removed by a plain
    // delete.
    fs::create_directories(file / "child");
    // The detail is the bare file name, not the full path.
    EXPECT_EQ(Ask({{"type", "setPresetRatings"}, {"ratings", {{"a", 1}}}}),
              (json{{"type", "error"}, {"message", "Failed to save preset document"}, {"detail", "preset-ratings.json"}}));
    EXPECT_TRUE(fs::is_directory(file / "child"));
}

TEST_F(PresetDocumentMessages, ThemeIsAnApplicationSetting) {
    EXPECT_EQ(Ask({{"type", "getTheme"}}), (json{{"type", "theme"}, {"theme", "dark"}}));
    // The order of the rows counts: the second starts with "light" stored, so ending at "dark"
    // shows that a message without a theme writes the default instead of leaving the old value.
    const std::pair<json, const char*> cases[] = {
        {json{{"type", "setTheme"}, {"theme", "light"}}, "light"},
        {json{{"type", "setTheme"}}, "dark"},
    };
    for (const auto& [message, expected] : cases) {
        SCOPED_TRACE(expected);
        sandbox.host.ClearPostedTexts();
        Send(message);
        EXPECT_TRUE(sandbox.host.PostedTexts().empty());
        // The theme goes to the general application settings and has no document of its own,
        // unlike the lists above.
        EXPECT_EQ(ReadJsonFile(GetAppSettingsPath())["theme"], expected);
        EXPECT_EQ(Ask({{"type", "getTheme"}}), (json{{"type", "theme"}, {"theme", expected}}));
    }
    // A theme that is not a text is not served.
    Send({{"type", "setSetting"}, {"key", "theme"}, {"value", 5}});
    // The general "setSetting" does not check the value's type for this key, so the getter has to
    // fall back to the default itself.
    EXPECT_EQ(Ask({{"type", "getTheme"}})["theme"], "dark");
}

// Reports the page as ready before each test and drops what that posts, so that the "state"
// messages counted in a test come from its own requests.
class BlendMessages : public PresetDocumentMessages {
protected:
    void SetUp() override {
        Send({{"type", "uiReady"}});
        sandbox.host.ClearPostedTexts();
    }
    fs::path LibraryFile() const { return GetBlendLibraryPath(GetUserDataRoot()); }
};

TEST_F(BlendMessages, ASavedBlendIsStoredAndPublishedAtOnce) {
    const json blend = {{"id", "b1"}, {"name", "Crunch"}, {"category", "amp"}, {"models", {"m1", "m2"}}};
    Send({{"type", "saveBlendDefinition"}, {"blend", blend}});
    // No timer tick is run between the request and this check: the new state has to be posted
    // while the message is being handled.
    const std::vector<json> states = sandbox.host.MessagesOfType("state");
    ASSERT_EQ(states.size(), 1u);
    // The array is spelled out because a plain {blend} can be taken as a copy of the object
    // instead of a list with one entry.
    EXPECT_EQ(states[0]["blendLibrary"], json::array({blend}));
    EXPECT_EQ(ReadJsonFile(LibraryFile()), json::array({blend}));

    sandbox.host.ClearPostedTexts();
    Send({{"type", "deleteBlendDefinition"}, {"blendId", "b1"}});
    ASSERT_EQ(sandbox.host.MessagesOfType("state").size(), 1u);
    EXPECT_EQ(sandbox.host.MessagesOfType("state")[0]["blendLibrary"], json::array());
    // Deleting the last blend leaves a file with an empty array; the file itself is not removed.
    EXPECT_EQ(ReadJsonFile(LibraryFile()), json::array());
}

TEST_F(BlendMessages, RefusalsSendTheErrorAndChangeNothing) {
    // One accepted blend first, so that the library file exists and the comparison after each
    // refusal has content that could be lost. It carries no category, which is allowed.
    Send({{"type", "saveBlendDefinition"}, {"blend", {{"id", "kept"}}}});
    sandbox.host.ClearPostedTexts();
    const json fileBefore = ReadJsonFile(LibraryFile());
    struct Case {
        json message;
        const char* expectedMessage;
        const char* expectedDetail;
    };
    // The payload is checked before the id: a "blend" that is a text is a missing payload, but no
    // "blend" at all counts as a missing id. Categories are compared with their case, so "Amp" is
    // refused although "amp" was accepted in the test above.
    const Case cases[] = {
        {{{"type", "saveBlendDefinition"}, {"blend", "x"}}, "Blend save failed", "Missing blend payload"},
        {{{"type", "saveBlendDefinition"}}, "Blend save failed", "Missing blend id"},
        {{{"type", "saveBlendDefinition"}, {"blend", {{"id", ""}}}}, "Blend save failed", "Missing blend id"},
        {{{"type", "saveBlendDefinition"}, {"blend", {{"id", "c"}, {"category", "Amp"}}}}, "Blend save failed",
         "Invalid category"},
        {{{"type", "deleteBlendDefinition"}}, "Blend delete failed", "Missing blend id"},
        {{{"type", "deleteBlendDefinition"}, {"blendId", "nope"}}, "Blend delete failed", "Blend not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.dump());
        // Ask also requires that the error is the single message posted, so a refusal must not
        // publish a "state".
        const json reply = Ask(c.message);
        EXPECT_EQ(reply, (json{{"type", "error"}, {"message", c.expectedMessage}, {"detail", c.expectedDetail}}));
        EXPECT_EQ(ReadJsonFile(LibraryFile()), fileBefore);
    }
    // An empty category is accepted.
    sandbox.host.ClearPostedTexts();
    Send({{"type", "saveBlendDefinition"}, {"blend", {{"id", "c"}, {"category", ""}}}});
    EXPECT_EQ(sandbox.host.MessagesOfType("state").size(), 1u);
    EXPECT_TRUE(sandbox.host.MessagesOfType("error").empty());
}

} // namespace
} // namespace guitarfx::testing
