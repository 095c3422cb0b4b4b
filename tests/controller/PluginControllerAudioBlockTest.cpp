#include <atomic>
#include <algorithm>
#include <cmath>
#include <numbers>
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

// A controller playing one preset, prepared, with the recording capture step installed.
struct PlayingController {
    explicit PlayingController(ControllerSandbox& sandbox,
                               std::initializer_list<const char*> types = {kGainTypeKey})
        : controller(sandbox.host) {
        sandbox.host.sampleRate = kRate;
        controller.ApplyPreset(MakeChainPreset("rig", "Rig", types));
        controller.PrepareToPlay(kRate, kBlock);
        controller.SetAudioBlockSteps(&steps);
    }
    ~PlayingController() { controller.SetAudioBlockSteps(nullptr); }

    bool Run(StereoBlock& in, StereoBlock& out) {
        const DenormalGuard guard;
        return controller.ProcessBlock(in.Pair(), out.Pair(), kBlock);
    }
    // A mono clip of `frames` samples of `value`.
    void Preview(float value, int frames) {
        controller.HandleMessage(DemoPreviewRequest("clip", {std::vector<float>(frames, value)}).dump());
    }

    PluginController controller;
    RecordingBlockSteps steps;
};

// The synthesized click at 0 dB and centre pan, `index` samples into a click.
float CentreClickSample(int index) {
    const double toneLength = kRate * 0.02;
    const double value = std::sin(2.0 * std::numbers::pi * 1800.0 / kRate * index) * (toneLength - index) / toneLength;
    return static_cast<float>(std::cos(std::numbers::pi / 4.0)) * static_cast<float>(value);
}

TEST(PluginControllerAudioBlock, StepsRunInOrderOnWhatTheEarlierStepsLeft) {
    ControllerSandbox sandbox;
    PlayingController playing(sandbox);
    MultiPresetMixer& mixer = playing.controller.GetMixer();
    playing.controller.HandleMessage(R"({"type":"setMetronome","enabled":true,"volumeDb":0,"pan":0})");
    playing.Preview(0.25f, 100 * kBlock);
    StereoBlock in(0.1f);
    StereoBlock out(7.0f);

    ASSERT_TRUE(playing.Run(in, out));
    // The capture hears the dry input; the engine hears it with the preview added.
    EXPECT_EQ(playing.steps.captures, 1);
    EXPECT_FLOAT_EQ(playing.steps.capturedFirstSample, 0.1f);
    EXPECT_NEAR(mixer.GetRawInputLevels().peak, 0.35, 1e-6);

    // With the only slot muted the output is the click alone: added to what the engine wrote, not
    // to what was in the buffer before.
    mixer.SetPresetMute("rig", true);
    out.Fill(7.0f);
    playing.controller.HandleMessage(R"({"type":"setMetronome","enabled":false})");
    playing.controller.HandleMessage(R"({"type":"setMetronome","enabled":true})");
    ASSERT_TRUE(playing.Run(in, out));
    for (int i : {0, 1, 17, 255})
        EXPECT_NEAR(out.left[i], CentreClickSample(i), 1e-6) << i;

    // The test tone replaces the input, preview included, before the engine; the capture still
    // hears the dry input. The chain is muted: the click that follows is not measured, so it
    // cannot make a muted chain pass.
    ASSERT_TRUE(playing.controller.GetSignalPathTest().Start(440.0, 480.0 / kRate, kRate));
    in.Fill(0.1f);
    ASSERT_TRUE(playing.Run(in, out));
    EXPECT_EQ(playing.steps.captures, 3);
    EXPECT_FLOAT_EQ(playing.steps.capturedFirstSample, 0.1f);
    EXPECT_NEAR(mixer.GetRawInputLevels().peak, 1.0, 0.01);
    in.Fill(0.1f);
    ASSERT_TRUE(playing.Run(in, out));

    const auto result = playing.controller.GetSignalPathTest().TakeResult();
    ASSERT_TRUE(result.has_value());
    EXPECT_NEAR(result->inputRms, std::sqrt(0.5), 0.01);
    EXPECT_EQ(result->outputRmsLeft, 0.0);
    EXPECT_EQ(result->outputRmsRight, 0.0);
    EXPECT_FALSE(result->passed);
}

TEST(PluginControllerAudioBlock, GuidanceClickIsResetInTheFirstBlockAfterThePreviewEnds) {
    ControllerSandbox sandbox;
    PlayingController playing(sandbox);
    StereoBlock in;
    StereoBlock out;
    RiffCaptureSettings settings;
    settings.tempoBpm = 90.0;

    for (const bool guidance : {true, false}) {
        SCOPED_TRACE(guidance ? "guidance" : "capture click");
        playing.controller.ConfigureCaptureClick(settings, guidance);
        playing.Preview(0.1f, 2 * kBlock + kBlock / 2);
        playing.Run(in, out);
        playing.Run(in, out);
        EXPECT_TRUE(playing.controller.IsCaptureClickActive());
        // The clip ends inside the third block.
        playing.Run(in, out);
        EXPECT_EQ(playing.controller.IsCaptureClickActive(), !guidance);
        EXPECT_TRUE(playing.controller.IsMetronomeClickResetRequested() == guidance);
        playing.Run(in, out);
        EXPECT_EQ(playing.controller.IsCaptureClickActive(), !guidance);
    }
}

TEST(PluginControllerAudioBlock, ClickOnlyInTheStandaloneApplicationWithBothOutputs) {
    ControllerSandbox sandbox;
    PlayingController playing(sandbox);
    playing.controller.GetMixer().SetPresetMute("rig", true);
    playing.controller.HandleMessage(R"({"type":"setMetronome","enabled":true,"volumeDb":0})");
    StereoBlock in;
    StereoBlock out;
    const auto peak = [&out] {
        float value = 0.0f;
        for (int i = 0; i < kBlock; ++i)
            value = std::max({value, std::abs(out.left[i]), std::abs(out.right[i])});
        return value;
    };

    ChannelPair monoOut{out.left.data(), nullptr};
    ChannelPair input = in.Pair();
    out.Fill(0.0f);
    ASSERT_TRUE(playing.controller.ProcessBlock(input, monoOut, kBlock));
    EXPECT_EQ(peak(), 0.0f);

    sandbox.host.standalone = false;
    ASSERT_TRUE(playing.Run(in, out));
    EXPECT_EQ(peak(), 0.0f);

    sandbox.host.standalone = true;
    ASSERT_TRUE(playing.Run(in, out));
    EXPECT_GT(peak(), 0.1f);
}

TEST(PluginControllerAudioBlock, BusyControllerYieldsFalseAndNothingAdvances) {
    ControllerSandbox sandbox;
    PlayingController playing(sandbox);
    SignalPathTest& test = playing.controller.GetSignalPathTest();
    playing.Preview(0.1f, kBlock);
    ASSERT_TRUE(test.Start(440.0, 1.0 * kBlock / kRate, kRate));

    // The host hears of the new latency while the slot removal still holds the controller's
    // mutex: the audio thread's block at that moment must not wait and must not run.
    std::atomic<int> busyBlocks{0};
    std::atomic<int> processedBlocks{0};
    sandbox.host.SetLatencyHook([&] {
        std::thread audio([&] {
            StereoBlock in(0.1f);
            StereoBlock out;
            const bool processed = playing.Run(in, out);
            ++(processed ? processedBlocks : busyBlocks);
        });
        audio.join();
    });
    playing.controller.HandleMessage(R"({"type":"removeActivePreset","presetId":"no-such-slot"})");
    sandbox.host.SetLatencyHook(nullptr);

    EXPECT_EQ(busyBlocks.load(), 1);
    EXPECT_EQ(processedBlocks.load(), 0);
    EXPECT_EQ(playing.steps.captures, 0);
    EXPECT_TRUE(test.IsActive());
    EXPECT_FALSE(test.TakeResult().has_value());
    EXPECT_TRUE(playing.controller.GetDemoPreviewService().IsPlaying());

    // Released: the next block runs every step; the one-block test and the one-block clip end.
    StereoBlock in(0.1f);
    StereoBlock out;
    ASSERT_TRUE(playing.Run(in, out));
    EXPECT_EQ(playing.steps.captures, 1);
    EXPECT_FALSE(test.IsActive());
    EXPECT_TRUE(test.TakeResult().has_value());
    EXPECT_FALSE(playing.controller.GetDemoPreviewService().IsPlaying());
}

TEST(PluginControllerAudioBlock, InPlaceBuffersGiveTheSameOutputAsSeparateBuffers) {
    ControllerSandbox sandbox;
    const auto types = {kGainTypeKey, kChorusTypeKey, kDelayTypeKey};
    PlayingController separate(sandbox, types);
    PlayingController inPlace(sandbox, types);
    // The preview is added into the input, which in place is also the output.
    separate.Preview(0.2f, 5 * kBlock);
    inPlace.Preview(0.2f, 5 * kBlock);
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

TEST(PluginControllerAudioBlock, ThousandBlocksAllocateAndFreeNothing) {
    ControllerSandbox sandbox;
    PlayingController playing(sandbox, {kGainTypeKey, kChorusTypeKey, kDelayTypeKey});
    playing.controller.GetMixer().SetTunerEnabled(true);
    playing.controller.HandleMessage(R"({"type":"setMetronome","enabled":true})");
    // A guidance click that ends, on the audio thread, with the clip in the middle of the run.
    RiffCaptureSettings settings;
    settings.timeSigDen = 8;
    playing.controller.ConfigureCaptureClick(settings, true);
    playing.Preview(0.2f, 500 * kBlock);
    ASSERT_TRUE(playing.controller.GetDemoPreviewService().IsPlaying());
    playing.controller.GetSignalPathTest().Start(440.0, 100.0 * kBlock / kRate, kRate);
    StereoBlock in;
    StereoBlock out;
    std::size_t allocations = 0;
    std::size_t frees = 0;
    {
        AllocationScope scope;
        for (int block = 0; block < 1000; ++block) {
            for (int i = 0; i < kBlock; ++i)
                in.left[i] = in.right[i] = 0.3f * std::sin(0.05f * static_cast<float>(block * kBlock + i));
            playing.controller.SetMetronomeBpm(60.0 + block % 120);
            playing.Run(in, out);
        }
        allocations = scope.Count();
        frees = scope.Frees();
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(frees, 0u);
    EXPECT_FALSE(playing.controller.IsCaptureClickActive());
    EXPECT_TRUE(playing.controller.GetSignalPathTest().TakeResult().has_value());
}

// What was measured: with nothing changing, about one block a minute was answered busy and played
// as silence, because every tick took the controller mutex whether or not it had anything to hand
// over. In steady play with the page's usual traffic (ticks, levels, tuner, state) no block is.
TEST(PluginControllerAudioBlock, SteadyPlayWithThePagesTrafficSilencesNoBlock) {
    ControllerSandbox sandbox;
    PlayingController playing(sandbox, {kGainTypeKey, kChorusTypeKey, kDelayTypeKey});
    PluginController& controller = playing.controller;
    const std::vector<nlohmann::json> traffic{
        {{"type", "requestState"}},
        {{"type", "getSignalDiagnostics"}},
        {{"type", "getPerformanceStats"}},
        {{"type", "tuner"}, {"action", "start"}},
    };
    controller.HandleMessage(R"({"type":"uiReady"})");
    controller.HandleMessage(R"({"type":"setSignalDiagnosticsEnabled","enabled":true})");
    StereoBlock in;
    StereoBlock out;
    int sample = 0;
    const auto playTickAndSend = [&](int ticks) {
        for (int tick = 0; tick < ticks; ++tick) {
            for (int block = 0; block < 3; ++block) { // 16 ms of audio
                for (int i = 0; i < kBlock; ++i, ++sample)
                    in.left[i] = in.right[i] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 110.0f * sample / 48000.0f);
                ASSERT_TRUE(playing.Run(in, out));
            }
            controller.ProcessTimerTick();
            controller.HandleMessage(traffic[static_cast<std::size_t>(tick) % traffic.size()].dump());
        }
    };
    playTickAndSend(8); // the preset's fade ends and the tuner starts
    sandbox.host.ClearPostedTexts();

    BusyBlockProbe probe(controller);
    playTickAndSend(120);
    EXPECT_EQ(probe.BusyBlocks(), 0);
    for (const char* published : {"state", "signalLevelDiagnostics", "dspPerformance", "tunerUpdate"})
        EXPECT_FALSE(sandbox.host.MessagesOfType(published).empty()) << published;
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
