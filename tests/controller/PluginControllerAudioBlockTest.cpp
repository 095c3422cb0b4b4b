#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller/PluginController.h"
#include "engine/DenormalGuard.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx::testing {
namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

struct StereoBlock {
    explicit StereoBlock(float value = 0.0f) : left(kBlock, value), right(kBlock, value) {}
    ChannelPair Pair() { return {left.data(), right.data()}; }
    void Fill(float value) {
        std::fill(left.begin(), left.end(), value);
        std::fill(right.begin(), right.end(), value);
    }
    std::vector<float> left;
    std::vector<float> right;
};

// A controller playing one preset, prepared, with the recording steps installed.
struct PlayingController {
    explicit PlayingController(ControllerSandbox& sandbox,
                               std::initializer_list<const char*> types = {kGainTypeKey})
        : controller(sandbox.host) {
        controller.ApplyPreset(MakeChainPreset("rig", "Rig", types));
        controller.PrepareToPlay(kRate, kBlock);
        controller.SetAudioBlockSteps(&steps);
    }
    ~PlayingController() { controller.SetAudioBlockSteps(nullptr); }

    bool Run(StereoBlock& in, StereoBlock& out) {
        const DenormalGuard guard;
        return controller.ProcessBlock(in.Pair(), out.Pair(), kBlock);
    }

    PluginController controller;
    RecordingBlockSteps steps;
};

TEST(PluginControllerAudioBlock, StepsRunInOrderOnWhatTheEarlierStepsLeft) {
    ControllerSandbox sandbox;
    PlayingController playing(sandbox);
    MultiPresetMixer& mixer = playing.controller.GetMixer();
    StereoBlock in(0.1f);
    StereoBlock out(7.0f);

    ASSERT_TRUE(playing.Run(in, out));
    EXPECT_EQ(playing.steps.Events(), "CPK");
    // The capture hears the dry input; the engine hears it with the preview added.
    EXPECT_FLOAT_EQ(playing.steps.capturedFirstSample, 0.1f);
    EXPECT_NEAR(mixer.GetRawInputLevels().peak, 0.35, 1e-6);
    // The click works on what the engine wrote, not on what was in the buffer before.
    EXPECT_NE(playing.steps.clickSawFirstSample, 7.0f);

    // The test tone replaces the input, preview included, before the engine; the capture still
    // hears the dry input. With the only slot muted the chain is silent: the click that follows
    // is not measured, so it cannot make a muted chain pass.
    mixer.SetPresetMute("rig", true);
    ASSERT_TRUE(playing.controller.GetSignalPathTest().Start(440.0, 480.0 / kRate, kRate));
    playing.steps.ClearEvents();
    in.Fill(0.1f);
    ASSERT_TRUE(playing.Run(in, out));
    EXPECT_EQ(playing.steps.Events(), "CPK");
    EXPECT_FLOAT_EQ(playing.steps.capturedFirstSample, 0.1f);
    EXPECT_GT(mixer.GetRawInputLevels().peak, 0.99);
    EXPECT_FLOAT_EQ(playing.steps.clickSawFirstSample, 0.0f);
    in.Fill(0.1f);
    ASSERT_TRUE(playing.Run(in, out));

    const auto result = playing.controller.GetSignalPathTest().TakeResult();
    ASSERT_TRUE(result.has_value());
    EXPECT_NEAR(result->inputRms, std::sqrt(0.5), 0.01);
    EXPECT_EQ(result->outputRmsLeft, 0.0);
    EXPECT_EQ(result->outputRmsRight, 0.0);
    EXPECT_FALSE(result->passed);
    EXPECT_FLOAT_EQ(out.left[0], playing.steps.clickLevel);
}

TEST(PluginControllerAudioBlock, GuidanceClickIsResetInTheFirstBlockAfterThePreviewEnds) {
    ControllerSandbox sandbox;
    PlayingController playing(sandbox);
    StereoBlock in;
    StereoBlock out;
    playing.steps.guidanceActive = true;
    playing.steps.previewPlaying = true;
    playing.Run(in, out);
    playing.Run(in, out);
    playing.steps.previewPlaying = false;
    playing.Run(in, out);
    playing.Run(in, out);
    EXPECT_EQ(playing.steps.Events(), "CPKCPKCPRKCPK");

    // Without the guidance click a preview that ends resets nothing.
    playing.steps.ClearEvents();
    playing.steps.guidanceActive = false;
    playing.steps.previewPlaying = true;
    playing.Run(in, out);
    playing.steps.previewPlaying = false;
    playing.Run(in, out);
    EXPECT_EQ(playing.steps.Events(), "CPKCPK");
}

TEST(PluginControllerAudioBlock, ClickOnlyInTheStandaloneApplicationWithBothOutputs) {
    ControllerSandbox sandbox;
    PlayingController playing(sandbox);
    StereoBlock in;
    StereoBlock out;

    ChannelPair monoOut{out.left.data(), nullptr};
    ChannelPair input = in.Pair();
    ASSERT_TRUE(playing.controller.ProcessBlock(input, monoOut, kBlock));
    EXPECT_EQ(playing.steps.Events(), "CP");

    playing.steps.ClearEvents();
    sandbox.host.standalone = false;
    ASSERT_TRUE(playing.Run(in, out));
    EXPECT_EQ(playing.steps.Events(), "CP");
}

TEST(PluginControllerAudioBlock, BusyControllerYieldsFalseAndNothingAdvances) {
    ControllerSandbox sandbox;
    PlayingController playing(sandbox);
    SignalPathTest& test = playing.controller.GetSignalPathTest();
    ASSERT_TRUE(test.Start(440.0, 1.0 * kBlock / kRate, kRate));

    // The host hears of the state change while the preset apply still holds the controller's
    // mutex: the audio thread's block at that moment must not wait and must not run.
    std::atomic<int> busyBlocks{0};
    std::atomic<int> processedBlocks{0};
    sandbox.host.SetStateChangedHook([&] {
        std::thread audio([&] {
            StereoBlock in(0.1f);
            StereoBlock out;
            const bool processed = playing.Run(in, out);
            ++(processed ? processedBlocks : busyBlocks);
        });
        audio.join();
    });
    playing.steps.ClearEvents();
    playing.controller.ApplyPreset(MakeChainPreset("rig-2", "Rig 2"));
    sandbox.host.SetStateChangedHook(nullptr);

    EXPECT_EQ(busyBlocks.load(), 1);
    EXPECT_EQ(processedBlocks.load(), 0);
    EXPECT_EQ(playing.steps.Events(), "");
    EXPECT_TRUE(test.IsActive());
    EXPECT_FALSE(test.TakeResult().has_value());

    // Released: the next block runs every step, and the one-block test ends with it.
    StereoBlock in(0.1f);
    StereoBlock out;
    ASSERT_TRUE(playing.Run(in, out));
    EXPECT_EQ(playing.steps.Events(), "CPK");
    EXPECT_FALSE(test.IsActive());
    EXPECT_TRUE(test.TakeResult().has_value());
}

TEST(PluginControllerAudioBlock, InPlaceBuffersGiveTheSameOutputAsSeparateBuffers) {
    ControllerSandbox sandbox;
    const auto types = {kGainTypeKey, kChorusTypeKey, kDelayTypeKey};
    PlayingController separate(sandbox, types);
    PlayingController inPlace(sandbox, types);
    separate.controller.GetSignalPathTest().Start(330.0, 3.0 * kBlock / kRate, kRate);
    inPlace.controller.GetSignalPathTest().Start(330.0, 3.0 * kBlock / kRate, kRate);

    for (int block = 0; block < 12; ++block) {
        StereoBlock in;
        for (int i = 0; i < kBlock; ++i) {
            const double t = static_cast<double>(block * kBlock + i) / kRate;
            in.left[i] = static_cast<float>(0.4 * std::sin(2.0 * 3.14159265358979 * 110.0 * t));
            in.right[i] = static_cast<float>(0.3 * std::sin(2.0 * 3.14159265358979 * 165.0 * t));
        }
        StereoBlock shared = in;
        StereoBlock out;
        ASSERT_TRUE(separate.Run(in, out));
        ASSERT_TRUE(inPlace.Run(shared, shared));
        ASSERT_EQ(out.left, shared.left) << "block " << block;
        ASSERT_EQ(out.right, shared.right) << "block " << block;
    }
}

TEST(PluginControllerAudioBlock, ThousandBlocksAllocateNothing) {
    ControllerSandbox sandbox;
    PlayingController playing(sandbox, {kGainTypeKey, kChorusTypeKey, kDelayTypeKey});
    playing.controller.GetMixer().SetTunerEnabled(true);
    playing.controller.GetSignalPathTest().Start(440.0, 100.0 * kBlock / kRate, kRate);
    playing.steps.guidanceActive = true;
    playing.steps.previewPlaying = true;
    StereoBlock in;
    StereoBlock out;
    std::size_t allocations = 0;
    {
        AllocationScope scope;
        for (int block = 0; block < 1000; ++block) {
            for (int i = 0; i < kBlock; ++i)
                in.left[i] = in.right[i] = 0.3f * std::sin(0.05f * static_cast<float>(block * kBlock + i));
            playing.steps.previewPlaying = block < 500;
            playing.controller.SetMetronomeBpm(60.0 + block % 120);
            playing.Run(in, out);
        }
        allocations = scope.Count();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_TRUE(playing.controller.GetSignalPathTest().TakeResult().has_value());
}

// For the thread sanitizer: what the message thread changes without the mutex while blocks run.
TEST(PluginControllerAudioBlock, ScalarsChangeWhileBlocksRun) {
    ControllerSandbox sandbox;
    PlayingController playing(sandbox, {kGainTypeKey, kDelayTypeKey});
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        StereoBlock in(0.2f);
        StereoBlock out;
        while (!stop.load())
            playing.Run(in, out);
    });
    MultiPresetMixer& mixer = playing.controller.GetMixer();
    for (int i = 0; i < 200; ++i) {
        playing.controller.SetMetronomeBpm(80.0 + i);
        mixer.masterGain = 0.5 + 0.001 * i;
        mixer.limiterEnabled = (i % 2) == 0;
        mixer.SetPresetMix("rig", 0.001 * i);
        playing.controller.GetSignalPathTest().Start(440.0, 0.01, kRate);
        playing.controller.GetSignalPathTest().TakeResult();
        if (i % 50 == 0)
            playing.controller.ApplyPreset(MakeChainPreset("rig", "Rig", {kGainTypeKey, kDelayTypeKey}));
    }
    stop = true;
    audio.join();
    EXPECT_EQ(mixer.GetActivePresetIds(), std::vector<std::string>{"rig"});
}

} // namespace
} // namespace guitarfx::testing
