/*
 * Sends the page's resource messages to a controller and checks the replies together with what
 * they leave behind: files, index records, node bindings and session log lines. It covers local
 * saves, remote imports, record updates, file dialogs, data requests, previews, cleanup and tone
 * sharing packs. A typical test prepares files or a preset, clears the posted messages, sends a
 * request and compares the replies exactly. Where a request is refused, the tests also look for
 * traces it should not have left. Dialog results arrive when the message thread is pumped, and a
 * requested state is read after a timer tick.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "library/ResourceLibraryFile.h"
#include "storage/FileUtilities.h"
#include "storage/SessionLog.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/FileText.h"
#include "tests/support/ScopedCurrentFolder.h"

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Takes the bytes from the string's iterators, so zero bytes inside the text are encoded as well.
std::string Base64(const std::string& text) { return EncodeBase64({text.begin(), text.end()}); }

// Turns a binding into JSON so that two of them can be compared field by field and printed when
// they differ. An absent parameterValue becomes null and so stays distinct from 0.0.
json BindingJson(const ResourceBinding& binding) {
    // Starts as an object so that a binding without parameters gives {} and not null.
    json parameters = json::object();
    for (const auto& [key, value] : binding.parameters)
        parameters[key] = value;
    return {{"resourceType", binding.resourceType},
            {"resourceId", binding.resourceId},
            {"filePath", binding.filePath.generic_string()},
            {"embeddedId", binding.embeddedId},
            {"parameterId", binding.parameterId},
            {"parameterValue", binding.parameterValue ? json(*binding.parameterValue) : json()},
            {"parameters", parameters}};
}

json BindingsJson(const std::vector<ResourceBinding>& bindings) {
    // Starts as an array so that a node without bindings compares as [].
    json list = json::array();
    for (const ResourceBinding& binding : bindings)
        list.push_back(BindingJson(binding));
    return list;
}

// Fixture whose controller has already started and has already heard from the page. The tests
// share its sandbox and controller, and read results through the accessors below.
class ResourceMessages : public ControllerMessageTest {
protected:
    ResourceMessages() {
        controller.Initialize();
        Send({{"type", "uiReady"}});
        // Drops whatever start-up posted, so a test that counts messages sees just those its own
        // requests caused.
        sandbox.host.ClearPostedTexts();
    }

    std::vector<std::string> Types() const { return sandbox.host.MessageTypes(); }

    fs::path Root() const { return GetUserDataRoot(); }
    fs::path Content() const { return Root() / "resources" / "content"; }
    fs::path IndexFile() const { return GetResourceLibraryIndexPath(Root()); }
    std::string SessionLog() const { return ReadFileText(GetSessionLogPath(Root())); }
    const ResourceLibraryIndex& Library() const { return controller.GetResourceLibraryIndex(); }
    // Dereferences the preset and the node unchecked, so a test has to apply a preset that holds
    // this id first. The tests call it again after each message instead of keeping the reference.
    const GraphNode& Node(const std::string& id) const { return *controller.GetCurrentPreset()->graph.FindNode(id); }
};

TEST_F(ResourceMessages, LocalSaveStoresPublishesAndReplies) {
    // No fileName is sent, so the file takes the fallback name "resource" with the extension of
    // its type, giving resource.nam.
    Send({{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"}, {"data", Base64("model")}});
    const fs::path file = Content() / "local" / "resource.nam";
    ASSERT_EQ(ReadFileText(file), "model");
    // The id joins the provider, the file's stem and the first 12 characters of the content hash,
    // so it depends on both the name and the bytes.
    const std::string id = "local:resource:" + ComputeFileHash(file).substr(0, 12);
    // The order matters here: the page has the refreshed library before the reply names an id in
    // it.
    EXPECT_EQ(Types(), (std::vector<std::string>{"state", "compositeLibrary", "effectCatalog", "resourceImported"}));
    EXPECT_EQ(OnlyReply("resourceImported"),
              (json{{"type", "resourceImported"}, {"resourceType", "nam"}, {"id", id}, {"name", "resource"},
                    {"filePath", file.string()}}));
    EXPECT_EQ(Replies("state").at(0).at("resourceLibrary").at("totalCount"), 1);

    const json stored = json::parse(ReadFileText(IndexFile()));
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["id"], id);
    // The index holds the path relative to the resources folder, while the reply above carries the
    // full path.
    EXPECT_EQ(stored[0]["filePath"], "content/local/resource.nam");
    EXPECT_EQ(stored[0]["metadata"], (json{{"provider", "local"}, {"sourceFileName", "resource.nam"}}));
    EXPECT_EQ(SessionLog(), "") << "a local save writes no log line";
}

// A file named relative to the folder the program runs in is recorded with its full path, so it
// is still found after a start from another folder.
TEST_F(ResourceMessages, ARelativeLocalFileIsStoredAndPublishedWithItsFullPath) {
    const fs::path work = sandbox.temp / "work";
    WriteFileText(work / "models" / "amp.nam", "model");
    WriteFileText(work / "models" / "other.nam", "other");
    const fs::path expected = work / "models" / "amp.nam";
    {
        // The working folder is changed just while the message is handled, which is when the
        // relative path has to be resolved.
        ScopedCurrentFolder here(work);
        // The detour through ".." checks that the path is also normalised:
        // models/../models/amp.nam has to be recorded as work/models/amp.nam.
        Send({{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"}, {"filePath", "models/../models/amp.nam"}});
    }
    const json imported = OnlyReply("resourceImported");
    EXPECT_EQ(imported["filePath"], expected.string());
    const std::string id = imported["id"];
    EXPECT_EQ(Library().Find("nam", id)->filePath, expected);

    const fs::path elsewhere = sandbox.temp / "elsewhere";
    fs::create_directories(elsewhere);
    // From here on the working folder is one in which the relative name leads nowhere, so a record
    // stored as sent could not be found.
    ScopedCurrentFolder there(elsewhere);
    // Reads the index file afresh, so this checks the stored path and not the one in the first
    // controller's memory.
    PluginController again(sandbox.host);
    again.Initialize();
    ASSERT_TRUE(again.GetResourceLibraryIndex().Find("nam", id).has_value());
    EXPECT_EQ(again.GetResourceLibraryIndex().Find("nam", id)->filePath, expected);

    // Pointing the record at another file takes the full path the same way.
    {
        ScopedCurrentFolder here(work / "models");
        // Goes to the fixture's controller, not to the restarted one, hence the look into
        // Library() below.
        Send({{"type", "updateLibraryResource"}, {"resourceType", "nam"}, {"resourceId", id}, {"filePath", "other.nam"}});
    }
    EXPECT_EQ(Library().Find("nam", id)->filePath, work / "models" / "other.nam");
}

TEST_F(ResourceMessages, ImportFailuresSendTheErrorThenTheFailureReply) {
    // Each row is one request with the texts expected back. The rows break one thing at a time: a
    // missing type or id, a payload that is not base64, and types that are reserved, contain a
    // space or a path part, or are 33 characters long.
    const struct {
        json request;
        const char* message;
        const char* detail;
    } cases[] = {
        {{{"type", "saveLocalLibraryResource"}, {"data", Base64("x")}}, "Local resource save failed", "Missing resource type"},
        {{{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"}, {"data", "*"}}, "Local resource save failed", "Invalid file data"},
        {{{"type", "importRemoteResource"}, {"resourceType", "nam"}, {"data", Base64("x")}}, "Import failed", "Missing resource metadata"},
        {{{"type", "importRemoteResource"}, {"resourceType", "nam"}, {"resourceId", "a"}, {"data", "*"}}, "Import failed", "Invalid base64 payload"},
        // A record under "totalCount" used to break every later "state".
        {{{"type", "importRemoteResource"}, {"resourceType", "totalCount"}, {"resourceId", "a"}, {"data", Base64("x")}},
         "Import failed", "Invalid resource type"},
        {{{"type", "saveLocalLibraryResource"}, {"resourceType", "totalCount"}, {"data", Base64("x")}},
         "Local resource save failed", "Invalid resource type"},
        {{{"type", "importRemoteResource"}, {"resourceType", "a b"}, {"resourceId", "a"}, {"data", Base64("x")}},
         "Import failed", "Invalid resource type"},
        {{{"type", "saveLocalLibraryResource"}, {"resourceType", "nam/.."}, {"data", Base64("x")}},
         "Local resource save failed", "Invalid resource type"},
        {{{"type", "saveLocalLibraryResource"}, {"resourceType", std::string(33, 'a')}, {"data", Base64("x")}},
         "Local resource save failed", "Invalid resource type"},
    };
    for (const auto& c : cases) {
        sandbox.host.ClearPostedTexts();
        Send(c.request);
        const std::vector<json> replies = sandbox.host.Messages();
        // An assertion and not an expectation, because the two lines below index into the vector.
        ASSERT_EQ(replies.size(), 2u) << c.detail;
        EXPECT_EQ(replies[0], (json{{"type", "error"}, {"message", c.message}, {"detail", c.detail}}));
        // The second reply repeats message and detail, so the page can end its pending import
        // without having kept the general error.
        EXPECT_EQ(replies[1], (json{{"type", "resourceImportFailed"}, {"message", c.message}, {"detail", c.detail}}));
    }
    // Checked once after the whole table: none of the refused requests may have left a record or
    // created the index file.
    EXPECT_EQ(Library().Size(), 0u);
    EXPECT_FALSE(fs::exists(IndexFile()));
    EXPECT_EQ(SessionLog(), "");
    // The type is checked on a direct store too, not just in the message handlers. "totalCount" is
    // refused because the published library has a number under that name, next to one list per
    // type.
    EXPECT_FALSE(controller.StoreResourceEntry({.type = "totalCount", .id = "a"}));
    sandbox.host.ClearPostedTexts();
    // The state is read after a timer tick, so the request alone is not enough here.
    Send({{"type", "requestState"}});
    controller.ProcessTimerTick();
    EXPECT_EQ(OnlyReply("state").at("resourceLibrary"), (json{{"totalCount", 0}}));
}

// An index written before types were checked still publishes "state", without the odd record.
TEST(ResourceLibraryStartup, StoredRecordUnderAStateMemberStillLetsStatePublish) {
    // Does not use the fixture, whose constructor starts a controller before a test body could
    // write the index.
    ControllerSandbox sandbox;
    // Has to come before Initialize. The first record's type is the name of the count in the
    // published library; the second is an ordinary one that must still appear.
    WriteFileText(GetResourceLibraryIndexPath(GetUserDataRoot()),
                  json::array({{{"type", "totalCount"}, {"id", "a"}}, {{"type", "nam"}, {"id", "b"}}}).dump());
    PluginController controller(sandbox.host);
    controller.Initialize();
    controller.HandleMessage(R"({"type":"uiReady"})");
    controller.ProcessTimerTick();
    const std::vector<json> states = sandbox.host.MessagesOfType("state");
    ASSERT_EQ(states.size(), 1u);
    const json& library = states[0].at("resourceLibrary");
    // The count covers the published records: two are in the index, one of them is left out, so 1.
    EXPECT_EQ(library.at("totalCount"), 1);
    EXPECT_EQ(library.at("nam").at(0).at("id"), "b");
    EXPECT_FALSE(sandbox.host.MessagesOfType("compositeLibrary").empty());
    // Kept in the index and its file: nothing stored is lost.
    EXPECT_TRUE(controller.GetResourceLibraryIndex().Contains("totalCount", "a"));
}

TEST_F(ResourceMessages, RemoteImportStoresUnderItsProviderAndLogs) {
    // The subfolder tries to climb out with "..". That part is replaced by "resource" and "x" is
    // kept, so the file ends up in remote/resource/x. Its name is the resource id plus the
    // extension for an impulse response, hall.wav.
    Send({{"type", "importRemoteResource"}, {"resourceType", "ir"}, {"resourceId", "hall"}, {"subfolder", "../x"},
          {"data", Base64("RIFF")}, {"metadata", {{"provider", "hub"}}}});
    const fs::path file = Content() / "remote" / "resource" / "x" / "hall.wav";
    EXPECT_EQ(ReadFileText(file), "RIFF");
    EXPECT_EQ(OnlyReply("resourceImported").at("filePath"), file.string());
    // The metadata is stored as sent; unlike a local save, no sourceFileName is added.
    EXPECT_EQ(Library().Find("ir", "hall")->metadata, (std::map<std::string, std::string>{{"provider", "hub"}}));
    // Searches for part of the line, so whatever stands before the text does not matter. The log
    // is printed if the search fails.
    EXPECT_NE(SessionLog().find(" Imported resource ir:hall (" + file.string() + ")"), std::string::npos) << SessionLog();
}

TEST_F(ResourceMessages, LocalSaveWithANodeBindsTheRecordToIt) {
    // A node to bind to is needed before the save is sent; node1 starts without any resources.
    controller.ApplyPreset(MakeChainPreset("rig", "Rig"));
    // Index 0 on a node with no bindings creates the first slot.
    Send({{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"}, {"fileName", "Clean Amp (2).nam"},
          {"data", Base64("amp")}, {"nodeId", "node1"}, {"resourceIndex", 0}});
    const fs::path file = OnlyReply("resourceImported").at("filePath").get<std::string>();
    EXPECT_EQ(file.parent_path(), Content() / "local");
    // Spaces and brackets do not survive in the file name, and a suffix follows the reduced text.
    // The test checks just the start and takes the rest from the reply.
    EXPECT_TRUE(file.stem().string().starts_with("Clean_Amp_2-")) << file;
    // The id is built from the stem as stored, suffix included, and not from the name the page
    // sent.
    const std::string id = "local:" + file.stem().string() + ":" + ComputeFileHash(file).substr(0, 12);
    ASSERT_EQ(Node("node1").resources.size(), 1u);
    EXPECT_EQ(Node("node1").resources[0].resourceType, "nam");
    EXPECT_EQ(Node("node1").resources[0].resourceId, id);
    EXPECT_EQ(OnlyReply("resourceImported").at("id"), id);
}

// A member of the wrong kind that a handler read only after storing used to end the message there:
// the page heard that it failed while the file and its record (or the layout) stayed stored. Each is
// read first now, so the failure changes nothing.
TEST_F(ResourceMessages, AMemberOfTheWrongKindIsRefusedBeforeAnythingIsStored) {
    controller.ApplyPreset(MakeChainPreset("rig", "Rig"));
    // Stores one good record first, so that each refused message has an index file and a library
    // entry it could damage.
    Send({{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"}, {"fileName", "kept.nam"}, {"data", Base64("kept")}});
    ASSERT_TRUE(fs::exists(IndexFile()));
    // Takes the message by value, so each case alters a copy and the two templates stay valid.
    const auto with = [](json message, const char* key, json value) {
        message[key] = std::move(value);
        return message;
    };
    // Complete apart from the member each case adds. With its data and node it would otherwise
    // write a file, add a record and bind it, which are the effects checked below.
    const json localSave = {{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"}, {"fileName", "new.nam"},
                            {"data", Base64("new")}, {"nodeId", "node1"}};
    const json layoutSave = {{"type", "saveEffectLayout"}, {"effectType", "amp"}, {"layoutId", "mine"},
                             {"layout", {{"note", "x"}}}};
    // The index cases cover a string, an object and a number too large for an int; the id cases an
    // object and a number. The last one puts a string where a flag belongs.
    const json cases[] = {
        with(localSave, "resourceIndex", "0"),
        with(localSave, "resourceIndex", json::object()),
        with(localSave, "resourceIndex", 1e12),
        with(localSave, "exposedResourceId", json::object()),
        with(localSave, "exposedResourceId", 7),
        with(layoutSave, "isNewLayout", "yes"),
    };
    for (const json& message : cases) {
        SCOPED_TRACE(message.dump());
        // Taken anew for each case, so a difference points at the message named in the trace.
        const auto before = StoredFiles(Root());
        sandbox.host.ClearPostedTexts();
        Send(message);
        const std::vector<json> replies = sandbox.host.Messages();
        // Exactly one reply: a state or a resourceImported next to the failure would mean that
        // part of the work was done.
        ASSERT_EQ(replies.size(), 1u) << json(Types()).dump();
        EXPECT_TRUE(IsFailureOf(replies[0], message["type"])) << replies[0];
        EXPECT_TRUE(StoredFiles(Root()) == before) << "a stored file changed";
        EXPECT_EQ(Library().Size(), 1u);
        EXPECT_TRUE(Node("node1").resources.empty());
    }
}

TEST_F(ResourceMessages, UpdateReportsWhatIsWrongAndStoresWhatIsRight) {
    const fs::path lead = sandbox.temp / "Lead.nam";
    WriteFileText(lead, "lead");
    // Stored without a file, so the update further down is what gives the record its path.
    ASSERT_TRUE(controller.StoreResourceEntry({.type = "nam", .id = "a", .name = "Amp", .metadata = {{"provider", "hub"}}}));

    // The last row sends a valid new name along with a file that does not exist. Its purpose is to
    // show that the name is not taken over on its own.
    const struct {
        json request;
        const char* detail;
    } failures[] = {
        {{{"resourceType", "nam"}}, "Missing resource id"},
        {{{"resourceType", "nam"}, {"resourceId", "ghost"}}, "Resource not found"},
        {{{"resourceType", "nam"}, {"resourceId", "a"}, {"name", "x"}, {"filePath", (sandbox.temp / "no.nam").string()}},
         "Selected file does not exist"},
    };
    // Copies the row, because the type is added to the request here and the table is const.
    for (auto c : failures) {
        sandbox.host.ClearPostedTexts();
        c.request["type"] = "updateLibraryResource";
        Send(c.request);
        EXPECT_EQ(sandbox.host.Messages(),
                  (std::vector<json>{{{"type", "error"}, {"message", "Resource update failed"}, {"detail", c.detail}}}));
    }
    // The record is untouched after the three failures, including the one that carried the name
    // "x".
    EXPECT_EQ(Library().Find("nam", "a")->name, "Amp");

    sandbox.host.ClearPostedTexts();
    // The metadata sent is empty, yet the result below keeps the provider: the update merges into
    // what is stored, and adds the new file's name as sourceFileName.
    Send({{"type", "updateLibraryResource"}, {"resourceType", "nam"}, {"resourceId", "a"}, {"name", "Lead"},
          {"filePath", lead.string()}, {"metadata", json::object()}});
    const ResourceLibraryEntry updated = *Library().Find("nam", "a");
    EXPECT_EQ(updated.name, "Lead");
    EXPECT_EQ(updated.filePath, lead);
    EXPECT_EQ(updated.metadata, (std::map<std::string, std::string>{{"provider", "hub"}, {"sourceFileName", "Lead.nam"}}));
    // An update answers with the same message type as an import.
    EXPECT_EQ(OnlyReply("resourceImported").at("name"), "Lead");
    EXPECT_EQ(json::parse(ReadFileText(IndexFile())).at(0).at("name"), "Lead");
}

TEST_F(ResourceMessages, BrowsingForALibraryFileRunsTheUpdateWithTheRestOfTheRequest) {
    const fs::path room = sandbox.temp / "Room.wav";
    WriteFileText(room, "RIFF");
    ASSERT_TRUE(controller.StoreResourceEntry({.type = "ir", .id = "cab", .name = "Cab"}));

    // The name in the request takes effect once a file has been chosen, not when the dialog opens.
    Send({{"type", "browseLibraryResourcePath"}, {"resourceType", "ir"}, {"resourceId", "cab"}, {"name", "Room"}});
    sandbox.host.PumpMessageThread(); // cancelled: no scripted file
    EXPECT_EQ(Library().Find("ir", "cab")->name, "Cab");

    // The result has to be scripted before the message thread is pumped, as the pump is what
    // delivers it.
    sandbox.host.ScriptDialogResult({.success = true, .path = room});
    Send({{"type", "browseLibraryResourcePath"}, {"resourceType", "ir"}, {"resourceId", "cab"}, {"name", "Room"}});
    sandbox.host.PumpMessageThread();
    const ResourceLibraryEntry updated = *Library().Find("ir", "cab");
    EXPECT_EQ(updated.name, "Room");
    EXPECT_EQ(updated.filePath, room);
    const auto dialogs = sandbox.host.DialogRequests();
    // The cancelled dialog counts as well, so the successful one is at index 1.
    ASSERT_EQ(dialogs.size(), 2u);
    // The kind of dialog follows from the resource type "ir" in the request.
    EXPECT_EQ(dialogs[1].type, BrowseFileType::ImpulseResponse);
    EXPECT_EQ(dialogs[1].title, "Select Local Resource");

    Send({{"type", "browseLibraryResourcePath"}, {"resourceType", "ir"}});
    EXPECT_EQ(sandbox.host.DialogRequests().size(), 2u) << "no dialog without an id";
}

TEST_F(ResourceMessages, AFileChosenForANodeEntersTheLibraryAndIsBound) {
    controller.ApplyPreset(MakeChainPreset("rig", "Rig"));
    const fs::path model = sandbox.temp / "Tones" / "Crunch.nam";
    WriteFileText(model, "crunch");
    sandbox.host.ScriptDialogResult({.success = true, .path = model});
    // Index -1 names no existing slot; the outcome is one new binding on the node.
    Send({{"type", "browseNodeResource"}, {"nodeId", "node1"}, {"resourceType", "nam"}, {"resourceIndex", -1}});
    sandbox.host.PumpMessageThread();

    const std::vector<ResourceLibraryEntry> entries = Library().GetAll();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].filePath, model) << "a file chosen on disk stays where it lies";
    // The name is the file's stem, since the request gave none.
    EXPECT_EQ(entries[0].name, "Crunch");
    EXPECT_EQ(entries[0].category, "Local");
    ASSERT_EQ(Node("node1").resources.size(), 1u);
    // The node refers to the new library record by its id, so the record and the binding have to
    // agree.
    EXPECT_EQ(Node("node1").resources[0].resourceId, entries[0].id);
}

TEST_F(ResourceMessages, ResourceDataFailuresInTheOrderOfTheChecks) {
    const fs::path gone = Content() / "remote" / "gone.nam";
    const fs::path empty = Content() / "remote" / "empty.nam";
    const fs::path huge = Content() / "remote" / "huge.wav";
    const fs::path model = Content() / "remote" / "amp.nam";
    WriteFileText(empty, "");
    WriteFileText(huge, "");
    // Sets the size to one byte past the bound without writing that much data from the test.
    fs::resize_file(huge, kMaxResourceDataBytes + 1);
    // The length is passed because the text begins with a zero byte; without it the string would
    // come out empty.
    WriteFileText(model, std::string("\x00\x01NAM", 5));
    // Exists on disk but gets no record, so a request for it must fail even though a file of that
    // name is there.
    WriteFileText(sandbox.temp / "stray.nam", "not in the library");
    const fs::path fifo = Content() / "remote" / "fifo.nam";
    // Nothing ever writes to this pipe, so a plain blocking open for reading would wait on it for
    // good.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The first element spells out std::pair so that the type of the list can be deduced; the
    // others are converted to it. Storing accepts each of these paths, including the empty one and
    // the one with no file.
    for (const auto& [id, file] : {std::pair{"gone", gone}, {"empty", empty}, {"huge", huge}, {"amp", model},
                                   {"nofile", fs::path()}, {"fifo", fifo}, {"zero", fs::path("/dev/zero")}})
        ASSERT_TRUE(controller.StoreResourceEntry({.type = "nam", .id = id, .filePath = file}));

    // The first row asks for a good resource but lacks a requestId. A record with an empty path
    // counts as not found, while one whose file is gone fails at opening.
    const struct {
        json request;
        const char* message;
    } cases[] = {
        {{{"resourceType", "nam"}, {"resourceId", "amp"}}, "Missing resource request info"},
        {{{"requestId", "r"}, {"resourceType", "nam"}, {"resourceId", "stray"}}, "Resource not found"},
        {{{"requestId", "r"}, {"resourceType", "nam"}, {"resourceId", "nofile"}}, "Resource not found"},
        {{{"requestId", "r"}, {"resourceType", "nam"}, {"resourceId", "gone"}}, "Failed to open resource file"},
        // A FIFO used to block the message thread for good, /dev/zero to read until the bound.
        {{{"requestId", "r"}, {"resourceType", "nam"}, {"resourceId", "fifo"}}, "Failed to open resource file"},
        {{{"requestId", "r"}, {"resourceType", "nam"}, {"resourceId", "zero"}}, "Failed to open resource file"},
        {{{"requestId", "r"}, {"resourceType", "nam"}, {"resourceId", "empty"}}, "Resource file empty"},
        {{{"requestId", "r"}, {"resourceType", "nam"}, {"resourceId", "huge"}}, "Resource file too large"},
    };
    for (auto c : cases) {
        sandbox.host.ClearPostedTexts();
        c.request["type"] = "requestResourceData";
        Send(c.request);
        // The reply carries the requestId back, or an empty string where the request had none, so
        // the page can match it to its question.
        EXPECT_EQ(sandbox.host.Messages(),
                  (std::vector<json>{{{"type", "resourceDataFailed"},
                                      {"requestId", c.request.value("requestId", "")},
                                      {"message", c.message}}}))
            << c.message;
    }

    sandbox.host.ClearPostedTexts();
    Send({{"type", "requestResourceData"}, {"requestId", "r7"}, {"resourceType", "nam"}, {"resourceId", "amp"}});
    // The bytes come back unchanged, including the leading zero, and fileName is the last part of
    // the stored path.
    EXPECT_EQ(OnlyReply("resourceData"), (json{{"type", "resourceData"}, {"requestId", "r7"}, {"resourceType", "nam"},
                                               {"resourceId", "amp"}, {"fileName", "amp.nam"},
                                               {"data", Base64(std::string("\x00\x01NAM", 5))}}));
}

TEST_F(ResourceMessages, PreviewFileIsNamedByTheIdAndZipsAreRefused) {
    Send({{"type", "previewRemoteResource"}, {"resourceType", "ir"}, {"tempResourceId", "abc"}, {"data", Base64("RIFF")}});
    // The full file name is written out here, while the other tests call MakePreviewFileName. A
    // change in how an id becomes a name therefore shows up in this test.
    const fs::path preview = Root() / "temp" / "preview_16654208175385433931.wav";
    EXPECT_EQ(ReadFileText(preview), "RIFF");
    EXPECT_TRUE(controller.GetRemoteResourcePreview().IsActive());
    EXPECT_NE(SessionLog().find("Preview started: ir at " + preview.string()), std::string::npos);
    EXPECT_TRUE(sandbox.host.Messages().empty()) << "previews send no reply";

    Send({{"type", "cancelPreviewResource"}});
    EXPECT_FALSE(fs::exists(preview));
    EXPECT_FALSE(controller.GetRemoteResourcePreview().IsActive());
    // Keeps the log as it is after the first cancel; comparing the whole text later shows that the
    // second one adds no line.
    const std::string logAfterCancel = SessionLog();
    EXPECT_NE(logAfterCancel.find("Preview cancelled"), std::string::npos);
    Send({{"type", "cancelPreviewResource"}});
    EXPECT_EQ(SessionLog(), logAfterCancel) << "a second cancel does nothing";

    // Three requests that must each be refused: a zip, a payload that is not base64, and one with
    // no data at all.
    Send({{"type", "previewRemoteResource"}, {"resourceType", "nam"}, {"tempResourceId", "z"}, {"data", Base64("x")},
          {"isZip", true}});
    Send({{"type", "previewRemoteResource"}, {"resourceType", "nam"}, {"data", "*"}});
    Send({{"type", "previewRemoteResource"}, {"resourceType", "nam"}});
    EXPECT_FALSE(fs::exists(Root() / "temp" / MakePreviewFileName("z", "nam")));
    EXPECT_FALSE(controller.GetRemoteResourcePreview().IsActive());
    const std::string log = SessionLog();
    // Four lines for three requests, because the zip accounts for the first two.
    for (const char* line : {"Preview from zip not supported - select a non-zip model",
                             "Preview failed: no matching resource in zip", "Preview failed: invalid base64 payload",
                             "Preview failed: missing resource type or data"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(ResourceMessages, CancelAfterTwoPreviewsRestoresTheOriginalBinding) {
    Preset rig = MakeChainPreset("rig", "Rig");
    // Fills the optional fields too, so that a restore which brought back just the type and the id
    // would be noticed.
    const ResourceBinding original{.resourceType = "ir",
                                   .resourceId = "hall",
                                   .embeddedId = "embedded-1",
                                   .parameterId = "mix",
                                   .parameterValue = 0.25,
                                   .parameters = {{"mix", 0.25}, {"tone", 0.5}}};
    rig.graph.FindNode("node1")->resources = {original};
    controller.ApplyPreset(rig);
    // Taken from the controller after the preset is applied, so it records what the preview is
    // about to replace. A copy as JSON does not change with the node.
    const json before = BindingsJson(Node("node1").resources);

    // Both previews aim at slot 0 of the same node, so the second one takes the place of the first
    // and not of the original.
    const auto previewRequest = [](const char* id, const char* bytes) {
        return json{{"type", "previewRemoteResource"}, {"resourceType", "ir"}, {"tempResourceId", id},
                    {"nodeId", "node1"}, {"resourceIndex", 0}, {"data", Base64(bytes)}};
    };
    const fs::path first = Root() / "temp" / MakePreviewFileName("first", "ir");
    const fs::path second = Root() / "temp" / MakePreviewFileName("second", "ir");
    Send(previewRequest("first", "one"));
    EXPECT_EQ(Node("node1").resources.at(0).filePath, first);
    // While a preview is bound, the slot names a file and no library record.
    EXPECT_EQ(Node("node1").resources.at(0).resourceId, "");
    Send(previewRequest("second", "two"));
    EXPECT_EQ(Node("node1").resources.at(0).filePath, second);
    EXPECT_FALSE(fs::exists(first)) << "the first preview's file is bound nowhere any more";

    Send({{"type", "cancelPreviewResource"}});
    // Cancelling has to go back past both previews. If the second preview had saved the binding it
    // found, the deleted first file would be restored here.
    EXPECT_EQ(BindingsJson(Node("node1").resources), before);
    // The first scene holds a graph of its own, so the binding has to be restored there as well as
    // in the preset's main graph.
    EXPECT_EQ(BindingsJson(controller.GetCurrentPreset()->scenes.at(0).graph.FindNode("node1")->resources), before);
    EXPECT_FALSE(fs::exists(second));
    // The state still counts as changed after the cancel, although the binding is back to what it
    // was.
    EXPECT_TRUE(controller.IsStateDirty());
}

TEST_F(ResourceMessages, CancelTakesBackABindingSlotThePreviewAdded) {
    Preset rig = MakeChainPreset("rig", "Rig");
    rig.graph.FindNode("node1")->resources = {{.resourceType = "nam", .resourceId = "kept"}};
    controller.ApplyPreset(rig);
    Send({{"type", "previewRemoteResource"}, {"resourceType", "nam"}, {"tempResourceId", "t"}, {"nodeId", "node1"},
          {"resourceIndex", 1}, {"data", Base64("m")}});
    EXPECT_EQ(Node("node1").resources.size(), 2u);
    Send({{"type", "cancelPreviewResource"}});
    // Cancelling removes the slot itself. An emptied binding left at index 1 would still make the
    // count 2.
    ASSERT_EQ(Node("node1").resources.size(), 1u);
    EXPECT_EQ(Node("node1").resources[0].resourceId, "kept");
}

TEST_F(ResourceMessages, PreviewOnAnotherNodeGivesTheFirstNodeBackFirst) {
    // Two effects in the chain give the nodes node1 and node2, both without resources.
    controller.ApplyPreset(MakeChainPreset("rig", "Rig", {kGainTypeKey, kGainTypeKey}));
    // The node's id doubles as the preview id, so each node gets a preview file of its own and the
    // test can tell which one was removed.
    const auto preview = [&](const char* node) {
        Send({{"type", "previewRemoteResource"}, {"resourceType", "nam"}, {"tempResourceId", node}, {"nodeId", node},
              {"data", Base64("m")}});
    };
    preview("node1");
    preview("node2");
    // Checked before the cancel: starting on node2 is what has to clear node1 and delete its file.
    EXPECT_TRUE(Node("node1").resources.empty());
    EXPECT_FALSE(fs::exists(Root() / "temp" / MakePreviewFileName("node1", "nam")));
    EXPECT_EQ(Node("node2").resources.size(), 1u);
    Send({{"type", "cancelPreviewResource"}});
    EXPECT_TRUE(Node("node2").resources.empty());
}

TEST_F(ResourceMessages, CleanupKeepsWhatTheCurrentPresetUsesAndReportsCounts) {
    const fs::path used = Content() / "local" / "used.nam";
    const fs::path spare = Content() / "local" / "spare.nam";
    WriteFileText(used, "u");
    WriteFileText(spare, "s");
    // Both records point at files in the local content folder, so the only difference that counts
    // is whether the preset refers to them.
    ASSERT_TRUE(controller.StoreResourceEntry({.type = "nam", .id = "used", .filePath = used}));
    ASSERT_TRUE(controller.StoreResourceEntry({.type = "nam", .id = "spare", .filePath = spare}));
    Preset rig = MakeChainPreset("rig", "Rig");
    // The preset refers to the record by type and id, with no file path in the binding.
    rig.graph.FindNode("node1")->resources = {{.resourceType = "nam", .resourceId = "used"}};
    controller.ApplyPreset(rig);
    sandbox.host.ClearPostedTexts();

    Send({{"type", "cleanupResourceLibrary"},
          {"resources", {{{"type", "nam"}, {"id", "used"}}, {{"type", "nam"}, {"id", "spare"}}, "junk"}}});
    // The counts add up to the length of the list: 3 requested are 1 removed (spare), 1 skipped
    // (the string "junk" is no record) and 1 kept because it is in use.
    EXPECT_EQ(OnlyReply("resourceCleanupResult"),
              (json{{"type", "resourceCleanupResult"}, {"requested", 3}, {"removed", 1}, {"skipped", 1}, {"skippedUsed", 1}}));
    EXPECT_EQ(Types().front(), "state");
    EXPECT_TRUE(fs::exists(used));
    EXPECT_FALSE(fs::exists(spare));
    EXPECT_FALSE(Library().Contains("nam", "spare"));
    // The removal has reached the index file as well, not just the index in memory.
    EXPECT_EQ(json::parse(ReadFileText(IndexFile())).size(), 1u);

    sandbox.host.ClearPostedTexts();
    // A string in place of the list is refused outright, with a single error and no result
    // message.
    Send({{"type", "cleanupResourceLibrary"}, {"resources", "all"}});
    EXPECT_EQ(sandbox.host.Messages(),
              (std::vector<json>{{{"type", "error"}, {"message", "Cleanup failed"}, {"detail", "Missing resource list"}}}));
}

TEST_F(ResourceMessages, ToneSharingPacksStayInsideTheirFolder) {
    const fs::path folder = Root() / "imports" / "tone-sharing";
    Send({{"type", "importToneSharingPack"}, {"packId", "42"}, {"data", Base64("PK pack")}});
    // Without a fileName the name is made from the packId. The size is that of the decoded bytes:
    // "PK pack" has 7.
    EXPECT_EQ(OnlyReply("toneSharingPackImported"),
              (json{{"type", "toneSharingPackImported"}, {"packId", "42"}, {"fileName", "tone-sharing-pack-42.zip"},
                    {"path", (folder / "tone-sharing-pack-42.zip").generic_string()}, {"byteSize", 7}}));
    EXPECT_NE(SessionLog().find("Imported tone sharing pack 42 -> " + (folder / "tone-sharing-pack-42.zip").string()),
              std::string::npos);

    sandbox.host.ClearPostedTexts();
    Send({{"type", "importToneSharingPack"}, {"fileName", "../../evil"}, {"data", Base64("x")}});
    const json evilReply = OnlyReply("toneSharingPackImported");
    const fs::path evil = evilReply.at("path").get<std::string>();
    // Whatever the name became, the file must lie directly in the import folder, and the path and
    // fileName in the reply must agree.
    EXPECT_EQ(evil, folder / evilReply.at("fileName").get<std::string>());
    // The leading "../../" is gone and a suffix follows "evil", as with the changed file name of a
    // local save.
    EXPECT_TRUE(evil.filename().string().starts_with("evil-")) << evil;
    EXPECT_TRUE(fs::exists(evil));
    Send({{"type", "importToneSharingPack"}, {"data", "*"}});
    EXPECT_EQ(OnlyReply("toneSharingPackImportFailed").at("message"), "Invalid pack payload");

    sandbox.host.ClearPostedTexts();
    // The path starts inside the import folder, but its two ".." steps lead to "settings" in the
    // user data root. A check that merely compared the beginning of the text would let it through.
    Send({{"type", "deleteImportedToneSharingPack"}, {"path", (folder / ".." / ".." / "settings").string()}});
    EXPECT_EQ(sandbox.host.Messages(), (std::vector<json>{{{"type", "toneSharingPackDeleteFailed"},
                                                           {"message", "Refusing to delete outside tone-sharing imports"}}}));
    Send({{"type", "deleteImportedToneSharingPack"}, {"path", evil.string()}});
    // The path is the one an earlier reply gave, so this also shows that such a path is accepted
    // for deletion as it stands.
    EXPECT_EQ(OnlyReply("toneSharingPackDeleted"),
              (json{{"type", "toneSharingPackDeleted"}, {"path", evil.generic_string()}, {"removed", true}}));
    EXPECT_FALSE(fs::exists(evil));
    EXPECT_NE(SessionLog().find("Deleted imported tone sharing pack -> " + evil.string()), std::string::npos);
}

// A pack has the bound of a preview and of what the library reads back; past it nothing is written
// and the page is told why.
TEST_F(ResourceMessages, APackLargerThanTheBoundIsRefusedWithTheReason) {
    const fs::path folder = Root() / "imports" / "tone-sharing";
    // The text as the page sends it, written out here (the JSON library takes long over 90 MB):
    // base64 of one byte past the real bound.
    std::string big = R"({"type": "importToneSharingPack", "packId": "big", "fileName": "big.zip", "data": ")";
    // Four characters stand for three bytes, so the byte count is rounded up to whole groups. With
    // a bound of 10 it would be (10 + 1 + 2) / 3 * 4 = 16 characters, which decode to 12 bytes.
    big.append((kMaxResourceDataBytes + 1 + 2) / 3 * 4, 'A').append("\"}");
    // Passed on as raw text, because Send would need a JSON value built from it first.
    controller.HandleMessage(big);
    EXPECT_EQ(sandbox.host.Messages(), (std::vector<json>{{{"type", "toneSharingPackImportFailed"},
                                                           {"message", "Invalid pack payload"},
                                                           {"detail", "The pack is larger than 64 MB"}}}));
    EXPECT_FALSE(fs::exists(folder)) << "nothing written";
}

// Names the safe-name rules reduce to the same text each keep a pack of their own; the path a reply
// gives deletes that pack alone, and the same name imported again replaces its own pack.
TEST_F(ResourceMessages, ToneSharingPacksWithNamesThatReduceAlikeKeepTheirOwnFiles) {
    // Imports a pack and returns the path from the reply. Clearing first leaves one reply of this
    // type even when a test imports several times.
    const auto import = [&](const std::string& fileName, const std::string& bytes) {
        sandbox.host.ClearPostedTexts();
        Send({{"type", "importToneSharingPack"}, {"packId", fileName}, {"fileName", fileName}, {"data", Base64(bytes)}});
        return fs::path(OnlyReply("toneSharingPackImported").at("path").get<std::string>());
    };
    const fs::path guitar = import("ギター.zip", "guitar tones");
    const fs::path bass = import("ベース.zip", "bass tones");
    // Neither name has an ASCII letter before ".zip", so the reduced text alone could not tell
    // them apart.
    EXPECT_NE(guitar, bass);
    EXPECT_EQ(ReadFileText(guitar), "guitar tones");
    EXPECT_EQ(ReadFileText(bass), "bass tones");
    EXPECT_EQ(guitar.parent_path(), Root() / "imports" / "tone-sharing");
    EXPECT_EQ(bass.parent_path(), guitar.parent_path());
    EXPECT_EQ(guitar.extension(), ".zip");

    // The same name leads to the same path again, so a second import replaces the pack and does
    // not add another beside it.
    EXPECT_EQ(import("ギター.zip", "guitar tones, second edition"), guitar);
    EXPECT_EQ(ReadFileText(guitar), "guitar tones, second edition");
    // The other pack must not be touched by the replacement.
    EXPECT_EQ(ReadFileText(bass), "bass tones");

    sandbox.host.ClearPostedTexts();
    Send({{"type", "deleteImportedToneSharingPack"}, {"path", bass.string()}});
    EXPECT_EQ(OnlyReply("toneSharingPackDeleted").at("removed"), true);
    EXPECT_FALSE(fs::exists(bass));
    // Deleting one pack leaves the other, with its newer content, in place.
    EXPECT_EQ(ReadFileText(guitar), "guitar tones, second edition");
}

} // namespace
} // namespace guitarfx::testing
