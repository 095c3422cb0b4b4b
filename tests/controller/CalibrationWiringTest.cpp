/*
 * Drives the controller with presets and page messages and checks what follows when a neural amp
 * model has to be measured. Applying a preset stores the file's hash on each bound node, then
 * either takes levels from the cache or starts a job. A finished job has no visible effect until a
 * timer tick collects it, so the tests wait for the task and tick once per job before they look at
 * results. The checks compare the posted messages, the stored preset, the resource library, the
 * cache file and the session log, which have to tell the same story.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "engine/EffectDefinition.h"
#include "storage/FileUtilities.h"
#include "storage/NamCalibrationCache.h"
#include "storage/SessionLog.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/FileText.h"
#include "tests/support/GainModelFile.h"
#include "tests/support/SpecialFiles.h"

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The output level is the input level plus the model's gain in dB: a gain of 0.5 is 20 *
// log10(0.5) = -6.0206 dB, and -3.0103 - 6.0206 = -9.0309. The rerun test builds its expected
// value for a gain of 0.25 in the same way.
constexpr double kHalfGainInputDb = -3.0103;
constexpr double kHalfGainOutputDb = -9.0309;

// A controller at 48 kHz and 128-sample blocks whose presets bind neural amp nodes to gain models.
class CalibrationWiring : public ::testing::Test {
protected:
    CalibrationWiring() {
        // The host reports the same rate and block size that PrepareToPlay passes, and has them
        // before Initialize runs. The folder has to exist before Model() writes a file into it.
        sandbox.host.sampleRate = 48000.0;
        sandbox.host.blockSize = 128;
        controller.Initialize();
        controller.PrepareToPlay(48000.0, 128);
        fs::create_directories(ModelFolder());
    }

    fs::path ModelFolder() const { return sandbox.temp.Path() / "models"; }
    // Files written with different gains stand for different models, because calibration tells
    // models apart by the hash of the file, not by its name.
    fs::path Model(const std::string& name, double gain) const {
        return WriteGainModel(ModelFolder() / (name + ".nam"), gain);
    }
    // Binds by path alone, with no resource type or id, so levels found for such a node have no
    // library entry to be recorded in.
    static ResourceBinding FileBinding(const fs::path& file) { return {.filePath = file}; }

    // input -> one neural amp per binding -> output, node ids "node1", "node2", ...
    static Preset AmpPreset(const std::vector<ResourceBinding>& bindings) {
        // Takes one or two bindings. A count other than two builds a single amp, so with three the
        // lookup of "node2" would find no such node to write to.
        Preset preset = bindings.size() == 2 ? MakeChainPreset("rig", "Rig", {kNamAmpTypeKey, kNamAmpTypeKey})
                                             : MakeChainPreset("rig", "Rig", {kNamAmpTypeKey});
        // Bindings count from 0 and node ids from 1, so bindings[0] lands on "node1".
        for (std::size_t i = 0; i < bindings.size(); ++i)
            preset.graph.FindNode("node" + std::to_string(i + 1))->resources = {bindings[i]};
        return preset;
    }

    // The calibration messages since the last clear, as "nodeId:status" and "nodeId:applied".
    std::vector<std::string> CalibrationEvents() const {
        // Posting order is kept and other message types are skipped, so a test can compare the
        // whole vector and catch a missing, repeated or misplaced event at once.
        std::vector<std::string> events;
        for (const json& message : sandbox.host.Messages()) {
            const std::string type = message.at("type");
            if (type == "namCalibrationStatus")
                events.push_back(message.at("nodeId").get<std::string>() + ":" + message.at("status").get<std::string>());
            else if (type == "namCalibrationApplied")
                events.push_back(message.at("nodeId").get<std::string>() + ":applied");
        }
        return events;
    }

    // The wait has to come before the tick: the tick is what collects a result, and a job still
    // running would have none to collect. One call finishes one job, so a test with a second model
    // in the queue calls this twice.
    void FinishRunningJob() {
        controller.GetNamCalibrationQueue().WaitForTask();
        controller.ProcessTimerTick();
    }

    std::vector<std::string> SessionLogLines() const {
        std::vector<std::string> lines;
        // The log lies under the sandbox's user data root, so it holds what this test caused and
        // can be compared as a whole.
        std::istringstream text(ReadFileText(GetSessionLogPath(GetUserDataRoot())));
        // The inner find gives the first space and the outer one the second, and the text after
        // that is kept: "D T NAM calibration" becomes "NAM calibration". A line with fewer than
        // two spaces is kept whole, because npos + 1 wraps to 0.
        for (std::string line; std::getline(text, line);)
            lines.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1)); // drop date and time
        return lines;
    }

    // Needs a current preset that contains the node, since both results are dereferenced without a
    // check.
    const GraphNode& StoredNode(const std::string& nodeId) const {
        return *controller.GetCurrentPreset()->graph.FindNode(nodeId);
    }

    // The output peak of a steady 0.1 input after a few blocks.
    double OutputPeak() {
        std::vector<float> left(128), right(128);
        float peak = 0.0f;
        // Only the last block counts, as peak is overwritten each time round; the seven before it
        // give the level time to settle. Eight blocks of 128 samples are 1024 samples, about 21 ms
        // at 48 kHz.
        for (int block = 0; block < 8; ++block) {
            // The same buffers serve as input and output, so each block leaves its result in them
            // and they must be refilled, or the next block would process its own output.
            std::fill(left.begin(), left.end(), 0.1f);
            std::fill(right.begin(), right.end(), 0.1f);
            ChannelPair pair{left.data(), right.data()};
            EXPECT_TRUE(controller.ProcessBlock(pair, pair, 128));
            // This is the signed maximum of the left channel, not an absolute peak.
            peak = *std::max_element(left.begin(), left.end());
        }
        return peak;
    }

    // Order matters: the controller is built on sandbox.host, so the sandbox is declared first and
    // is destroyed last.
    ControllerSandbox sandbox;
    PluginController controller{sandbox.host};
};

TEST_F(CalibrationWiring, HalfGainModelIsMeasuredAppliedToStoredAndLiveNodeAndRecordedInTheLibrary) {
    const fs::path model = Model("half", 0.5);
    ResourceLibraryEntry entry{.type = "nam", .id = "half", .name = "Half", .filePath = model};
    // The model goes into the library before the preset names it by id. This is the one test here
    // that binds through the library, which gives the levels an entry to be recorded in.
    ASSERT_TRUE(controller.StoreResourceEntry(entry));
    sandbox.host.ClearPostedTexts();

    controller.ApplyPreset(AmpPreset({{.resourceType = "nam", .resourceId = "half"}}));
    // ApplyPreset announces the job before it returns, with no timer tick needed.
    EXPECT_EQ(CalibrationEvents(), (std::vector<std::string>{"node1:calibrating"}));
    const std::string hash = ComputeFileHash(model);
    // The hash is on the stored node while the measurement still runs. A finished job is matched
    // to nodes through it, as the test with the swapped model shows.
    EXPECT_EQ(StoredNode("node1").config.at("modelHash"), hash);
    EXPECT_TRUE(controller.GetNamCalibrationQueue().HasTask());

    // The first level has to be taken before the tick that applies the result, or both readings
    // would already include the compensation.
    const double levelBefore = OutputPeak();
    FinishRunningJob();
    const double levelAfter = OutputPeak();
    // Messages were not cleared since the preset was applied, so "calibrating" is still in front.
    // "applied" carries the levels and comes before "ready".
    EXPECT_EQ(CalibrationEvents(), (std::vector<std::string>{"node1:calibrating", "node1:applied", "node1:ready"}));
    const json applied = sandbox.host.MessagesOfType("namCalibrationApplied").at(0).at("params");
    EXPECT_NEAR(applied.at("calibrationInputLevel").get<double>(), kHalfGainInputDb, 1e-3);
    EXPECT_NEAR(applied.at("calibrationOutputLevel").get<double>(), kHalfGainOutputDb, 1e-3);
    // Applying a calibration also turns on automatic levelling at both ends, without which the two
    // levels would be stored but not used.
    EXPECT_EQ(applied.at("autoLevelInput"), 1.0);
    EXPECT_EQ(applied.at("autoLevelOutput"), 1.0);

    // The stored preset, its published form and the running node all carry the levels.
    EXPECT_NEAR(StoredNode("node1").params.at("calibrationOutputLevel"), kHalfGainOutputDb, 1e-3);
    // Levels written into the stored preset count as an unsaved change.
    EXPECT_TRUE(controller.IsStateDirty());
    // Clearing first makes the "state" message read below the one that answers uiReady, not one
    // posted earlier.
    sandbox.host.ClearPostedTexts();
    controller.HandleMessage(R"({"type": "uiReady"})");
    controller.ProcessTimerTick();
    const json published = sandbox.host.MessagesOfType("state").at(0).at("preset");
    const json& nodes = published.at("scenes").at(0).at("graph").at("nodes");
    const auto node = std::find_if(nodes.begin(), nodes.end(), [](const json& n) { return n.at("id") == "node1"; });
    ASSERT_NE(node, nodes.end());
    EXPECT_NEAR(node->at("params").at("calibrationInputLevel").get<double>(), kHalfGainInputDb, 1e-3);
    // The running node's level compensation changed with the levels (its parameters are write-only).
    EXPECT_GT(std::abs(20.0 * std::log10(levelAfter / levelBefore)), 1.0);

    const auto recorded = controller.GetResourceLibraryIndex().Find("nam", "half");
    // Library metadata is text with six decimals and is compared exactly, which is stricter than
    // the 1e-3 tolerance used for the numbers above.
    EXPECT_EQ(recorded->metadata.at("calibration.inputLevelDb"), "-3.010300");
    EXPECT_EQ(recorded->metadata.at("calibration.outputLevelDb"), "-9.030900");
    const auto cached = LookupNamCalibrationCache(GetNamCalibrationCachePath(GetUserDataRoot()), hash);
    ASSERT_TRUE(cached.has_value());
    EXPECT_NEAR(cached->inputLevelDb, kHalfGainInputDb, 1e-3);
    // The whole log is compared, so a second start or a stray failure line would fail the test as
    // well.
    EXPECT_EQ(SessionLogLines(), (std::vector<std::string>{"NAM calibration started: " + hash,
                                                           "NAM calibration complete: " + hash}));
}

TEST_F(CalibrationWiring, TwoNodesOnOneFileRunOneJobAndBothGetTheLevels) {
    const fs::path model = Model("half", 0.5);
    sandbox.host.ClearPostedTexts();
    controller.ApplyPreset(AmpPreset({FileBinding(model), FileBinding(model)}));
    EXPECT_TRUE(controller.GetNamCalibrationQueue().HasTask());
    // The running job is not counted in the queue. HasTask() with a queue of 0 therefore means one
    // job for the two nodes; a job per node would leave 1 queued.
    EXPECT_EQ(controller.GetNamCalibrationQueue().QueuedJobCount(), 0u);

    FinishRunningJob();
    // Both nodes are announced first. When the shared result is collected it is handed out node by
    // node, so node1 gets "applied" and "ready" before node2 gets either.
    EXPECT_EQ(CalibrationEvents(), (std::vector<std::string>{"node1:calibrating", "node2:calibrating", "node1:applied",
                                                             "node1:ready", "node2:applied", "node2:ready"}));
    EXPECT_FALSE(controller.GetNamCalibrationQueue().HasTask());
    EXPECT_NEAR(StoredNode("node2").params.at("calibrationInputLevel"), kHalfGainInputDb, 1e-3);
}

TEST_F(CalibrationWiring, CachedModelIsReadyAtOnceWithoutAJob) {
    const fs::path model = Model("half", 0.5);
    controller.ApplyPreset(AmpPreset({FileBinding(model)}));
    FinishRunningJob();

    // The second controller has the same user data root, so the cache entry left by the first one
    // is all it has to go by. The host is shared too, hence the clear before the preset is
    // applied.
    PluginController restarted(sandbox.host);
    restarted.Initialize();
    sandbox.host.ClearPostedTexts();
    restarted.ApplyPreset(AmpPreset({FileBinding(model)}));
    // With a cache hit "calibrating" is left out, but "applied" is still sent, because the page
    // needs the levels either way.
    EXPECT_EQ(CalibrationEvents(), (std::vector<std::string>{"node1:applied", "node1:ready"}));
    EXPECT_FALSE(restarted.GetNamCalibrationQueue().HasTask());
    EXPECT_NEAR(restarted.GetCurrentPreset()->graph.FindNode("node1")->params.at("calibrationOutputLevel"),
                kHalfGainOutputDb, 1e-3);
}

TEST_F(CalibrationWiring, ForcedRerunOfAQueuedModelDropsItsCacheEntryAndAddsNoJob) {
    const fs::path first = Model("half", 0.5);
    const fs::path second = Model("quarter", 0.25);
    controller.ApplyPreset(AmpPreset({FileBinding(first), FileBinding(second)}));
    // The first model is being measured and the second waits, so the rerun below meets a job that
    // has not started.
    ASSERT_EQ(controller.GetNamCalibrationQueue().QueuedJobCount(), 1u);

    const fs::path cacheFile = GetNamCalibrationCachePath(GetUserDataRoot());
    const std::string secondHash = ComputeFileHash(second);
    // The planted entry must come after ApplyPreset: had it been there earlier, node2 would have
    // taken its levels from the cache and no second job would be queued.
    ASSERT_TRUE(StoreNamCalibrationCache(cacheFile, secondHash, {-1.0, -2.0}));
    sandbox.host.ClearPostedTexts();
    controller.HandleMessage(R"({"type": "rerunNamCalibration", "nodeId": "node2"})");

    EXPECT_FALSE(LookupNamCalibrationCache(cacheFile, secondHash).has_value());
    // Still 1: the rerun finds the model already queued and joins that job.
    EXPECT_EQ(controller.GetNamCalibrationQueue().QueuedJobCount(), 1u);
    EXPECT_EQ(CalibrationEvents(), (std::vector<std::string>{"node2:calibrating"}));
    const std::vector<std::string> log = SessionLogLines();
    // The start line is written once when the preset is applied and again for the rerun, although
    // a single job serves both.
    EXPECT_EQ(std::count(log.begin(), log.end(), "NAM calibration started: " + secondHash), 2);

    // Both jobs end in turn, one per collected result.
    FinishRunningJob();
    FinishRunningJob();
    // 20 * log10(0.25) = -12.0412, and less 3.0103 that is -15.0515, far from the planted -2.0, so
    // the value can only come from a measurement.
    EXPECT_NEAR(StoredNode("node2").params.at("calibrationOutputLevel"), 20.0 * std::log10(0.25) - 3.0103, 1e-3);
}

TEST_F(CalibrationWiring, RerunNeedsAKnownNodeWithAResource) {
    // This first request comes before the test applies a preset with that node. The later ones
    // lack a node id, name an unknown node, or name an amp that has no binding.
    controller.HandleMessage(R"({"type": "rerunNamCalibration", "nodeId": "node1"})");
    controller.ApplyPreset(MakeChainPreset("rig", "Rig", {kNamAmpTypeKey}));
    sandbox.host.ClearPostedTexts();
    for (const char* text : {R"({"type": "rerunNamCalibration"})", R"({"type": "rerunNamCalibration", "nodeId": "x"})",
                             R"({"type": "rerunNamCalibration", "nodeId": "node1"})"})
        controller.HandleMessage(text);
    EXPECT_TRUE(CalibrationEvents().empty());
    EXPECT_FALSE(controller.GetNamCalibrationQueue().HasTask());
}

TEST_F(CalibrationWiring, SilentModelFailsWithTheReasonInTheSessionLog) {
    const fs::path model = Model("silent", 0.0);
    controller.ApplyPreset(AmpPreset({FileBinding(model)}));
    FinishRunningJob();
    // "failed" takes the place of both "applied" and "ready", and the node keeps no levels, so a
    // failure cannot be mistaken for a calibration of 0 dB.
    EXPECT_EQ(CalibrationEvents(), (std::vector<std::string>{"node1:calibrating", "node1:failed"}));
    EXPECT_FALSE(StoredNode("node1").params.contains("calibrationInputLevel"));
    // A gain of 0.0 gives silence, whose level has no finite value in dB. The reason is added to
    // the log line in brackets.
    EXPECT_EQ(SessionLogLines().back(),
              "NAM calibration failed: " + ComputeFileHash(model) + " (Calibration produced invalid RMS)");
}

TEST_F(CalibrationWiring, CorruptCacheIsAMissAndIsReplacedByTheNewMeasurement) {
    const fs::path cacheFile = GetNamCalibrationCachePath(GetUserDataRoot());
    // The file has to be damaged before the preset is applied, because that is when the cache is
    // looked up.
    WriteFileText(cacheFile, "this is not JSON");
    const fs::path model = Model("half", 0.5);
    sandbox.host.ClearPostedTexts();
    controller.ApplyPreset(AmpPreset({FileBinding(model)}));
    EXPECT_EQ(CalibrationEvents(), (std::vector<std::string>{"node1:calibrating"}));
    FinishRunningJob();

    // That the file parses again shows it was rewritten, not appended to. The "models" object is
    // keyed by file hash and holds just the new measurement.
    const json cache = json::parse(ReadFileText(cacheFile));
    EXPECT_EQ(cache.at("models").size(), 1u);
    EXPECT_TRUE(cache.at("models").contains(ComputeFileHash(model)));
}

TEST_F(CalibrationWiring, ANodeGivenAnotherModelMeanwhileHearsOnlyOfTheNewOne) {
    const fs::path first = Model("half", 0.5);
    const fs::path second = Model("quarter", 0.25);
    controller.ApplyPreset(AmpPreset({FileBinding(first)}));
    // The page points the node at another model while the first is measured.
    controller.ApplyPreset(AmpPreset({FileBinding(second)}));
    // Both "calibrating" messages have been posted by now. Clearing them leaves only what the two
    // collected results cause.
    sandbox.host.ClearPostedTexts();
    FinishRunningJob();
    // The first result carries the hash of the old model, which the node no longer has, so it
    // reaches no node. The second model's job is finished by the next call.
    EXPECT_TRUE(CalibrationEvents().empty());
    EXPECT_EQ(StoredNode("node1").config.at("modelHash"), ComputeFileHash(second));
    FinishRunningJob();
    EXPECT_EQ(CalibrationEvents(), (std::vector<std::string>{"node1:applied", "node1:ready"}));
}

TEST_F(CalibrationWiring, DestroyingTheControllerWaitsForARunningMeasurement) {
    const fs::path model = Model("half", 0.5);
    {
        PluginController other(sandbox.host);
        other.Initialize();
        other.ApplyPreset(AmpPreset({FileBinding(model)}));
        // Makes sure that a job is really pending when the closing brace destroys the controller.
        EXPECT_TRUE(other.GetNamCalibrationQueue().HasTask());
    }
    // Nothing was collected: the measurement ended with the controller, leaving no cache entry.
    EXPECT_FALSE(LookupNamCalibrationCache(GetNamCalibrationCachePath(GetUserDataRoot()), ComputeFileHash(model)));
}

// A model bound to a file that never ends (or never opens) used to hang the file hash under the
// controller mutex: audio stopped, the message thread was blocked, and the preset, remembered as
// the last one, hung every later start too.
TEST_F(CalibrationWiring, PresetNamingADeviceOrFifoLoadsWithTheNodeUnloadedAndTheNextStartGoesOn) {
    // Nothing opens the FIFO for writing, so a plain open for reading would block for good, while
    // /dev/zero opens at once but has no end to read to. The two cover both ways to hang.
    const fs::path fifo = sandbox.temp / "amp.nam";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& file : {fs::path("/dev/zero"), fifo}) {
        SCOPED_TRACE(file.string());
        Preset preset = AmpPreset({FileBinding(file)});
        preset.graph.nodes.insert(preset.graph.nodes.begin() + 1, {.id = "gain", .type = kGainTypeKey});
        // The file in the user folder is for the next start, which finds the preset by the
        // remembered id; the message below carries its own copy of the preset.
        WritePresetFile(sandbox.UserPresets(), "rig", preset);
        sandbox.host.ClearPostedTexts();
        bool loaded = false;
        const std::string message = json{{"type", "loadPreset"}, {"preset", json::parse(SerializePreset(preset))}}.dump();
        // The time limit turns a hang into a reported failure instead of a test run that never
        // ends.
        if (!ReturnsWithin<bool>(std::chrono::seconds(5), [&] {
                controller.HandleMessage(message);
                return true;
            }, loaded)) {
            ADD_FAILURE() << "loadPreset did not return";
            // A normal exit would run destructors that could wait on the blocked controller, so
            // the process ends without them once the failure is recorded.
            std::quick_exit(1); // the controller is blocked for good
        }
        EXPECT_EQ(sandbox.host.MessagesOfType("presetLoaded").size(), 1u);
        EXPECT_EQ(controller.GetAppSettings().at("lastPresetId"), "rig");
        // No job is started for a file that cannot be hashed, so the page hears nothing of a
        // calibration.
        EXPECT_TRUE(CalibrationEvents().empty());
        // OutputPeak also expects ProcessBlock to succeed, so this line shows that audio goes on
        // with the amp unloaded.
        EXPECT_TRUE(std::isfinite(OutputPeak()));

        // The next start restores the preset and returns.
        bool started = false;
        // Declared outside the lambda so that the new controller outlives the timed call and can
        // be examined below.
        std::unique_ptr<PluginController> next;
        if (!ReturnsWithin<bool>(std::chrono::seconds(5), [&] {
                next = std::make_unique<PluginController>(sandbox.host);
                next->Initialize();
                return true;
            }, started)) {
            ADD_FAILURE() << "the next start did not return";
            std::quick_exit(1);
        }
        ASSERT_TRUE(next->GetCurrentPreset().has_value());
        EXPECT_EQ(next->GetActivePresetId(), "rig");
    }
}

} // namespace
} // namespace guitarfx::testing
