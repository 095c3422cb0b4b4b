#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/CompositeEffectDefinition.h"
#include "engine/PresetJson.h"
#include "library/ResourceImport.h"
#include "library/ResourceLibraryFile.h"
#include "platform/DocumentFile.h"
#include "storage/AppPaths.h"
#include "tests/controller/SignalPathEditSupport.h"
#include "tests/support/FileText.h"

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The bound is lowered so a document just past it stays small; every document is read back with
// the same bound.
constexpr std::uintmax_t kLimit = 48 << 10;

// Every file the user-data folder holds, with its content, the session log aside.
std::map<fs::path, std::string> StoredFiles() {
    std::map<fs::path, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(GetUserDataRoot())) {
        if (entry.is_regular_file() && entry.path().parent_path().filename() != "logs")
            files[entry.path()] = ReadFileText(entry.path());
    }
    return files;
}

std::string Base64Payload() { return "UklGRg=="; }

class DocumentReadBound : public ::testing::Test {
protected:
    DocumentReadBound() { Start(); }

    // A start, or a restart over what the last run stored.
    void Start() {
        controller.reset();
        controller = std::make_unique<PluginController>(sandbox.host);
        controller->Initialize();
        Send({{"type", "uiReady"}});
    }
    void Send(const json& message) {
        sandbox.host.ClearPostedTexts();
        controller->HandleMessage(message.dump());
    }
    std::vector<std::string> Types() const { return sandbox.host.MessageTypes(); }
    json Last(const std::string& type) const {
        const auto found = sandbox.host.MessagesOfType(type);
        return found.empty() ? json() : found.back();
    }
    json Settings() const { return json::parse(ReadFileText(GetAppSettingsPath())); }

    ScopedDocumentByteLimit limit{kLimit};
    ControllerSandbox sandbox;
    std::unique_ptr<PluginController> controller;
};

// Two settings that each fit but not together: the second is refused with an error, the file and
// the settings in use keep the first, and the next start reads them back whole.
TEST_F(DocumentReadBound, ASettingPastTheBoundIsRefusedAndTheStoredSettingsStay) {
    const std::string half(kLimit / 2 + 1024, 'a');
    Send({{"type", "setSetting"}, {"key", "notes.first"}, {"value", half}});
    EXPECT_EQ(Types(), std::vector<std::string>{}) << "a setting that fits is taken quietly";
    const std::string stored = ReadFileText(GetAppSettingsPath());

    Send({{"type", "setSetting"}, {"key", "notes.second"}, {"value", half}});
    ASSERT_EQ(Types(), std::vector<std::string>{"error"});
    EXPECT_EQ(Last("error")["message"], "Setting not saved");
    EXPECT_NE(Last("error")["detail"].get<std::string>().find("a document may hold"), std::string::npos)
        << Last("error")["detail"];
    EXPECT_EQ(ReadFileText(GetAppSettingsPath()), stored);

    // The page's own settings are held to the same bound.
    Send({{"type", "uiSettingsChanged"}, {"settings", {{"zoom", 1.5}, {"draft", half}}}});
    ASSERT_EQ(Types(), std::vector<std::string>{"error"});
    EXPECT_EQ(ReadFileText(GetAppSettingsPath()), stored);

    // Nothing refused lingers in memory to ride along with the next save.
    Send({{"type", "setSetting"}, {"key", "theme"}, {"value", "light"}});
    EXPECT_EQ(Types(), std::vector<std::string>{});
    EXPECT_EQ(Settings()["notes.first"], half);
    EXPECT_FALSE(Settings().contains("notes.second"));
    EXPECT_NE(Settings().value("uiZoom", json()), 1.5);

    Start();
    EXPECT_FALSE(fs::exists(GetAppSettingsPath().string() + ".corrupt")) << "the next start reads what was saved";
    EXPECT_EQ(Settings()["notes.first"], half);
    EXPECT_EQ(Settings()["theme"], "light");
}

// Resources whose records together pass the bound: the one that would pass it is refused and not
// listed, and after a restart every resource stored before is still there.
TEST_F(DocumentReadBound, AResourceImportPastTheBoundIsRefusedAndTheLibraryStays) {
    const auto import = [&](const std::string& id, const std::string& description) {
        Send({{"type", "importRemoteResource"},
              {"resourceType", "ir"},
              {"resourceId", id},
              {"name", id},
              {"description", description},
              {"fileName", id + ".wav"},
              {"data", Base64Payload()}});
    };
    const std::string third(kLimit / 3, 'd');
    import("one", third);
    import("two", third);
    ASSERT_EQ(Last("resourceImported")["id"], "two");
    const std::string stored = ReadFileText(GetResourceLibraryIndexPath(GetUserDataRoot()));

    import("three", third);
    EXPECT_TRUE(Last("resourceImported").is_null());
    ASSERT_FALSE(Last("resourceImportFailed").is_null());
    EXPECT_NE(Last("resourceImportFailed")["detail"].get<std::string>().find("a document may hold"), std::string::npos);
    EXPECT_EQ(ReadFileText(GetResourceLibraryIndexPath(GetUserDataRoot())), stored);
    EXPECT_FALSE(controller->GetResourceLibraryIndex().Contains("ir", "three"));

    Start();
    EXPECT_FALSE(fs::exists(GetResourceLibraryIndexPath(GetUserDataRoot()).string() + ".corrupt"));
    EXPECT_TRUE(controller->GetResourceLibraryIndex().Contains("ir", "one"));
    EXPECT_TRUE(controller->GetResourceLibraryIndex().Contains("ir", "two"));
    EXPECT_FALSE(controller->GetResourceLibraryIndex().Contains("ir", "three"));
}

// A text no record needs is refused before any file is written, whatever room the index has.
TEST(ResourceTextBound, AnOversizedTextIsRefusedBeforeAnythingIsWritten) {
    ControllerSandbox sandbox;
    PluginController controller(sandbox.host);
    controller.Initialize();
    const std::string tooLong(kMaxResourceTextBytes + 1, 'x');
    for (const char* member : {"description", "name", "category"}) {
        sandbox.host.ClearPostedTexts();
        json message = {{"type", "importRemoteResource"}, {"resourceType", "ir"}, {"resourceId", "r"},
                        {"fileName", "r.wav"},          {"data", Base64Payload()}};
        message[member] = tooLong;
        controller.HandleMessage(message.dump());
        const auto failed = sandbox.host.MessagesOfType("resourceImportFailed");
        ASSERT_EQ(failed.size(), 1u) << member;
        EXPECT_EQ(failed[0]["detail"], "Resource " + std::string(member) + " is longer than 65536 bytes");
        EXPECT_FALSE(fs::exists(GetResourceContentFolder(GetUserDataRoot()) / "remote" / "r.wav")) << member;
    }
}

// Every other document a page message changes: a change past the bound is answered with an error
// and leaves every stored file as it was.
TEST_F(DocumentReadBound, EveryDocumentRefusesAChangePastTheBound) {
    const std::string big(kLimit + 1024, 'b');
    CompositeEffectDefinition composite;
    composite.id = "big";
    composite.name = big;
    composite.innerGraph = MakeNamedChain("", {"stage"}).graph;
    json compositeJson;
    to_json(compositeJson, composite);
    // A riff to mark as used.
    WriteFileText(GetUserDataRoot() / "riff-library" / "riff-library-index.json",
                  json{{"riffs", {{{"id", "r1"}, {"title", "Riff"}, {"takes", json::array()}}}}}.dump());
    Start();

    const struct {
        json message;
        const char* error;
    } cases[] = {
        {{{"type", "savePreset"},
          {"presetId", "big"},
          {"name", "Big"},
          {"description", big},
          {"preset", json::parse(SerializePreset(MakeNamedChain("big", {"stage"})))}},
         "Failed to save preset"},
        {{{"type", "saveCompositeDefinition"}, {"definition", compositeJson}}, "Composite save failed"},
        {{{"type", "saveEffectLayout"}, {"effectType", "amp"}, {"layoutId", "big"}, {"layout", {{"note", big}}}},
         "Save layout failed"},
        {{{"type", "setSetlists"}, {"setlists", {{{"id", "s1"}, {"name", big}}}}}, "Failed to save preset document"},
        {{{"type", "setPresetFolders"}, {"folders", {{{"id", "f1"}, {"name", big}}}}}, "Failed to save preset document"},
        {{{"type", "saveBlendDefinition"}, {"blend", {{"id", "b1"}, {"name", big}}}}, "Blend save failed"},
        {{{"type", "markRiffUsed"}, {"riffId", "r1"}, {"used", true}, {"songTitle", big}}, "Riff Library"},
    };
    for (const auto& c : cases) {
        const std::string type = c.message["type"];
        const std::map<fs::path, std::string> before = StoredFiles();
        Send(c.message);
        ASSERT_EQ(sandbox.host.MessagesOfType("error").size(), 1u) << type;
        EXPECT_EQ(Last("error")["message"], c.error) << type;
        EXPECT_TRUE(StoredFiles() == before) << type << ": a stored file changed";
    }
    EXPECT_EQ(controller->GetCompositeLibrary().FindDefinition("big"), nullptr);
}

} // namespace
} // namespace guitarfx::testing
