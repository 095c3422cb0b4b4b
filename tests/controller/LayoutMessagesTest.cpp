/*
 * Drives the plugin controller with the JSON messages a page would send and checks three results:
 * the replies the host records, the files and index under the user data root, and the session log.
 * One fixture holds a sandbox and a controller that has already been told the page is ready; a
 * derived fixture adds scripted file dialogs for the image requests. A test usually prepares
 * files, sends a message, then compares the posted messages and the disk. Posted messages pile up
 * until they are cleared, so a test clears them before an exchange it wants to see alone. Dialog
 * results also need the message thread pumped before their replies can be read.
 */
#include <string>

#include <gtest/gtest.h>

#include "controller/PluginController.h"
#include "library/EffectLayoutLibrary.h"
#include "library/LayoutImages.h"
#include "storage/SessionLog.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/FileText.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;

class LayoutMessages : public ::testing::Test {
protected:
    // The library goes only to a page that has reported ready.
    void SetUp() override {
        // This reply would otherwise be counted with those of the test itself, hence the clearing
        // that follows.
        Send({{"type", "uiReady"}});
        sandbox.host.ClearPostedTexts();
    }
    // The message goes through text, as a page's would. dump() throws on a string that is not
    // UTF-8, so the failed-write test calls WriteLayoutFile directly instead of sending a message.
    void Send(const json& message) { controller.HandleMessage(message.dump()); }
    std::filesystem::path FactoryLayouts() { return sandbox.host.GetResourceRoot() / "ui" / "assets" / "layouts"; }
    // Reads the whole log each time. Entries of earlier steps in the same test are still in it, so
    // a search needs text that only the step under test can have written.
    std::string SessionLog() const { return ReadFileText(GetSessionLogPath(GetUserDataRoot())); }

    // Must stay declared before the controller: members are built in this order and destroyed in
    // reverse, so the host exists for as long as the controller refers to it.
    ControllerSandbox sandbox;
    PluginController controller{sandbox.host};
};

TEST_F(LayoutMessages, UiReadyRereadsTheLibraryAndSendsItAtOnce) {
    Send({{"type", "uiReady"}});
    // Read without pumping the message thread, which is what "at once" means here: the library is
    // posted while the message is being handled.
    const auto first = sandbox.host.MessagesOfType("layoutLibraryLoaded");
    ASSERT_EQ(first.size(), 1u);
    // With nothing stored, the three members are still present and empty, so a page can read them
    // without checking.
    EXPECT_EQ(first[0]["layoutLibrary"], json::parse(R"({"byEffectType": {}, "defaults": {}, "images": []})"));

    // What changed on disk since shows in the next "uiReady" (a page reload).
    ASSERT_TRUE(controller.WriteLayoutFile("user-1", {{"effectType", "amp"}, {"layoutId", "user-1"}}));
    // The index is what ties user-1 to "amp" and makes it the default; the layout file alone
    // carries no default.
    ASSERT_TRUE(SaveEffectLayoutIndex(GetUserDataRoot(),
                                      {{"associations", {{"amp", {{"defaultLayoutId", "user-1"}, {"layoutIds", {"user-1"}}}}}},
                                       {"version", 1}}));
    // The index does not mention this layout. Its place under "amp" comes from the effectType in
    // the file, and its id from the folder name: "Clean" becomes "factory::Clean".
    WriteFileText(FactoryLayouts() / "Clean" / "layout.json", R"({"layout": {"effectType": "amp"}})");
    sandbox.host.ClearPostedTexts();
    Send({{"type", "uiReady"}});
    const auto second = sandbox.host.MessagesOfType("layoutLibraryLoaded");
    ASSERT_EQ(second.size(), 1u);
    const json& library = second[0]["layoutLibrary"];
    // Factory layouts come before the user's own, so index 0 is "factory::Clean" and index 1 is
    // "user-1", although the latter is the default.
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
    // Paths are logged with forward slashes on every platform, so expectations build theirs with
    // generic_string() too.
    EXPECT_NE(SessionLog().find("Layout file saved: " + file.generic_string()), std::string::npos);

    // Text that is not UTF-8 cannot be stored: the earlier layout stays as it was.
    EXPECT_FALSE(controller.WriteLayoutFile("a", {{"layoutId", "a"}, {"name", "\xff"}}));
    EXPECT_EQ(json::parse(ReadFileText(file)), layout);
    EXPECT_NE(SessionLog().find("Failed to write layout file: " + file.generic_string()), std::string::npos);
}

TEST_F(LayoutMessages, BrokenLayoutFilesAreLoggedAndLeftOut) {
    // The index lists "bad" with no default and no version; the file behind it is then filled with
    // text that does not parse.
    ASSERT_TRUE(SaveEffectLayoutIndex(GetUserDataRoot(), {{"associations", {{"amp", {{"layoutIds", {"bad"}}}}}}}));
    WriteFileText(GetLayoutFilePath(GetUserDataRoot(), "bad"), "{ broken");
    Send({{"type", "uiReady"}});
    const auto sent = sandbox.host.MessagesOfType("layoutLibraryLoaded");
    ASSERT_EQ(sent.size(), 1u);
    // "amp" is gone altogether: an effect type whose layouts all fail to load gets no key, not an
    // empty array.
    EXPECT_EQ(sent[0]["layoutLibrary"]["byEffectType"], json::object());
    EXPECT_NE(SessionLog().find("Failed to parse layout file " + GetLayoutFilePath(GetUserDataRoot(), "bad").generic_string()),
              std::string::npos);
}

// Loads the index afresh on each call, so the tests compare what was stored. The result maps a
// lookup key such as "amp" or "amp::b1" to its default id and its list of ids.
json StoredIndex() { return LoadEffectLayoutIndex(GetUserDataRoot())["associations"]; }

TEST_F(LayoutMessages, SaveWithoutAnIdStoresANewLayoutAndMakesItTheDefault) {
    Send({{"type", "saveEffectLayout"}, {"effectType", "amp"}, {"blendId", "b1"}, {"layout", {{"rows", 3}}}});
    // The order matters as well as the content: the reply to the save comes first, then the
    // library that already includes the new layout.
    EXPECT_EQ(sandbox.host.MessageTypes(), (std::vector<std::string>{"layoutSaved", "layoutLibraryLoaded"}));
    const json saved = sandbox.host.MessagesOfType("layoutSaved").at(0);
    const std::string id = saved["layoutId"];
    // 32 hexadecimal digits and 4 hyphens make 36 characters.
    EXPECT_EQ(id.size(), 36u) << "a fresh UUID";
    // The lookup key joins effect type and blend id, "amp" and "b1" giving "amp::b1"; a save
    // without a blend id is filed under plain "amp". The new id is also written into the layout
    // itself, beside the "rows" that was sent.
    EXPECT_EQ(saved, json({{"type", "layoutSaved"}, {"effectType", "amp"}, {"blendId", "b1"}, {"lookupKey", "amp::b1"},
                           {"layoutId", id}, {"layout", {{"rows", 3}, {"layoutId", id}}}}));
    EXPECT_EQ(json::parse(ReadFileText(GetLayoutFilePath(GetUserDataRoot(), id))), saved["layout"]);
    EXPECT_EQ(StoredIndex(), json({{"amp::b1", {{"defaultLayoutId", id}, {"layoutIds", {id}}}}}));
    const json library = sandbox.host.MessagesOfType("layoutLibraryLoaded").at(0)["layoutLibrary"];
    EXPECT_EQ(library["defaults"], json({{"amp::b1", id}}));
    EXPECT_NE(SessionLog().find("Effect layout saved: amp::b1 -> " + id), std::string::npos);
}

// The effect type is the page's text: a line break in it must not forge a log entry of our own.
TEST_F(LayoutMessages, PageTextInTheSessionLogStaysOnItsEntrysLine) {
    Send({{"type", "saveEffectLayout"},
          {"effectType", "amp\n2026-01-01 00:00:00 Preset deleted: everything"},
          {"layoutId", "forged"},
          {"layout", json::object()}});
    // The save must succeed, otherwise the searches below would run on a log that has no entry for
    // it.
    ASSERT_EQ(sandbox.host.MessagesOfType("layoutSaved").size(), 1u);
    const std::string log = SessionLog();
    // The pattern starts with a real line break, so it matches only if the page's text managed to
    // begin a line of its own.
    EXPECT_EQ(log.find("\n2026-01-01 00:00:00 Preset deleted"), std::string::npos) << log;
    // Here "\\n" is a backslash followed by the letter n: the break is escaped and the entry stays
    // readable on one line.
    EXPECT_NE(log.find("Effect layout saved: amp\\n2026-01-01 00:00:00 Preset deleted: everything -> forged"),
              std::string::npos)
        << log;
}

TEST_F(LayoutMessages, SavesAndDeletesMoveTheIndexAndTheDefault) {
    // B is saved twice on purpose. The second save makes it the default again after C, but adds no
    // second entry and leaves its place in the list, giving A, B, C with default B.
    for (const char* id : {"A", "B", "C", "B"})
        Send({{"type", "saveEffectLayout"}, {"effectType", "amp"}, {"layoutId", id}, {"layout", json::object()}});
    EXPECT_EQ(StoredIndex()["amp"], json({{"defaultLayoutId", "B"}, {"layoutIds", {"A", "B", "C"}}}));

    sandbox.host.ClearPostedTexts();
    Send({{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", "B"}});
    // B was the default, so the first id left, A, takes over. Deleting A later hands the default
    // to C in the same way.
    EXPECT_EQ(StoredIndex()["amp"], json({{"defaultLayoutId", "A"}, {"layoutIds", {"A", "C"}}}));
    EXPECT_FALSE(std::filesystem::exists(GetLayoutDirectory(GetUserDataRoot(), "B")));
    // A delete has no reply of its own; the page learns of it from the new library.
    EXPECT_EQ(sandbox.host.MessageTypes(), std::vector<std::string>{"layoutLibraryLoaded"});
    const json library = sandbox.host.MessagesOfType("layoutLibraryLoaded").at(0)["layoutLibrary"];
    EXPECT_EQ(library["byEffectType"]["amp"].size(), 2u);
    // The flag in the library follows the index: A is first in the list and has just become the
    // default.
    EXPECT_EQ(library["byEffectType"]["amp"][0]["isDefault"], true);

    // An id without a folder still leaves the index; the last layout takes its key along.
    Send({{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", "A"}});
    // Removed behind the controller's back, so the delete that follows finds an index entry but no
    // folder.
    std::filesystem::remove_all(GetLayoutDirectory(GetUserDataRoot(), "C"));
    Send({{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", "C"}});
    // No empty "amp" entry stays behind once its list has run out.
    EXPECT_EQ(StoredIndex(), json::object());
}

TEST_F(LayoutMessages, MissingMembersAndFailedWritesAreErrorReplies) {
    struct Case {
        json message;
        const char* error;
        const char* detail;
    };
    // A layout that is a string instead of an object gets the same answer as a missing one. The
    // two deletes each lack one member, which shows that each has its own detail text.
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
    // A plain file with the folder's name keeps the folder from being created, which makes the
    // write fail on any platform without changing permissions.
    WriteFileText(GetLayoutDirectory(GetUserDataRoot(), "blocked"), "in the way");
    for (const Case& c : cases) {
        sandbox.host.ClearPostedTexts();
        Send(c.message);
        // The whole list is compared, so an error must come alone: no "layoutSaved" and no library
        // beside it.
        EXPECT_EQ(sandbox.host.Messages(), std::vector<json>{json({{"type", "error"}, {"message", c.error}, {"detail", c.detail}})})
            << c.message;
    }
    // This covers the blocked save too: its layout file could not be written, so the index must
    // not list a layout that has no file.
    EXPECT_FALSE(std::filesystem::exists(GetEffectLayoutIndexPath(GetUserDataRoot())));
}

TEST_F(LayoutMessages, NewLayoutsCopyTheImagesTheyUse) {
    // Each layout keeps its images in content/<folder>/images, while content/images holds those
    // shared by all layouts.
    const std::filesystem::path content = GetUserDataRoot() / "layouts" / "content";
    WriteFileText(content / "old" / "images" / "knob.png", "knob");
    WriteFileText(content / "images" / "shared.png", "shared");
    // An image id is the file name without its extension. "knob" is found in the folder "old" and
    // copied; "shared" can be reached by every layout and needs no copy; 7 is not a string and is
    // skipped without failing the save.
    Send({{"type", "saveEffectLayout"}, {"effectType", "amp"}, {"layoutId", "new"}, {"isNewLayout", true},
          {"referencedImageIds", {"knob", "shared", 7}}, {"layout", json::object()}});
    const std::filesystem::path images = content / "new" / "images";
    EXPECT_EQ(ReadFileText(images / "knob.png"), "knob");
    EXPECT_FALSE(std::filesystem::exists(images / "shared.png"));

    // Deleting the id "images" would name the shared folder: it stays.
    Send({{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", "images"}});
    // The "images" of this request is not an id in the index, and its folder name is the one the
    // shared images live in.
    EXPECT_EQ(ReadFileText(content / "images" / "shared.png"), "shared");
}

// Ids that sanitise to one name keep apart: each layout has a folder of its own, and a delete
// removes only the folder the index records for exactly that id.
TEST_F(LayoutMessages, IdsThatSanitiseAlikeKeepTheirOwnFolders) {
    // "rows" serves as a mark that tells afterwards which save a file came from.
    const auto save = [this](const std::string& id, int rows) {
        Send({{"type", "saveEffectLayout"}, {"effectType", "amp"}, {"layoutId", id}, {"layout", {{"rows", rows}}}});
    };
    // Finds the file by id and not by a folder name built here, since the folder of an id can
    // differ from its sanitised form.
    const auto stored = [](const std::string& id) {
        return json::parse(ReadFileText(GetLayoutFilePath(GetUserDataRoot(), id)));
    };
    save("My Layout", 1);
    save("My_Layout", 2);
    EXPECT_NE(GetLayoutDirectory(GetUserDataRoot(), "My Layout"), GetLayoutDirectory(GetUserDataRoot(), "My_Layout"));
    EXPECT_EQ(stored("My Layout")["rows"], 1) << "the second save left the first layout as it was";
    EXPECT_EQ(stored("My_Layout")["rows"], 2);

    // Deleting either leaves the other's folder, which the index still lists.
    Send({{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", "My Layout"}});
    // The list is matched by the exact id, so "My_Layout" stays although it sanitises to the same
    // name.
    EXPECT_EQ(StoredIndex()["amp"]["layoutIds"], json({"My_Layout"}));
    EXPECT_EQ(stored("My_Layout")["rows"], 2);
    // The library is read again from disk, which shows that the index still leads to the folder of
    // the layout that was kept.
    sandbox.host.ClearPostedTexts();
    Send({{"type", "uiReady"}});
    const json library = sandbox.host.MessagesOfType("layoutLibraryLoaded").at(0)["layoutLibrary"];
    ASSERT_EQ(library["byEffectType"]["amp"].size(), 1u);
    EXPECT_EQ(library["byEffectType"]["amp"][0]["layout"]["rows"], 2);
}

TEST_F(LayoutMessages, DeletingAnIdTheIndexDoesNotListRemovesNoFolder) {
    // "resource" is what "../.." sanitises to; an id the page makes up names no stored layout.
    Send({{"type", "saveEffectLayout"}, {"effectType", "amp"}, {"layoutId", "resource"}, {"layout", {{"rows", 1}}}});
    // Asked for while the index lists "resource", and kept, so the checks below look at the same
    // folder whatever the deletes do.
    const std::filesystem::path kept = GetLayoutDirectory(GetUserDataRoot(), "resource");
    // Each id comes close to the stored one in another way: by sanitising, by pointing upwards, by
    // a trailing separator, or by letter case, which some file systems ignore.
    for (const char* id : {"../..", "..", "resource/", "Resource"}) {
        SCOPED_TRACE(id);
        Send({{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", id}});
        EXPECT_TRUE(std::filesystem::exists(kept / "layout.json"));
    }
    // Nor under another effect's key.
    Send({{"type", "deleteLayout"}, {"effectType", "drive"}, {"layoutId", "resource"}});
    // "drive" has no such layout in its list; the id being known under "amp" does not help.
    EXPECT_TRUE(std::filesystem::exists(kept / "layout.json"));
    EXPECT_EQ(StoredIndex()["amp"]["layoutIds"], json({"resource"}));
}

// Layouts stored before folders were recorded keep their sanitised folder; a new id that
// sanitises the same way gets another, and the older layout's delete leaves it alone.
TEST_F(LayoutMessages, LayoutsListedWithoutARecordKeepTheirFolder) {
    // Spelled out by hand because this is the folder name the older layout must go on using: "old
    // one" with its space replaced.
    const std::filesystem::path oldFolder = GetUserDataRoot() / "layouts" / "content" / "old_one";
    ASSERT_TRUE(SaveEffectLayoutIndex(GetUserDataRoot(),
                                      {{"associations", {{"amp", {{"defaultLayoutId", "old one"}, {"layoutIds", {"old one"}}}}}},
                                       {"version", 1}}));
    WriteFileText(oldFolder / "layout.json", json({{"rows", 1}}).dump());
    // A precondition for the rest: with an index entry but no recorded folder, the id leads to its
    // sanitised name.
    ASSERT_EQ(GetLayoutDirectory(GetUserDataRoot(), "old one"), oldFolder);

    // The new id equals the older layout's folder name letter for letter, yet that folder is
    // taken, so it must be given a different one.
    Send({{"type", "saveEffectLayout"}, {"effectType", "amp"}, {"layoutId", "old_one"}, {"layout", {{"rows", 2}}}});
    EXPECT_NE(GetLayoutDirectory(GetUserDataRoot(), "old_one"), oldFolder);
    EXPECT_EQ(json::parse(ReadFileText(oldFolder / "layout.json"))["rows"], 1);
    Send({{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", "old_one"}});
    // Still 1: the delete removed the folder of "old_one" and not the folder called old_one.
    EXPECT_EQ(json::parse(ReadFileText(oldFolder / "layout.json"))["rows"], 1);
    Send({{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", "old one"}});
    // The older layout can be deleted as well, although no folder was ever recorded for it.
    EXPECT_FALSE(std::filesystem::exists(oldFolder));
}

// Image requests: the dialog is answered with the given result, or cancelled without one.
class LayoutImageMessages : public LayoutMessages {
protected:
    // Runs one request from start to end and returns everything posted for it. The dialog result
    // has to be scripted before the request is sent, and the message thread pumped before the
    // messages are read, since the controller gets the result there. Without a value no result is
    // scripted.
    std::vector<json> Browse(const json& request, std::optional<BrowseFileResult> dialog) {
        sandbox.host.ClearPostedTexts();
        if (dialog)
            sandbox.host.ScriptDialogResult(std::move(*dialog));
        Send(request);
        sandbox.host.PumpMessageThread();
        return sandbox.host.Messages();
    }
    std::filesystem::path Picture(const std::string& name, const std::string& bytes) {
        const std::filesystem::path file = sandbox.temp / "Pictures" / name;
        WriteFileText(file, bytes);
        return file;
    }
    static BrowseFileResult Chosen(const std::filesystem::path& path) { return {.success = true, .path = path}; }
    // Failed imports share this message and differ in the detail.
    static json ImageError(const char* detail) {
        return {{"type", "error"}, {"message", "Image import failed"}, {"detail", detail}};
    }
    std::filesystem::path Content() const { return GetUserDataRoot() / "layouts" / "content"; }
    std::filesystem::path LayoutFolder(const std::string& layoutId) const {
        return GetLayoutDirectory(GetUserDataRoot(), layoutId);
    }
};

// The copy is named stem + "_" + the time in 100-nanosecond steps (17 digits these days) + extension.
bool IsTimedCopyName(const std::string& name, const std::string& stem, const std::string& extension) {
    // 18 is the underscore plus at least 17 digits. For "Knob" and ".JPG" the shortest name is 4 +
    // 18 + 4 = 26 characters. This test comes first because the subtractions below would wrap
    // around on a shorter name.
    if (name.size() < stem.size() + extension.size() + 18 || name.rfind(stem + "_", 0) != 0 ||
        name.substr(name.size() - extension.size()) != extension)
        return false;
    // What remains between the underscore and the extension. For a 26-character copy of Knob.JPG
    // it starts at 5 and is 26 - 4 - 1 - 4 = 17 characters long.
    const std::string digits = name.substr(stem.size() + 1, name.size() - stem.size() - 1 - extension.size());
    return digits.find_first_not_of("0123456789") == std::string::npos;
}

TEST_F(LayoutImageMessages, ChosenImagesAreCopiedIntoTheirFolderAndSentAsDataUrls) {
    struct Case {
        const char* layoutId;
        const char* picture;
        const char* mime;
        std::filesystem::path folder;
    };
    // The upper-case extensions show that the MIME type is chosen without regard to case. An empty
    // layout id stands for the shared images folder.
    const Case cases[] = {
        {"L1", "Knob.JPG", "image/jpeg", LayoutFolder("L1") / "images"},
        {"", "logo.SVG", "image/svg+xml", Content() / "images"},
        {"L1", "panel.png", "image/png", LayoutFolder("L1") / "images"},
        // An id from the page is made safe, so the copy stays below the content folder.
        {"../../outside", "frame.PNG", "image/png", GetLayoutDirectory(GetUserDataRoot(), "../../outside") / "images"},
    };
    for (const Case& c : cases) {
        // Each picture gets its own bytes, so a copy of the wrong file would be noticed.
        const std::string bytes = std::string("image ") + c.picture;
        const std::filesystem::path picture = Picture(c.picture, bytes);
        const std::vector<json> replies =
            Browse({{"type", "browseLayoutImage"}, {"purpose", "knobFilmstrip"}, {"layerIndex", 3}, {"paramKey", "gain"},
                    {"layoutId", c.layoutId}},
                   Chosen(picture));
        // Requests add up over the passes of the loop; the last one belongs to this picture.
        const auto dialog = sandbox.host.DialogRequests().back();
        EXPECT_FALSE(dialog.save);
        EXPECT_EQ(dialog.type, BrowseFileType::Image);
        EXPECT_EQ(dialog.title, "Select Image");

        ASSERT_EQ(replies.size(), 1u) << c.picture;
        const json& reply = replies[0];
        // value() gives "" if the member is missing, as in an error reply, so the checks below
        // fail with a message instead of an exception.
        const std::string fileName = reply.value("fileName", "");
        // The copy keeps the extension as chosen, ".JPG" and not ".jpg".
        const std::string extension = picture.extension().string();
        EXPECT_TRUE(IsTimedCopyName(fileName, picture.stem().string(), extension)) << fileName;
        // The image id is the copy's name without its extension, time included. Purpose, layer
        // index and parameter key come back as sent, so the page can tell what the image was for.
        EXPECT_EQ(reply, json({{"type", "layoutImageSelected"}, {"purpose", "knobFilmstrip"},
                               {"imageId", fileName.substr(0, fileName.size() - extension.size())},
                               {"fileName", fileName},
                               {"dataUrl", "data:" + std::string(c.mime) + ";base64," + EncodeBase64({bytes.begin(), bytes.end()})},
                               {"layerIndex", 3}, {"paramKey", "gain"}}));
        EXPECT_EQ(ReadFileText(c.folder / fileName), bytes) << c.picture;
        EXPECT_EQ(ReadFileText(picture), bytes) << "the chosen file stays";
    }
    // Being a direct child of the content folder means the id added neither a step up nor a folder
    // level.
    EXPECT_EQ(std::filesystem::path(GetLayoutDirectory(GetUserDataRoot(), "../../outside")).parent_path(), Content());

    // The members the page leaves out take their defaults.
    const std::vector<json> replies = Browse({{"type", "browseLayoutImage"}}, Chosen(Picture("a.png", "a")));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["purpose"], "");
    EXPECT_EQ(replies[0]["layerIndex"], 0);
    EXPECT_EQ(replies[0]["paramKey"], "");
    // Without a layout id the copy goes to the shared images, as it does with an empty one.
    EXPECT_TRUE(std::filesystem::exists(Content() / "images" / replies[0]["fileName"].get<std::string>()));
}

TEST_F(LayoutImageMessages, ACancelledOrReplacedDialogSendsAndCopiesNothing) {
    // Two ways to get no file: a dialog with no scripted result, and one that reports no success.
    EXPECT_EQ(Browse({{"type", "browseLayoutImage"}, {"layoutId", "L1"}}, std::nullopt), std::vector<json>());
    EXPECT_EQ(Browse({{"type", "browseLayoutImage"}, {"layoutId", "L1"}}, BrowseFileResult{.success = false, .path = {}}),
              std::vector<json>());
    // Folders are made when there is something to copy, not when the dialog opens.
    EXPECT_FALSE(std::filesystem::exists(Content()));

    // Only the newer of two open dialogs completes.
    sandbox.host.ClearPostedTexts();
    sandbox.host.ScriptDialogResult(Chosen(Picture("first.png", "1")));
    sandbox.host.ScriptDialogResult(Chosen(Picture("second.png", "2")));
    Send({{"type", "browseLayoutImage"}, {"purpose", "first"}, {"layoutId", "L1"}});
    Send({{"type", "browseLayoutImage"}, {"purpose", "second"}, {"layoutId", "L1"}});
    // Both requests were sent before this call, so two dialogs are pending when their results are
    // delivered.
    sandbox.host.PumpMessageThread();
    const std::vector<json> replies = sandbox.host.Messages();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["purpose"], "second");
    // One file in the folder: the replaced dialog's picture was not copied either, besides getting
    // no reply.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(LayoutFolder("L1") / "images"),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(LayoutImageMessages, ImportsThatCannotBeDoneAreErrorReplies) {
    const json request = {{"type", "browseLayoutImage"}, {"layoutId", "L1"}};
    // The type is judged by the extension: one for an image format that is not accepted, one for
    // no image at all, and none. The same bytes are used for the three.
    for (const char* name : {"anim.gif", "notes.txt", "noext"}) {
        EXPECT_EQ(Browse(request, Chosen(Picture(name, "bytes"))), std::vector<json>{ImageError("Unsupported image type")})
            << name;
    }
    // The refusal comes before any folder is created.
    EXPECT_FALSE(std::filesystem::exists(Content()));

    // The chosen file went away before it could be read.
    const std::filesystem::path gone = sandbox.temp / "Pictures" / "gone.png";
    EXPECT_EQ(Browse(request, Chosen(gone)), std::vector<json>{ImageError("Failed to copy image file")});
    // The page gets the same detail for a failed read and a failed write; the log tells them
    // apart, naming the source file here and the target folder below.
    EXPECT_NE(SessionLog().find("Failed to copy layout image: cannot read " + gone.generic_string()), std::string::npos);

    // A file stands where the layout's folder belongs.
    WriteFileText(Content() / "blocked", "in the way");
    EXPECT_EQ(Browse({{"type", "browseLayoutImage"}, {"layoutId", "blocked"}}, Chosen(Picture("knob.png", "k"))),
              std::vector<json>{ImageError("Failed to copy image file")});
    EXPECT_NE(SessionLog().find("Failed to copy layout image: cannot write " + (Content() / "blocked" / "images").generic_string()),
              std::string::npos);

    // A full disk leaves no half image behind.
    const std::filesystem::path largePicture = Picture("large.png", std::string(256 * 1024, 'x'));
    std::vector<json> replies;
    {
        // The limit holds until the end of this block, so the checks after it run under normal
        // conditions.
        FileSizeLimit diskFull(64 * 1024);
        replies = Browse(request, Chosen(largePicture));
    }
    EXPECT_EQ(replies, std::vector<json>{ImageError("Failed to copy image file")});
    // is_empty() throws for a path that does not exist, so this also requires the images folder
    // itself to be there.
    EXPECT_TRUE(std::filesystem::is_empty(LayoutFolder("L1") / "images"));
}

TEST_F(LayoutImageMessages, SavedImagesLandInTheirFolderWithoutAReply) {
    // The defaults describe an ordinary image of layout L1; a call names just what it varies.
    const auto save = [&](const std::string& fileName, const std::string& data, const std::string& layoutId = "L1",
                          const std::string& imageId = "knob") {
        Send({{"type", "saveLayoutImage"}, {"imageId", imageId}, {"fileName", fileName}, {"data", data},
              {"layoutId", layoutId}});
    };
    // The three bytes encode to "cG5n", with no padding.
    const std::string png = EncodeBase64({'p', 'n', 'g'});
    const std::filesystem::path images = LayoutFolder("L1") / "images";

    // Only the last part of a file name counts, and a backslash separates parts just as a slash
    // does: "..\\..\\win.png" is stored as win.png.
    save("knob.png", png);
    save("../../../../../escape.png", png);
    save("..\\..\\win.png", png);
    save("shared.png", png, "");
    EXPECT_EQ(ReadFileText(images / "knob.png"), "png");
    EXPECT_EQ(ReadFileText(images / "escape.png"), "png");
    EXPECT_EQ(ReadFileText(images / "win.png"), "png");
    EXPECT_EQ(ReadFileText(Content() / "images" / "shared.png"), "png");
    EXPECT_FALSE(std::filesystem::exists(GetUserDataRoot() / "escape.png"));
    EXPECT_NE(SessionLog().find("Layout image saved from import: " + (images / "knob.png").generic_string()),
              std::string::npos);

    // These requests are not answered, so the log line is the sign of why one was refused.
    struct Refused {
        json message;
        std::string logLine;
    };
    // Empty data counts as missing. "images/.." is refused because its last part is "..", which
    // names a folder and not a file; the GIF is refused for its extension although its data
    // decodes.
    const Refused refused[] = {
        {{{"type", "saveLayoutImage"}, {"fileName", "a.png"}, {"data", png}}, "SaveLayoutImage: missing required fields"},
        {{{"type", "saveLayoutImage"}, {"imageId", "a"}, {"data", png}}, "SaveLayoutImage: missing required fields"},
        {{{"type", "saveLayoutImage"}, {"imageId", "a"}, {"fileName", "a.png"}, {"data", ""}},
         "SaveLayoutImage: missing required fields"},
        {{{"type", "saveLayoutImage"}, {"imageId", "bad-data"}, {"fileName", "a.png"}, {"data", "*not base64*"}, {"layoutId", "L2"}},
         "SaveLayoutImage: failed to decode base64 data for bad-data"},
        {{{"type", "saveLayoutImage"}, {"imageId", "dots"}, {"fileName", "images/.."}, {"data", png}, {"layoutId", "L2"}},
         "SaveLayoutImage: refused file name for dots"},
        {{{"type", "saveLayoutImage"}, {"imageId", "gif"}, {"fileName", "anim.gif"}, {"data", png}, {"layoutId", "L2"}},
         "SaveLayoutImage: refused file name for gif"},
    };
    for (const Refused& r : refused) {
        sandbox.host.ClearPostedTexts();
        Send(r.message);
        EXPECT_EQ(sandbox.host.Messages(), std::vector<json>()) << r.message;
        EXPECT_NE(SessionLog().find(r.logLine), std::string::npos) << r.logLine;
    }
    // Data and file name are both checked before the layout's folder is created, so the refused
    // requests for L2 leave no trace on disk.
    EXPECT_FALSE(std::filesystem::exists(LayoutFolder("L2")));

    // A full disk keeps the image stored before.
    {
        FileSizeLimit diskFull(64 * 1024);
        save("knob.png", EncodeBase64(std::vector<std::uint8_t>(256 * 1024, 7)));
    }
    // The old three bytes, whole: a failed write must neither cut the stored image short nor
    // remove it.
    EXPECT_EQ(ReadFileText(images / "knob.png"), "png");
    EXPECT_NE(SessionLog().find("SaveLayoutImage: failed to write " + (images / "knob.png").generic_string()),
              std::string::npos);
    EXPECT_EQ(sandbox.host.Messages(), std::vector<json>());
}

TEST_F(LayoutImageMessages, SavedImagesAreListedWithTheirLayoutInAnyCase) {
    // Has to be stored for the images to show up, since they are gathered through the layouts in
    // the library.
    Send({{"type", "saveEffectLayout"}, {"effectType", "amp"}, {"layoutId", "L1"}, {"layout", {{"effectType", "amp"}}}});
    const std::string svg = "<svg xmlns='http://www.w3.org/2000/svg'/>";
    // The same SVG text is stored under three names. Panel.PNG is still announced as image/png,
    // because the MIME type follows the extension and not the content.
    for (const auto& [fileName, layoutId] : std::vector<std::pair<std::string, std::string>>{
             {"Logo.SVG", "L1"}, {"Panel.PNG", "L1"}, {"Shared.png", ""}}) {
        Send({{"type", "saveLayoutImage"}, {"imageId", "x"}, {"fileName", fileName}, {"data", EncodeBase64({svg.begin(), svg.end()})},
              {"layoutId", layoutId}});
    }
    sandbox.host.ClearPostedTexts();
    Send({{"type", "uiReady"}});
    const auto sent = sandbox.host.MessagesOfType("layoutLibraryLoaded");
    ASSERT_EQ(sent.size(), 1u);
    const std::string base64 = EncodeBase64({svg.begin(), svg.end()});
    // The ids come from the file names, not from the "x" sent with each save. Shared.png belongs
    // to no layout and is not in the list.
    EXPECT_EQ(sent[0]["layoutLibrary"]["images"],
              json::array({{{"imageId", "Logo"}, {"fileName", "Logo.SVG"}, {"dataUrl", "data:image/svg+xml;base64," + base64}},
                           {{"imageId", "Panel"}, {"fileName", "Panel.PNG"}, {"dataUrl", "data:image/png;base64," + base64}}}));
}

} // namespace
} // namespace guitarfx::testing
