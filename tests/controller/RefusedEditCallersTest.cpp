#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/PathText.h"
#include "engine/PresetFile.h"
#include "library/RemoteResourcePreview.h"
#include "library/ResourceData.h"
#include "storage/AppPaths.h"
#include "storage/FileUtilities.h"
#include "storage/SessionLog.h"
#include "tests/controller/SignalPathEditSupport.h"
#include "tests/support/FileText.h"
#include "tests/support/WavBytes.h"

// What follows a node edit that a preset pushed past the node bound refuses: the callers stop
// there, so no file the node still binds is deleted and nothing is stored or reported as done.

namespace guitarfx::testing {
namespace {

using nlohmann::json;
using Types_ = std::vector<std::string>;
namespace fs = std::filesystem;

std::string Base64(const std::string& text) { return EncodeBase64({text.begin(), text.end()}); }

// Every file a binding of the preset names, in its working graph and in its scenes.
std::vector<fs::path> BoundFiles(const Preset& preset) {
    std::vector<fs::path> files;
    auto collect = [&](const GraphDefinition& graph) {
        for (const GraphNode& node : graph.nodes) {
            for (const ResourceBinding& binding : node.resources) {
                if (!binding.filePath.empty())
                    files.push_back(binding.filePath);
            }
        }
    };
    collect(preset.graph);
    for (const PresetScene& scene : preset.scenes)
        collect(scene.graph);
    return files;
}

class RefusedEditCallers : public SignalPathEditTest {
protected:
    // __input__ -> a -> one -> two -> cab -> b -> __output__, with "one" and "two" running
    // "composite:grown" and "cab" an impulse-response cabinet.
    static Preset Rig() {
        Preset rig = MakeNamedChain("rig", {"a", "one", "two", "cab", "b"});
        for (const char* id : {"one", "two"})
            rig.graph.FindNode(id)->type = "composite:grown";
        rig.graph.FindNode("cab")->type = kIrCabTypeKey;
        return rig;
    }

    static json Preview(const std::string& tempId, const std::string& nodeId) {
        return {{"type", "previewRemoteResource"}, {"resourceType", "ir"}, {"tempResourceId", tempId},
                {"nodeId", nodeId}, {"resourceIndex", 0}, {"data", Base64(tempId)}};
    }
    static fs::path PreviewFile(const std::string& tempId) {
        return GetUserDataRoot() / "temp" / MakePreviewFileName(tempId, "ir");
    }
    static std::string SessionLog() { return ReadFileText(GetSessionLogPath(GetUserDataRoot())); }
    const RemoteResourcePreview& PreviewState() const { return controller.GetRemoteResourcePreview(); }

    // Every file the current preset or its running slot binds is on disk.
    void ExpectEveryBoundFileExists() {
        for (const fs::path& file : BoundFiles(Current()))
            EXPECT_TRUE(fs::exists(file)) << file;
        const auto* slot = controller.GetMixer().FindSlot("rig");
        ASSERT_NE(slot, nullptr);
        for (const GraphNode& node : slot->graph.GetDefinition().nodes) {
            for (const ResourceBinding& binding : node.resources)
                EXPECT_TRUE(binding.filePath.empty() || fs::exists(binding.filePath)) << binding.filePath;
        }
    }
};

// The cancel's restore is refused: the node keeps binding the preview, which plays on and whose
// file stays; once an edit brings the preset back within the bound, a save stores what the node
// had before the preview and a second cancel gives the node back.
TEST_F(RefusedEditCallers, ACancelWhoseRestoreIsRefusedKeepsThePreviewItsNodeBinds) {
    PlayWithGrownComposite(Rig());
    Send(Preview("first", "a"));
    const fs::path first = PreviewFile("first");
    ASSERT_EQ(CurrentNode("a")->resources.at(0).filePath, first);
    GrowPastTheBound();

    sandbox.host.ClearPostedTexts();
    Send({{"type", "cancelPreviewResource"}});
    EXPECT_EQ(OnlyError(), json({{"message", "Cancel preview failed"}, {"detail", kPastTheNodeBound}}));
    EXPECT_EQ(Types(), Types_{"error"});
    EXPECT_TRUE(fs::exists(first));
    EXPECT_EQ(CurrentNode("a")->resources.at(0).filePath, first);
    EXPECT_EQ(RunningNode("rig", "a")->resources.at(0).filePath, first);
    ExpectEveryBoundFileExists();
    EXPECT_TRUE(PreviewState().IsActive());
    EXPECT_EQ(PreviewState().File(), first);
    EXPECT_EQ(SessionLog().find("Preview cancelled"), std::string::npos);

    sandbox.host.ClearPostedTexts();
    Send({{"type", "deleteSignalPathNode"}, {"nodeId", "two"}});
    Send({{"type", "savePreset"}, {"name", "Kept"}, {"presetId", "kept"}});
    ASSERT_TRUE(Replies("error").empty()) << Replies("error").front().dump();
    const std::optional<Preset> saved = LoadPresetFile(sandbox.UserPresets() / "kept.json");
    ASSERT_TRUE(saved.has_value());
    // A preview is not saved: the file holds what the node had before it.
    ASSERT_NE(saved->graph.FindNode("a"), nullptr);
    EXPECT_TRUE(saved->graph.FindNode("a")->resources.empty());
    for (const fs::path& file : BoundFiles(*saved))
        EXPECT_TRUE(fs::exists(file)) << file;

    Send({{"type", "cancelPreviewResource"}});
    EXPECT_TRUE(Replies("error").empty());
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(CurrentNode("a")->resources.empty());
    EXPECT_FALSE(PreviewState().IsActive());
    EXPECT_NE(SessionLog().find("Preview cancelled"), std::string::npos);
}

// A preview whose binding, or the restore of the node an earlier preview changed, is refused
// starts nothing: the nodes keep what they had, no file they bind is deleted, the refused
// preview's own file is not left behind, and the earlier preview stays the one a cancel ends.
struct RefusedPreviewCase {
    const char* name;
    const char* earlierNode; // nullptr: no earlier preview
    const char* node;

    friend void PrintTo(const RefusedPreviewCase& c, std::ostream* out) { *out << c.name; }
};

class RefusedPreview : public RefusedEditCallers, public ::testing::WithParamInterface<RefusedPreviewCase> {};

TEST_P(RefusedPreview, StartsNothingAndDeletesNoBoundFile) {
    const RefusedPreviewCase& c = GetParam();
    PlayWithGrownComposite(Rig());
    if (c.earlierNode != nullptr)
        Send(Preview("first", c.earlierNode));
    const GraphDefinition before = CurrentGraph();
    const bool activeBefore = PreviewState().IsActive();
    const PreviewPlace placeBefore = PreviewState().Place();
    const fs::path fileBefore = PreviewState().File();
    GrowPastTheBound();

    sandbox.host.ClearPostedTexts();
    Send(Preview("second", c.node));
    EXPECT_EQ(OnlyError(), json({{"message", "Preview failed"}, {"detail", kPastTheNodeBound}}));
    EXPECT_EQ(Types(), Types_{"error"});
    EXPECT_EQ(CurrentGraph(), before);
    ExpectEveryBoundFileExists();
    EXPECT_EQ(fs::exists(PreviewFile("first")), c.earlierNode != nullptr);
    EXPECT_FALSE(fs::exists(PreviewFile("second")));
    EXPECT_EQ(PreviewState().IsActive(), activeBefore);
    EXPECT_EQ(PreviewState().Place(), placeBefore);
    EXPECT_EQ(PreviewState().File(), fileBefore);
    EXPECT_EQ(SessionLog().find("Preview started: ir at " + PathToUtf8(PreviewFile("second"))), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(RefusedEditCallers, RefusedPreview,
                         ::testing::Values(RefusedPreviewCase{"First", nullptr, "a"},
                                           RefusedPreviewCase{"AgainOnTheSameNode", "a", "a"},
                                           RefusedPreviewCase{"OnAnotherNode", "a", "b"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The other callers of a node edit: a refusal is their one answer; nothing is stored, bound or
// reported as done after it.
TEST_F(RefusedEditCallers, OtherCallersAnswerTheRefusalAndStopThere) {
    PlayThenGrowPastTheBound(Rig());
    const GraphDefinition before = CurrentGraph();
    const std::size_t runningNodes = controller.GetMixer().FindSlot("rig")->graph.GetDefinition().nodes.size();
    WavBytes wav;
    wav.Riff().Fmt(1, 1, 48000, 16).Data(2).U16(0x7FFF);
    const fs::path impulse = wav.WriteTo(sandbox.temp, "room.wav");
    const std::string impulseText = PathToUtf8(impulse);

    struct Case {
        const char* name;
        std::function<void()> act;
        json error;
        // A record stored before the refused binding is answered with the state as it now is.
        Types_ types = {"error"};
    };
    const Case cases[] = {
        {"a file sent for the library and a node",
         [&] {
             Send({{"type", "saveLocalLibraryResource"}, {"resourceType", "ir"}, {"fileName", "Room.wav"},
                   {"data", Base64(ReadFileText(impulse))}, {"nodeId", "a"}, {"resourceIndex", 0}});
         },
         {{"message", "Update resource failed"}, {"detail", kPastTheNodeBound}},
         {"error", "state", "compositeLibrary", "effectCatalog"}},
        {"a file chosen for a node",
         [&] {
             sandbox.host.ScriptDialogResult({.success = true, .path = impulse});
             Send({{"type", "browseNodeResource"}, {"nodeId", "cab"}, {"resourceType", "ir"}, {"resourceIndex", 0}});
             sandbox.host.PumpMessageThread();
         },
         {{"message", "Update resource failed"}, {"detail", kPastTheNodeBound}},
         {"error", "state", "compositeLibrary", "effectCatalog"}},
        {"loadIR",
         [&] { Send({{"type", "loadIR"}, {"path", impulseText}}); },
         {{"message", "IR file not found"}, {"detail", impulseText + ": " + kPastTheNodeBound}}},
        {"a file bound and applied to the first node of a type",
         [&] { EXPECT_FALSE(controller.SetResourceOnNodesOfType(kIrCabTypeKey, "ir", impulse, true)); },
         {{"message", "Update resource failed"}, {"detail", kPastTheNodeBound}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox.host.ClearPostedTexts();
        c.act();
        EXPECT_EQ(OnlyError(), c.error);
        EXPECT_EQ(Types(), c.types);
        EXPECT_EQ(CurrentGraph(), before);
        EXPECT_EQ(controller.GetMixer().FindSlot("rig")->graph.GetDefinition().nodes.size(), runningNodes);
        EXPECT_FALSE(controller.GetAppSettings().contains("lastIRPath"));
    }
}

} // namespace
} // namespace guitarfx::testing
