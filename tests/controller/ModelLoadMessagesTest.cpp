/*
 * Sends the page's load and browse messages for neural models and impulse responses to a
 * controller and checks each outcome in several places. Most tests start from one rig that the
 * fixture loads into slot "rig", with a small model and an impulse file written to the sandbox. A
 * load is followed from the message to the posted reply, the binding in the edited preset, the
 * binding and loaded resource in the running slot, and the settings file on disk. Posted texts
 * pile up in the sandbox host, so tests that send several messages clear them before counting
 * replies.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/PathText.h"
#include "storage/AppPaths.h"
#include "storage/FileUtilities.h"
#include "tests/controller/SignalPathEditSupport.h"
#include "tests/support/GainModelFile.h"
#include "tests/support/WavBytes.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A mono 16-bit impulse: one full-scale sample, then silence.
fs::path WriteImpulse(const TempFolder& folder, const std::string& name) {
    WavBytes wav;
    // The data size is given up front as 64 samples of 2 bytes, 128 bytes in all. One sample is
    // written here and the loop adds the other 63, so the size and the loop bound must change
    // together.
    wav.Riff().Fmt(1, 1, 48000, 16).Data(64 * 2).U16(0x7FFF);
    for (int i = 1; i < 64; ++i)
        wav.U16(0);
    return wav.WriteTo(folder, name);
}

// Reads the file afresh on each call, so a test sees what really reached the disk and not the
// controller's copy in memory. The parser throws if the file is missing or holds no valid JSON, so
// call this only after something has been saved.
json SavedSettings() {
    std::ifstream file(GetAppSettingsPath());
    return json::parse(file);
}

class ModelLoadMessages : public SignalPathEditTest {
protected:
    // __input__ -> amp (neural model) -> cab -> cab2 (impulse responses) -> __output__.
    void SetUp() override {
        SignalPathEditTest::SetUp();
        Load(Rig());
    }
    // The chain is built first and the node types are set afterwards. "amp" and "cab" start
    // without bindings, while "cab2" carries the library id "kept", which lets a test see whether
    // a load touched the second cabinet.
    static Preset Rig() {
        Preset rig = MakeNamedChain("rig", {"amp", "cab", "cab2"});
        rig.graph.FindNode("amp")->type = kNamAmpTypeKey;
        rig.graph.FindNode("cab")->type = kIrCabTypeKey;
        rig.graph.FindNode("cab2")->type = kIrCabTypeKey;
        rig.graph.FindNode("cab2")->resources = {{.resourceType = "ir", .resourceId = "kept"}};
        return rig;
    }

    // The path the node's first binding holds, in the preset and in the slot that runs it.
    fs::path BoundPath(const std::string& nodeId) {
        const GraphNode* node = CurrentNode(nodeId);
        const GraphNode* running = RunningNode("rig", nodeId);
        // An empty path stands for a missing node or a missing binding on either side. Comparing
        // the result with a real file therefore fails, and comparing it with an empty path checks
        // that no model is bound.
        if (node == nullptr || running == nullptr || node->resources.empty() || running->resources.empty())
            return {};
        EXPECT_EQ(node->resources[0].filePath, running->resources[0].filePath);
        return node->resources[0].filePath;
    }
    // Asks the processor in the slot, not the preset, because a binding can name a file without
    // anything being loaded from it. Slot "rig" and the node must exist, since neither lookup is
    // checked for null.
    bool RunningNodeLoaded(const std::string& nodeId) {
        return controller.GetMixer().FindSlot("rig")->graph.GetNodeProcessor(nodeId)->IsResourceLoaded();
    }

    // Both files are written while the fixture object is constructed, after the base class has
    // made the sandbox and before SetUp loads the rig. The test framework builds a new fixture for
    // each test, so no file carries over.
    fs::path model = WriteGainModel(sandbox.temp / "amp.nam", 0.5);
    fs::path impulse = WriteImpulse(sandbox.temp, "room.wav");
};

TEST_F(ModelLoadMessages, LoadModelBindsTheFileRemembersItAndAnswers) {
    struct Case {
        const char* name;
        json members;
    };
    const fs::path other = WriteGainModel(sandbox.temp / "other.nam", 0.25);
    const Case cases[] = {
        {"path wins over filePath", {{"path", PathToUtf8(model)}, {"filePath", PathToUtf8(other)}}},
        {"an empty path falls back to filePath", {{"path", ""}, {"filePath", PathToUtf8(model)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one controller, so the earlier reply must go before Types() can be
        // expected to hold exactly one entry.
        sandbox.host.ClearPostedTexts();
        json message = c.members;
        message["type"] = "loadModel";
        Send(message);
        ASSERT_EQ(Types(), std::vector<std::string>{"modelLoaded"});
        // The reply tells which of the two members was used: in the first case "filePath" names
        // other.nam, yet amp.nam has to come back.
        EXPECT_EQ(Replies("modelLoaded")[0]["path"], PathToUtf8(model));
        EXPECT_EQ(BoundPath("amp"), model);
        EXPECT_EQ(CurrentNode("amp")->resources[0].resourceType, "nam");
        EXPECT_TRUE(RunningNodeLoaded("amp"));
        EXPECT_EQ(SavedSettings()["lastModelPath"], PathToUtf8(model));
        EXPECT_TRUE(controller.IsStateDirty());
    }
}

TEST_F(ModelLoadMessages, LoadIrBindsOnlyTheFirstCabinet) {
    Send({{"type", "loadIR"}, {"path", PathToUtf8(impulse)}});
    EXPECT_EQ(Types(), std::vector<std::string>{"irLoaded"});
    EXPECT_EQ(BoundPath("cab"), impulse);
    EXPECT_TRUE(RunningNodeLoaded("cab"));
    // Both cabinets have the same type, so the untouched id shows that the load stopped at the
    // first match in the chain.
    EXPECT_EQ(CurrentNode("cab2")->resources[0].resourceId, "kept");
    EXPECT_EQ(SavedSettings()["lastIRPath"], PathToUtf8(impulse));
    // The load survives the next re-application of the preset, which copies the scene over the graph.
    Send({{"type", "updateSignalPathNodeBypass"}, {"nodeId", "cab2"}, {"bypassed", true}});
    Send({{"type", "addSignalPathNode"}, {"effectType", kGainTypeKey}, {"insertAfter", "amp"}});
    EXPECT_EQ(BoundPath("cab"), impulse);
}

TEST_F(ModelLoadMessages, AFileTheNodeCannotUseGetsNoSuccessReplyAndChangesNothing) {
    // A folder with a model's file extension: the path exists and its name looks right, but there
    // is no file to read.
    const fs::path folder = sandbox.temp / "models.nam";
    fs::create_directories(folder);
    const fs::path garbage = sandbox.temp / "broken.nam";
    // The temporary stream closes at the end of this statement, so the text is on disk before any
    // message names the file.
    std::ofstream(garbage) << "not a model";
    const fs::path noise = sandbox.temp / "noise.wav";
    // The marks at the start and at byte 8 are those of a WAV file, but no valid chunk follows, so
    // a check of the header marks alone would let it through.
    std::ofstream(noise) << "RIFF....WAVEjunk";
    struct Case {
        const char* type;
        fs::path path;
        const char* message;
        const char* node;
    };
    const Case cases[] = {
        {"loadModel", sandbox.temp / "missing.nam", "Model file not found", "amp"},
        {"loadModel", folder, "Model file not found", "amp"},
        {"loadModel", garbage, "Model file not found", "amp"},
        {"loadIR", noise, "IR file not found", "cab"},
        {"loadIR", sandbox.temp.Path(), "IR file not found", "cab"},
    };
    Send({{"type", "loadModel"}, {"path", PathToUtf8(model)}});
    // Taken after the good load, so it already holds that model as the last one. A refused file
    // that was still remembered would make the comparison below fail.
    const json settingsBefore = SavedSettings();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        sandbox.host.ClearPostedTexts();
        Send({{"type", c.type}, {"path", PathToUtf8(c.path)}});
        // A missing file, a folder and unreadable content all get the same message for their kind;
        // only the detail, the path as it was sent, tells them apart.
        EXPECT_EQ(OnlyError(), json({{"message", c.message}, {"detail", PathToUtf8(c.path)}}));
        EXPECT_EQ(Types(), std::vector<std::string>{"error"});
        EXPECT_EQ(SavedSettings(), settingsBefore);
        // What played before still plays.
        EXPECT_EQ(BoundPath("amp"), model);
        EXPECT_TRUE(RunningNodeLoaded("amp"));
        EXPECT_TRUE(CurrentNode("cab")->resources.empty());
    }
}

TEST_F(ModelLoadMessages, ARefusedModelLeavesNoCalibrationBehind) {
    const fs::path garbage = sandbox.temp / "broken.nam";
    std::ofstream(garbage) << "not a model";
    // Each round first waits for the queue's task and then runs a timer tick, so that what the
    // task leaves for the tick is handled too. The number of rounds is fixed, so the helper ends
    // even when nothing was queued.
    auto settle = [&] {
        for (int tick = 0; tick < 4; ++tick) {
            controller.GetNamCalibrationQueue().WaitForTask();
            controller.ProcessTimerTick();
        }
    };
    // "nodeId:status" of every calibration status since the last clear.
    auto statuses = [&] {
        std::vector<std::string> seen;
        for (const json& message : Replies("namCalibrationStatus"))
            seen.push_back(message.at("nodeId").get<std::string>() + ":" + message.at("status").get<std::string>());
        return seen;
    };
    struct Case {
        const char* name;
        bool modelBefore;
        std::vector<std::string> statuses;
    };
    const Case cases[] = {
        // The model that still plays is calibrated (cached) and says so again; the refused file says nothing.
        {"over a calibrated model", true, {"amp:ready"}},
        {"on an amp without a model", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Loading the rig again takes away the model of the case before, so the second case really
        // starts with an empty amp.
        Load(Rig());
        if (c.modelBefore) {
            Send({{"type", "loadModel"}, {"path", PathToUtf8(model)}});
            settle();
            ASSERT_EQ(statuses().back(), "amp:ready");
        }
        // Drops the statuses of the good load; whatever is collected from here on comes after the
        // refused file was sent.
        sandbox.host.ClearPostedTexts();
        Send({{"type", "loadModel"}, {"path", PathToUtf8(garbage)}});
        ASSERT_EQ(OnlyError().at("message"), "Model file not found");
        // Settling before the checks gives a late status or a leftover job for the refused file
        // the chance to show up.
        settle();
        EXPECT_EQ(statuses(), c.statuses);
        EXPECT_EQ(controller.GetNamCalibrationQueue().QueuedJobCount(), 0u);
        // The queue is asked by the hash of the file's content, so the refused file can be looked
        // up although no node names it.
        EXPECT_FALSE(controller.GetNamCalibrationQueue().IsPending(ComputeFileHash(garbage)));
        EXPECT_EQ(BoundPath("amp"), c.modelBefore ? model : fs::path());
    }
}

TEST_F(ModelLoadMessages, NothingHappensWithoutAPathOrATargetNode) {
    Send({{"type", "loadModel"}});
    Send({{"type", "loadIR"}, {"path", ""}, {"filePath", ""}});
    // Only the exact key counts: the optimized neural type is no target.
    Preset other = MakeNamedChain("other", {"fast"});
    other.graph.FindNode("fast")->type = kOptimizedNamAmpTypeKey;
    Load(other);
    // Taken once the preset without a target is loaded, so the comparison covers only the model
    // message that follows.
    const std::string before = controller.GetCurrentPresetText();
    Send({{"type", "loadModel"}, {"path", PathToUtf8(model)}});
    EXPECT_TRUE(Types().empty());
    EXPECT_EQ(controller.GetCurrentPresetText(), before);
    // Looks at the settings in memory, because reading the file would throw if nothing had ever
    // been saved.
    EXPECT_EQ(controller.GetAppSettings().count("lastModelPath"), 0u);
}

TEST_F(ModelLoadMessages, ANonAsciiPathRoundTrips) {
    // The name mixes an umlaut with a character that takes three bytes in UTF-8, so a conversion
    // through a narrow code page would lose part of it.
    const fs::path folder = sandbox.temp / PathFromUtf8("Gitarren-Köpfe \xE2\x99\xAA");
    fs::create_directories(folder);
    const fs::path file = WriteGainModel(folder / PathFromUtf8("Verstärker.nam"), 1.0);
    const std::string text = PathToUtf8(file);
    Send({{"type", "loadModel"}, {"path", text}});
    ASSERT_EQ(Types(), std::vector<std::string>{"modelLoaded"});
    // The reply and the settings must give back the same UTF-8 text that was sent, while the
    // binding is compared as a path, the form in which it opens the file.
    EXPECT_EQ(Replies("modelLoaded")[0]["path"], text);
    EXPECT_EQ(SavedSettings()["lastModelPath"], text);
    EXPECT_EQ(BoundPath("amp"), file);
    EXPECT_TRUE(RunningNodeLoaded("amp"));
}

TEST_F(ModelLoadMessages, BrowseOpensTheRightDialogAndLoadsTheChoice) {
    sandbox.host.ScriptDialogResult({.success = true, .path = impulse});
    Send({{"type", "browseIR"}});
    // The request only opens the dialog; the load and its reply wait until the message thread has
    // delivered the choice.
    EXPECT_TRUE(Types().empty());
    sandbox.host.PumpMessageThread();
    EXPECT_EQ(Types(), std::vector<std::string>{"irLoaded"});
    EXPECT_EQ(BoundPath("cab"), impulse);

    sandbox.host.ClearPostedTexts();
    Send({{"type", "browseModel"}});
    // No result was scripted for this second dialog, so it delivers no file: no reply is posted
    // and the amp stays unbound.
    sandbox.host.PumpMessageThread();
    EXPECT_TRUE(Types().empty());
    EXPECT_TRUE(CurrentNode("amp")->resources.empty());

    const auto dialogs = sandbox.host.DialogRequests();
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0].type, BrowseFileType::ImpulseResponse);
    EXPECT_EQ(dialogs[0].title, "Select IR File");
    EXPECT_EQ(dialogs[1].type, BrowseFileType::NamModel);
    EXPECT_EQ(dialogs[1].title, "Select NAM Model");
}

} // namespace
} // namespace guitarfx::testing
