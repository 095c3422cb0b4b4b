#include <string>

#include <gtest/gtest.h>

#include "controller/PluginController.h"
#include "storage/EffectLayoutLibrary.h"
#include "storage/SessionLog.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/FileText.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;

class LayoutMessages : public ::testing::Test {
protected:
    // The library goes only to a page that has reported ready.
    void SetUp() override {
        Send({{"type", "uiReady"}});
        sandbox.host.ClearPostedTexts();
    }
    void Send(const json& message) { controller.HandleMessage(message.dump()); }
    std::filesystem::path FactoryLayouts() { return sandbox.host.GetResourceRoot() / "ui" / "assets" / "layouts"; }
    std::string SessionLog() const { return ReadFileText(GetSessionLogPath(GetUserDataRoot())); }

    ControllerSandbox sandbox;
    PluginController controller{sandbox.host};
};

TEST_F(LayoutMessages, UiReadyRereadsTheLibraryAndSendsItAtOnce) {
    Send({{"type", "uiReady"}});
    const auto first = sandbox.host.MessagesOfType("layoutLibraryLoaded");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["layoutLibrary"], json::parse(R"({"byEffectType": {}, "defaults": {}, "images": []})"));

    // What changed on disk since shows in the next "uiReady" (a page reload).
    ASSERT_TRUE(controller.WriteLayoutFile("user-1", {{"effectType", "amp"}, {"layoutId", "user-1"}}));
    ASSERT_TRUE(SaveEffectLayoutIndex(GetUserDataRoot(),
                                      {{"associations", {{"amp", {{"defaultLayoutId", "user-1"}, {"layoutIds", {"user-1"}}}}}},
                                       {"version", 1}}));
    WriteFileText(FactoryLayouts() / "Clean" / "layout.json", R"({"layout": {"effectType": "amp"}})");
    sandbox.host.ClearPostedTexts();
    Send({{"type", "uiReady"}});
    const auto second = sandbox.host.MessagesOfType("layoutLibraryLoaded");
    ASSERT_EQ(second.size(), 1u);
    const json& library = second[0]["layoutLibrary"];
    ASSERT_EQ(library["byEffectType"]["amp"].size(), 2u);
    EXPECT_EQ(library["byEffectType"]["amp"][0]["layoutId"], "factory::Clean");
    EXPECT_EQ(library["byEffectType"]["amp"][1]["layout"], json({{"effectType", "amp"}, {"layoutId", "user-1"}}));
    EXPECT_EQ(library["defaults"], json({{"amp", "user-1"}}));
}

TEST_F(LayoutMessages, LayoutFilesAreLoggedAndAFailedWriteKeepsTheOldFile) {
    const json layout = {{"layoutId", "a"}, {"rows", {1, 2}}};
    ASSERT_TRUE(controller.WriteLayoutFile("a", layout));
    const std::filesystem::path file = GetLayoutFilePath(GetUserDataRoot(), "a");
    EXPECT_EQ(json::parse(ReadFileText(file)), layout);
    EXPECT_NE(SessionLog().find("Layout file saved: " + file.generic_string()), std::string::npos);

    // Text that is not UTF-8 cannot be stored: the earlier layout stays as it was.
    EXPECT_FALSE(controller.WriteLayoutFile("a", {{"layoutId", "a"}, {"name", "\xff"}}));
    EXPECT_EQ(json::parse(ReadFileText(file)), layout);
    EXPECT_NE(SessionLog().find("Failed to write layout file: " + file.generic_string()), std::string::npos);
}

TEST_F(LayoutMessages, BrokenLayoutFilesAreLoggedAndLeftOut) {
    ASSERT_TRUE(SaveEffectLayoutIndex(GetUserDataRoot(), {{"associations", {{"amp", {{"layoutIds", {"bad"}}}}}}}));
    WriteFileText(GetLayoutFilePath(GetUserDataRoot(), "bad"), "{ broken");
    Send({{"type", "uiReady"}});
    const auto sent = sandbox.host.MessagesOfType("layoutLibraryLoaded");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["layoutLibrary"]["byEffectType"], json::object());
    EXPECT_NE(SessionLog().find("Failed to parse layout file " + GetLayoutFilePath(GetUserDataRoot(), "bad").generic_string()),
              std::string::npos);
}

json StoredIndex() { return LoadEffectLayoutIndex(GetUserDataRoot())["associations"]; }

TEST_F(LayoutMessages, SaveWithoutAnIdStoresANewLayoutAndMakesItTheDefault) {
    Send({{"type", "saveEffectLayout"}, {"effectType", "amp"}, {"blendId", "b1"}, {"layout", {{"rows", 3}}}});
    EXPECT_EQ(sandbox.host.MessageTypes(), (std::vector<std::string>{"layoutSaved", "layoutLibraryLoaded"}));
    const json saved = sandbox.host.MessagesOfType("layoutSaved").at(0);
    const std::string id = saved["layoutId"];
    EXPECT_EQ(id.size(), 36u) << "a fresh UUID";
    EXPECT_EQ(saved, json({{"type", "layoutSaved"}, {"effectType", "amp"}, {"blendId", "b1"}, {"lookupKey", "amp::b1"},
                           {"layoutId", id}, {"layout", {{"rows", 3}, {"layoutId", id}}}}));
    EXPECT_EQ(json::parse(ReadFileText(GetLayoutFilePath(GetUserDataRoot(), id))), saved["layout"]);
    EXPECT_EQ(StoredIndex(), json({{"amp::b1", {{"defaultLayoutId", id}, {"layoutIds", {id}}}}}));
    const json library = sandbox.host.MessagesOfType("layoutLibraryLoaded").at(0)["layoutLibrary"];
    EXPECT_EQ(library["defaults"], json({{"amp::b1", id}}));
    EXPECT_NE(SessionLog().find("Effect layout saved: amp::b1 -> " + id), std::string::npos);
}

TEST_F(LayoutMessages, SavesAndDeletesMoveTheIndexAndTheDefault) {
    for (const char* id : {"A", "B", "C", "B"})
        Send({{"type", "saveEffectLayout"}, {"effectType", "amp"}, {"layoutId", id}, {"layout", json::object()}});
    EXPECT_EQ(StoredIndex()["amp"], json({{"defaultLayoutId", "B"}, {"layoutIds", {"A", "B", "C"}}}));

    sandbox.host.ClearPostedTexts();
    Send({{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", "B"}});
    EXPECT_EQ(StoredIndex()["amp"], json({{"defaultLayoutId", "A"}, {"layoutIds", {"A", "C"}}}));
    EXPECT_FALSE(std::filesystem::exists(GetLayoutDirectory(GetUserDataRoot(), "B")));
    EXPECT_EQ(sandbox.host.MessageTypes(), std::vector<std::string>{"layoutLibraryLoaded"});
    const json library = sandbox.host.MessagesOfType("layoutLibraryLoaded").at(0)["layoutLibrary"];
    EXPECT_EQ(library["byEffectType"]["amp"].size(), 2u);
    EXPECT_EQ(library["byEffectType"]["amp"][0]["isDefault"], true);

    // An id without a folder still leaves the index; the last layout takes its key along.
    Send({{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", "A"}});
    std::filesystem::remove_all(GetLayoutDirectory(GetUserDataRoot(), "C"));
    Send({{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", "C"}});
    EXPECT_EQ(StoredIndex(), json::object());
}

TEST_F(LayoutMessages, MissingMembersAndFailedWritesAreErrorReplies) {
    struct Case {
        json message;
        const char* error;
        const char* detail;
    };
    const Case cases[] = {
        {{{"type", "saveEffectLayout"}, {"layout", json::object()}}, "Save layout failed", "Missing effect type or layout data"},
        {{{"type", "saveEffectLayout"}, {"effectType", "amp"}, {"layout", "text"}}, "Save layout failed",
         "Missing effect type or layout data"},
        {{{"type", "deleteLayout"}, {"layoutId", "A"}}, "Delete layout failed", "Missing effect type"},
        {{{"type", "deleteLayout"}, {"effectType", "amp"}}, "Delete layout failed", "Missing layoutId"},
        // A file standing where the layout's folder belongs: nothing is stored, and the page hears so.
        {{{"type", "saveEffectLayout"}, {"effectType", "amp"}, {"layoutId", "blocked"}, {"layout", json::object()}},
         "Save layout failed", "Could not write the layout file"},
    };
    WriteFileText(GetLayoutDirectory(GetUserDataRoot(), "blocked"), "in the way");
    for (const Case& c : cases) {
        sandbox.host.ClearPostedTexts();
        Send(c.message);
        EXPECT_EQ(sandbox.host.Messages(), std::vector<json>{json({{"type", "error"}, {"message", c.error}, {"detail", c.detail}})})
            << c.message;
    }
    EXPECT_FALSE(std::filesystem::exists(GetEffectLayoutIndexPath(GetUserDataRoot())));
}

TEST_F(LayoutMessages, NewLayoutsCopyTheImagesTheyUse) {
    const std::filesystem::path content = GetUserDataRoot() / "layouts" / "content";
    WriteFileText(content / "old" / "images" / "knob.png", "knob");
    WriteFileText(content / "images" / "shared.png", "shared");
    Send({{"type", "saveEffectLayout"}, {"effectType", "amp"}, {"layoutId", "new"}, {"isNewLayout", true},
          {"referencedImageIds", {"knob", "shared", 7}}, {"layout", json::object()}});
    const std::filesystem::path images = content / "new" / "images";
    EXPECT_EQ(ReadFileText(images / "knob.png"), "knob");
    EXPECT_FALSE(std::filesystem::exists(images / "shared.png"));

    // Deleting the id "images" would name the shared folder: it stays.
    Send({{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", "images"}});
    EXPECT_EQ(ReadFileText(content / "images" / "shared.png"), "shared");
}

} // namespace
} // namespace guitarfx::testing
