/*
 * Checks the level readings and the signal path self-test of a controller by playing steady blocks
 * through it. A test is requested by message, advances only as blocks are processed, and hands its
 * result over on a later timer tick. The tests therefore send, play enough blocks to cover the
 * tone and some tail, and then tick. Block counts follow from 48,000 samples per second and 128
 * samples per block.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller/ControllerTestSupport.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;

constexpr double kRate = 48000.0;
constexpr int kBlock = 128;

// A controller playing one gain preset at 48 kHz in 128-sample blocks.
class PlayingRig : public ::testing::Test {
protected:
    PlayingRig() {
        sandbox.host.sampleRate = kRate;
        sandbox.host.blockSize = kBlock;
        controller.ApplyPreset(MakeChainPreset("rig", "Rig"));
        controller.PrepareToPlay(kRate, kBlock);
    }

    void Send(const json& message) { controller.HandleMessage(message.dump()); }

    // Runs blocks of a steady input; the largest output magnitude seen.
    float Play(int blocks, float value = 0.0f) {
        float peak = 0.0f;
        for (int block = 0; block < blocks; ++block) {
            std::fill(left.begin(), left.end(), value);
            std::fill(right.begin(), right.end(), value);
            ChannelPair pair{left.data(), right.data()};
            EXPECT_TRUE(controller.ProcessBlock(pair, pair, kBlock));
            for (int i = 0; i < kBlock; ++i)
                peak = std::max({peak, std::abs(left[i]), std::abs(right[i])});
        }
        return peak;
    }

    // Clears the host's earlier messages first, so only results posted by this very tick are
    // returned.
    std::vector<json> TickResults() {
        sandbox.host.ClearPostedTexts();
        controller.ProcessTimerTick();
        return sandbox.host.MessagesOfType("signalPathTestResult");
    }

    ControllerSandbox sandbox;
    PluginController controller{sandbox.host};
    // Written with an equals sign because a member initializer cannot use parentheses, and braces
    // would make a vector holding the single value 128.
    std::vector<float> left = std::vector<float>(kBlock);
    std::vector<float> right = std::vector<float>(kBlock);
};

TEST_F(PlayingRig, LevelObjectsOfSilenceFullScaleAndOverload) {
    struct Row {
        float input;
        double peakDbfs;
        double headroomDb;
        bool clipped;
    };
    // Silence is reported at a floor of -120 dB instead of minus infinity. An input of 2.0 lies 20
    // * log10(2) = 6.0206 dB above full scale, yet its headroom stays at 0 and does not go
    // negative. Exactly 1.0 already counts as clipped.
    for (const Row& row : {Row{0.0f, -120.0, 120.0, false}, Row{1.0f, 0.0, 0.0, true}, Row{2.0f, 6.0206, 0.0, true}}) {
        // Each row gets its own controller, so a peak or clip from one row cannot show up in the
        // next.
        ControllerSandbox fresh;
        fresh.host.sampleRate = kRate;
        PluginController meter(fresh.host);
        meter.ApplyPreset(MakeChainPreset("rig", "Rig"));
        meter.PrepareToPlay(kRate, kBlock);
        std::vector<float> l(kBlock, row.input), r(kBlock, row.input);
        ASSERT_TRUE(meter.ProcessBlock({l.data(), r.data()}, {l.data(), r.data()}, kBlock));
        meter.HandleMessage(R"({"type": "getSignalDiagnostics"})");
        const json levels = fresh.host.MessagesOfType("signalLevelDiagnostics").at(0).at("rawInput");
        SCOPED_TRACE(row.input);
        EXPECT_NEAR(levels.at("peak").get<double>(), row.input, 1e-6);
        EXPECT_NEAR(levels.at("peakDbfs").get<double>(), row.peakDbfs, 1e-3);
        EXPECT_NEAR(levels.at("rmsDbfs").get<double>(), row.peakDbfs, 1e-3); // a steady input
        EXPECT_NEAR(levels.at("headroomDb").get<double>(), row.headroomDb, 1e-9);
        EXPECT_EQ(levels.at("clipped"), row.clipped);
        EXPECT_TRUE(levels.at("clipCount").is_number_integer());
    }
}

TEST_F(PlayingRig, OneSecondToneAt48kHzPassesAnOpenChain) {
    Send({{"type", "runSignalPathTest"}});
    Play(375); // exactly 48,000 tone samples
    EXPECT_FALSE(controller.GetSignalPathTest().IsActive());
    Play(1); // one block of tail
    const std::vector<json> results = TickResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].at("duration"), 1.0);
    // The RMS of a sine with amplitude 1 is the square root of one half, about 0.7071.
    EXPECT_NEAR(results[0].at("inputRMS").get<double>(), std::sqrt(0.5), 1e-4);
    EXPECT_GT(results[0].at("outputRMS").at(0).get<double>(), 0.1);
    EXPECT_EQ(results[0].at("passed"), true);
    // A result is handed over once; the second tick finds nothing.
    EXPECT_TRUE(TickResults().empty());
}

TEST_F(PlayingRig, MutedChainFailsWithAndWithoutTheMetronome) {
    controller.GetMixer().SetPresetMute("rig", true);
    for (const bool metronome : {false, true}) {
        SCOPED_TRACE(metronome);
        Send({{"type", "setMetronome"}, {"enabled", metronome}});
        Send({{"type", "runSignalPathTest"}, {"duration", 0.5}});
        // Half a second is 24,000 samples or 187.5 blocks, so 200 blocks leave 12.5 for the tail.
        const float heard = Play(200);
        const std::vector<json> results = TickResults();
        ASSERT_EQ(results.size(), 1u);
        // The zeros must be exact even with the metronome on, so the measurement has to leave the
        // click out.
        EXPECT_EQ(results[0].at("outputRMS"), json::array({0.0, 0.0}));
        EXPECT_EQ(results[0].at("passed"), false);
        // The click was playing all along; it is simply not the chain's sound.
        EXPECT_EQ(heard > 0.0f, metronome);
    }
}

// The page restarts the test while blocks run: whatever the interleaving, the one result that
// follows belongs wholly to the last start.
TEST_F(PlayingRig, RestartsWhileBlocksRunNeverGiveAPartialResult) {
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        // The thread has its own buffers and does not share the fixture's.
        std::vector<float> l(kBlock), r(kBlock);
        while (!stop.load()) {
            std::fill(l.begin(), l.end(), 0.0f);
            std::fill(r.begin(), r.end(), 0.0f);
            controller.ProcessBlock({l.data(), r.data()}, {l.data(), r.data()}, kBlock);
        }
    });
    for (int restart = 0; restart < 200; ++restart)
        Send({{"type", "runSignalPathTest"}, {"duration", 0.05}, {"frequency", 1000.0 + restart}});
    stop = true;
    // The thread must be finished before Play calls ProcessBlock from this one, or two threads
    // would process blocks at once.
    audio.join();
    controller.ProcessTimerTick(); // a result of an earlier start may wait here; drop it
    Send({{"type", "runSignalPathTest"}, {"duration", 0.05}, {"frequency", 1000.0}});
    Play(19); // 2,432 samples: the 2,400-sample tone and a little tail
    const std::vector<json> results = TickResults();
    ASSERT_EQ(results.size(), 1u);
    // At 1000 Hz a cycle takes 48 samples, so the 2,400-sample tone holds 50 whole cycles and its
    // RMS has no error from a cut-off cycle.
    EXPECT_NEAR(results[0].at("inputRMS").get<double>(), std::sqrt(0.5), 1e-3);
    EXPECT_EQ(results[0].at("passed"), true);
}

} // namespace
} // namespace guitarfx::testing
