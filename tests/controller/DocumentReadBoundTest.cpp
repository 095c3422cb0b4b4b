#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/CompositeEffectDefinition.h"
#include "engine/PathText.h"
#include "engine/PresetJson.h"
#include "library/ResourceImport.h"
#include "library/ResourceLibraryFile.h"
#include "platform/DocumentFile.h"
#include "storage/AppPaths.h"
#include "storage/FileUtilities.h"
#include "tests/controller/SignalPathEditSupport.h"
#include "tests/support/FileText.h"
#include "tests/support/WavBytes.h"

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The bound is lowered so a document just past it stays small; every document is read back with
// the same bound.
constexpr std::uintmax_t kLimit = 48 << 10;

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

// A theme is a setting like any other: one past the bound is refused and answered, and the
// settings changed after it are saved.
TEST_F(DocumentReadBound, AThemePastTheBoundIsRefusedAndLaterSettingsAreSaved) {
    Send({{"type", "setTheme"}, {"theme", "light"}});
    Send({{"type", "setTheme"}, {"theme", std::string(kLimit + 1024, 't')}});
    ASSERT_EQ(Types(), std::vector<std::string>{"error"});
    EXPECT_EQ(Last("error")["message"], "Setting not saved");
    EXPECT_NE(Last("error")["detail"].get<std::string>().find("a document may hold"), std::string::npos);
    Send({{"type", "getTheme"}});
    EXPECT_EQ(Last("theme")["theme"], "light");

    Send({{"type", "setSetting"}, {"key", "notes.small"}, {"value", "kept"}});
    EXPECT_EQ(Types(), std::vector<std::string>{});
    EXPECT_EQ(Settings()["notes.small"], "kept");
    EXPECT_EQ(Settings()["theme"], "light");
}

// Settings a host hands back are held to the same bound: past it they are not taken, and the
// next setting is saved.
TEST_F(DocumentReadBound, RestoredSettingsPastTheBoundAreNotTaken) {
    controller->SetState(json{{"appSettings", {{"notes.restored", std::string(kLimit + 1024, 'r')}}}}.dump());
    EXPECT_FALSE(controller->GetAppSettings().contains("notes.restored"));

    Send({{"type", "setSetting"}, {"key", "notes.small"}, {"value", "kept"}});
    EXPECT_EQ(Types(), std::vector<std::string>{});
    EXPECT_EQ(Settings()["notes.small"], "kept");
}

// Every writer of the settings, each with the document filled to the bound so that its change
// passes it: the change is answered with the settings' error, and the stored settings, those in
// use and what they drive stay as they were.
TEST_F(DocumentReadBound, EveryWriterOfTheSettingsRefusesAChangePastTheBound) {
    Preset rig = MakeNamedChain("rig", {"cab"});
    rig.graph.FindNode("cab")->type = kIrCabTypeKey;
    const json rigDocument = json::parse(SerializePreset(rig));
    Send({{"type", "loadPreset"}, {"preset", rigDocument}});
    WavBytes impulse;
    impulse.Riff().Fmt(1, 1, 48000, 16).Data(64 * 2).U16(0x7FFF);
    for (int i = 1; i < 64; ++i)
        impulse.U16(0);
    const fs::path impulseFile = impulse.WriteTo(sandbox.temp, "impulse.wav");

    const auto fillToTheBound = [&] {
        Send({{"type", "setSetting"}, {"key", "notes.fill"}, {"value", ""}});
        const std::size_t unfilled = ReadFileText(GetAppSettingsPath()).size();
        Send({{"type", "setSetting"}, {"key", "notes.fill"}, {"value", std::string(kLimit - unfilled, 'f')}});
        ASSERT_EQ(ReadFileText(GetAppSettingsPath()).size(), kLimit);
    };
    const auto inUse = [&] {
        return json{{"settings", controller->GetAppSettings()},
                    {"bpm", controller->GetMetronomeBpm()},
                    {"autoInput", controller->GetMixer().autoLevelInput.load()},
                    {"autoOutput", controller->GetMixer().autoLevelOutput.load()},
                    {"signalLevels", controller->GetMixer().IsSignalLevelsEnabled()},
                    {"riffLibrary", PathToUtf8(controller->GetRiffLibraryRoot())}};
    };
    const json messages[] = {
        {{"type", "setTheme"}, {"theme", "a longer theme"}},
        {{"type", "setSignalDiagnosticsEnabled"}, {"enabled", false}},
        {{"type", "setAutoLevel"}, {"autoInput", true}, {"autoOutput", true}},
        {{"type", "setMetronome"}, {"bpm", 133.25}, {"beatPattern", "xoxo"}},
        {{"type", "setRiffLibraryPath"}, {"path", "riffs-elsewhere"}},
        {{"type", "loadPreset"}, {"presetId", "another-preset"}, {"preset", rigDocument}},
        {{"type", "loadIR"}, {"path", PathToUtf8(impulseFile)}},
    };
    for (const json& message : messages) {
        const std::string type = message["type"];
        fillToTheBound();
        const std::string stored = ReadFileText(GetAppSettingsPath());
        const json before = inUse();
        Send(message);
        ASSERT_EQ(sandbox.host.MessagesOfType("error").size(), 1u) << type;
        EXPECT_EQ(Last("error")["message"], "Setting not saved") << type;
        EXPECT_EQ(ReadFileText(GetAppSettingsPath()), stored) << type;
        EXPECT_EQ(inUse(), before) << type;
    }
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

// An import whose record the index cannot take, because it would pass the bound, leaves every
// file as it was: a new resource's file is not made, and a replaced resource keeps its record
// with the bytes that record was stored with. Taken, a re-import replaces the file.
TEST_F(DocumentReadBound, AnImportTheIndexRefusesLeavesTheFilesAsTheyWere) {
    const std::string tooLong(kLimit, 'd');
    for (const char* type : {"importRemoteResource", "saveLocalLibraryResource"}) {
        SCOPED_TRACE(type);
        const std::string id = std::string(type) + "-cab";
        const auto import = [&](const std::string& bytes, const std::string& description) {
            Send({{"type", type},
                  {"resourceType", "ir"},
                  {"resourceId", id},
                  {"description", description},
                  {"fileName", id + ".wav"},
                  {"data", EncodeBase64({bytes.begin(), bytes.end()})}});
        };
        const auto record = [&] { return controller->GetResourceLibraryIndex().Find("ir", id); };

        std::map<fs::path, std::string> before = StoredFiles(GetUserDataRoot());
        import("first bytes", tooLong);
        ASSERT_FALSE(Last("resourceImportFailed").is_null());
        EXPECT_TRUE(StoredFiles(GetUserDataRoot()) == before) << "a refused new resource leaves no file";

        import("first bytes", "first");
        ASSERT_FALSE(Last("resourceImported").is_null());
        const fs::path file = record()->filePath;
        ASSERT_EQ(ReadFileText(file), "first bytes");

        before = StoredFiles(GetUserDataRoot());
        import("second bytes", tooLong);
        ASSERT_FALSE(Last("resourceImportFailed").is_null());
        EXPECT_TRUE(StoredFiles(GetUserDataRoot()) == before) << "the old file keeps its bytes and nothing is left beside it";
        EXPECT_EQ(record()->description, "first");

        import("second bytes", "second");
        ASSERT_FALSE(Last("resourceImported").is_null());
        EXPECT_EQ(record()->filePath, file);
        EXPECT_EQ(record()->description, "second");
        EXPECT_EQ(ReadFileText(file), "second bytes");
        EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
            << "nothing is left beside the file";
    }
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
        const std::map<fs::path, std::string> before = StoredFiles(GetUserDataRoot());
        Send(c.message);
        ASSERT_EQ(sandbox.host.MessagesOfType("error").size(), 1u) << type;
        EXPECT_EQ(Last("error")["message"], c.error) << type;
        EXPECT_TRUE(StoredFiles(GetUserDataRoot()) == before) << type << ": a stored file changed";
    }
    EXPECT_EQ(controller->GetCompositeLibrary().FindDefinition("big"), nullptr);
}

} // namespace
} // namespace guitarfx::testing
