/*
 * Checks how a demo clip travels from a request into the audio inputs and which messages it posts
 * on the way. The first tests drive the preview service by hand: a start call hands over a clip,
 * Render adds its samples to the inputs, and PollCompletion reports an end that Render has
 * reached. The later tests use a full controller, where HandleMessage carries the requests and
 * ProcessTimerTick leads to the completion message. An end is thus announced only by a poll or
 * tick that follows the finishing block. The last test plays blocks on a second thread and counts
 * its allocations and frees.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller/PluginController.h"
#include "engine/DenormalGuard.h"
#include "library/DemoPreviewService.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

// The service alone, with what it reports kept.
struct PreviewRig {
    PreviewRig() { host.sampleRate = kRate; }

    // Adds one block of the clip into inputs that hold `left` and `right`.
    std::vector<float> Render(int numSamples, float left = 0.0f, float right = 0.0f, bool stereo = true) {
        std::vector<float> l(static_cast<std::size_t>(numSamples), left);
        std::vector<float> r(static_cast<std::size_t>(numSamples), right);
        // A null right pointer makes the input one-channel. renderedRight then just holds the fill
        // value, so it is meaningful only after a stereo call.
        ChannelPair input{l.data(), stereo ? r.data() : nullptr};
        service.Render(input, numSamples);
        renderedRight = r;
        return l;
    }
    std::vector<std::string> Types() const {
        std::vector<std::string> types;
        for (const json& message : messages)
            types.push_back(message["type"]);
        return types;
    }

    // The host, mutex, signalPathTest, messages and errors must stay declared ahead of service,
    // which is given pointers to some and reaches the others through this. Members are destroyed
    // in reverse order, so the service goes before anything it refers to.
    FakePluginHost host;
    AudioHoldMutex mutex;
    SignalPathTest signalPathTest;
    std::vector<json> messages;
    std::vector<std::string> errors;
    std::vector<float> renderedRight;
    // The rate is asked for through a callback instead of being passed as a number, so a test can
    // still change host.sampleRate after the rig is built, as the resampling test does.
    DemoPreviewService service{[this] { return host.GetSampleRate(); },
                               nullptr,
                               &mutex,
                               &signalPathTest,
                               [this](const std::string& message, const std::string& detail) {
                                   // Message and detail are joined into one string, so the refusal
                                   // test can compare both at once and in order.
                                   errors.push_back(message + ": " + detail);
                               },
                               [this](const std::string& text) { messages.push_back(json::parse(text)); }};
};

// Sample i is scale * (i + 1), so even the first sample is non-zero and each position has its own
// value. Ramp(300, 0.001f) runs from 0.001 to 0.3, which lets a test tell exactly where in the
// clip a block began.
std::vector<float> Ramp(int length, float scale) {
    std::vector<float> samples(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i)
        samples[static_cast<std::size_t>(i)] = scale * static_cast<float>(i + 1);
    return samples;
}

TEST(DemoPreview, MonoClipIsAddedToBothInputs) {
    PreviewRig rig;
    rig.service.StartPreview(DemoPreviewRequest("mono", {Ramp(300, 0.001f)}));
    ASSERT_TRUE(rig.errors.empty()) << rig.errors.front();
    const std::vector<float> left = rig.Render(kBlock, 0.5f, -0.5f);
    // The first, second and last samples of the block. The inputs start at 0.5 and -0.5, so a clip
    // that replaced the input instead of adding to it would fail on both sides.
    for (int i : {0, 1, 255}) {
        EXPECT_FLOAT_EQ(left[i], 0.5f + 0.001f * static_cast<float>(i + 1));
        EXPECT_FLOAT_EQ(rig.renderedRight[i], -0.5f + 0.001f * static_cast<float>(i + 1));
    }
    // A one-channel input gets the clip in its one channel; the clip ends 44 samples in.
    const std::vector<float> mono = rig.Render(kBlock, 0.0f, 0.0f, false);
    // The first block used up 256 samples, so this one must go on with the 257th, whose value is
    // 0.257.
    EXPECT_FLOAT_EQ(mono[0], 0.257f);
    EXPECT_FLOAT_EQ(mono[43], 0.3f);
    EXPECT_EQ(mono[44], 0.0f);
    EXPECT_FALSE(rig.service.IsPlaying());
}

TEST(DemoPreview, StereoClipOfUnequalChannelsPlaysTheShorter) {
    PreviewRig rig;
    // The clip is built by hand and given to StartClip, which skips the request and its decoding,
    // so the two channels can be given different lengths.
    auto clip = std::make_shared<DemoAudioBuffer>();
    clip->id = "uneven";
    clip->numChannels = 2;
    clip->channels = {std::vector<float>(1000, 0.25f), std::vector<float>(900, -0.25f)};
    rig.service.StartClip(clip);
    int played = 0;
    // Four blocks make 1024 samples, more than the longer channel's 1000. If playback ran on to
    // the end of that channel, the count below would come to 1000 instead of 900.
    for (int block = 0; block < 4; ++block) {
        const std::vector<float> left = rig.Render(kBlock);
        for (int i = 0; i < kBlock; ++i) {
            played += left[i] != 0.0f ? 1 : 0;
            // The channels are exact opposites, so this holds while the clip plays and also in the
            // silence after it, where zero equals negative zero. A left channel outlasting the
            // right would break it at sample 900.
            ASSERT_EQ(rig.renderedRight[i], -left[i]) << block << ":" << i;
        }
    }
    EXPECT_EQ(played, 900);
    EXPECT_FALSE(rig.service.IsPlaying());
}

TEST(DemoPreview, ClipIsResampledToTheDeviceRateOnce) {
    for (const double deviceRate : {48000.0, 0.0}) {
        PreviewRig rig;
        rig.host.sampleRate = deviceRate;
        rig.service.StartPreview(DemoPreviewRequest("cd", {std::vector<float>(441, 0.5f)}, 44100));
        // ceil(441 * 48000 / 44100) = 480 at 48 kHz; a device without a rate plays the file's own.
        const int expected = deviceRate > 0.0 ? 480 : 441;
        // Stops one sample short of the expected end. The next two samples must then be the clip's
        // last one and a silent one, which pins the resampled length exactly: 479 + 1 at 48 kHz,
        // 440 + 1 without a rate.
        rig.Render(expected - 1);
        EXPECT_TRUE(rig.service.IsPlaying()) << deviceRate;
        const std::vector<float> last = rig.Render(2);
        EXPECT_FLOAT_EQ(last[0], 0.5f);
        EXPECT_EQ(last[1], 0.0f);
        EXPECT_FALSE(rig.service.IsPlaying());
    }
}

// Walks one rig through the three ways a clip can end: played out, stopped, and replaced by
// another. Message lists are compared whole, so an extra or missing message fails as well as a
// wrong one.
TEST(DemoPreview, EachClipEndsWithExactlyOneMessage) {
    PreviewRig rig;
    json request = DemoPreviewRequest("riff-1", {std::vector<float>(100, 0.1f)});
    request["title"] = "Riff One";
    rig.service.StartPreview(request);
    EXPECT_EQ(rig.messages.back(), json({{"type", "previewStarted"}, {"id", "riff-1"}, {"title", "Riff One"}}));

    // Played to its end: one "previewComplete" on the next poll, then nothing more.
    rig.service.PollCompletion();
    rig.Render(kBlock);
    rig.service.PollCompletion();
    rig.service.PollCompletion();
    EXPECT_EQ(rig.Types(), (std::vector<std::string>{"previewStarted", "previewComplete"}));
    EXPECT_EQ(rig.messages.back(), json({{"type", "previewComplete"}, {"id", "riff-1"}, {"title", "Riff One"}}));
    // No clip is left to stop, yet a reply is still expected, this time without id and title.
    rig.service.StopPreview();
    EXPECT_EQ(rig.messages.back(), json({{"type", "previewStopped"}}));

    // Stopped while playing: "previewStopped" with the clip, no completion, nothing added after.
    rig.messages.clear();
    rig.service.StartPreview(DemoPreviewRequest("riff-2", {std::vector<float>(1000, 0.1f)}));
    rig.Render(kBlock);
    rig.service.StopPreview();
    EXPECT_EQ(rig.Render(kBlock)[0], 0.0f);
    // A stop must not leave a completion waiting for the next poll.
    rig.service.PollCompletion();
    EXPECT_EQ(rig.Types(), (std::vector<std::string>{"previewStarted", "previewStopped"}));
    EXPECT_EQ(rig.messages.back(), json({{"type", "previewStopped"}, {"id", "riff-2"}, {"title", "riff-2"}}));

    // A second clip replaces the first silently and plays from its start.
    rig.messages.clear();
    rig.service.StartPreview(DemoPreviewRequest("first", {std::vector<float>(1000, 0.1f)}));
    rig.Render(kBlock);
    // The new clip is exactly one block long, so a single Render finishes it. Its level of 0.3
    // also differs from the old clip's 0.1 and from the 0.4 that both together would give.
    rig.service.StartPreview(DemoPreviewRequest("second", {std::vector<float>(kBlock, 0.3f)}));
    EXPECT_FLOAT_EQ(rig.Render(kBlock)[0], 0.3f);
    rig.service.PollCompletion();
    EXPECT_EQ(rig.Types(), (std::vector<std::string>{"previewStarted", "previewStarted", "previewComplete"}));
    EXPECT_EQ(rig.messages.back()["id"], "second");
}

TEST(DemoPreview, RefusalLeavesThePlayingClipAlone) {
    PreviewRig rig;
    rig.service.StartPreview(DemoPreviewRequest("playing", {std::vector<float>(1000, 0.1f)}));
    rig.Render(kBlock);
    rig.service.StartPreview({{"audio", {{"data", "%%%%"}}}});
    // The signal path test is started only now, after the first clip, because a preview requested
    // while it runs is refused. The earlier refusal has a different cause: its data cannot be
    // decoded.
    ASSERT_TRUE(rig.signalPathTest.Start(440.0, 1.0, kRate));
    rig.service.StartPreview(DemoPreviewRequest("refused", {std::vector<float>(10, 0.9f)}));
    EXPECT_EQ(rig.errors, (std::vector<std::string>{"Demo preview unavailable: Unable to decode audio data",
                                                    "Demo preview unavailable: Signal path test is currently running"}));
    EXPECT_EQ(rig.Types(), std::vector<std::string>{"previewStarted"});
    // Still the first clip, from where it was.
    EXPECT_FLOAT_EQ(rig.Render(kBlock)[0], 0.1f);
    EXPECT_TRUE(rig.service.IsPlaying());
}

// Through the page messages and the tick, with the clip heard through the preset.
struct PreviewController {
    explicit PreviewController(std::initializer_list<const char*> types = {kGainTypeKey}) {
        sandbox.host.sampleRate = kRate;
        controller.ApplyPreset(MakeChainPreset("rig", "Rig", types));
        controller.PrepareToPlay(kRate, kBlock);
    }
    bool Run(float inputValue, std::vector<float>* outLeft = nullptr) {
        std::vector<float> inL(kBlock, inputValue), inR(kBlock, inputValue), outL(kBlock), outR(kBlock);
        // The guard lives until the function returns, so it covers the whole ProcessBlock call.
        const DenormalGuard guard;
        const bool processed = controller.ProcessBlock({inL.data(), inR.data()}, {outL.data(), outR.data()}, kBlock);
        if (outLeft != nullptr)
            *outLeft = outL;
        return processed;
    }

    // Declared first because the controller is constructed from sandbox.host; the reverse order of
    // destruction then keeps the host alive until the controller is gone.
    ControllerSandbox sandbox;
    PluginController controller{sandbox.host};
};

TEST(DemoPreviewMessages, PreviewStartsPlaysAndCompletesOnTheTick) {
    PreviewController rig;
    // Drops whatever the setup posted, so the comparison below sees only the answer to this
    // request.
    rig.sandbox.host.ClearPostedTexts();
    rig.controller.HandleMessage(DemoPreviewRequest("demo", {std::vector<float>(kBlock + 10, 0.25f)}).dump());
    EXPECT_EQ(rig.sandbox.host.Messages(), std::vector<json>{json({{"type", "previewStarted"}, {"id", "demo"},
                                                                   {"title", "demo"}})});
    rig.Run(0.1f);
    // The input of 0.1 plus the clip's 0.25 gives 0.35, so the clip has to be mixed in before the
    // raw input is metered.
    EXPECT_NEAR(rig.controller.GetMixer().GetRawInputLevels().peak, 0.35, 1e-6);
    rig.controller.ProcessTimerTick();
    // The clip is 266 samples long, so 10 are left for this second block. The three ticks after it
    // must still yield one completion in total.
    rig.Run(0.1f);
    for (int tick = 0; tick < 3; ++tick)
        rig.controller.ProcessTimerTick();
    EXPECT_EQ(rig.sandbox.host.MessagesOfType("previewComplete").size(), 1u);

    rig.sandbox.host.ClearPostedTexts();
    rig.controller.HandleMessage(R"({"type":"stopDemoAudio"})");
    EXPECT_EQ(rig.sandbox.host.Messages(), std::vector<json>{json({{"type", "previewStopped"}})});

    // Here audio is a string, not the object that a valid request carries, and it is reported as a
    // missing payload.
    rig.controller.HandleMessage(R"({"type":"previewDemoAudio","id":"x","audio":"data"})");
    EXPECT_EQ(rig.sandbox.host.Messages().back(), json({{"type", "error"},
                                                        {"message", "Demo preview unavailable"},
                                                        {"detail", "Audio payload is missing"}}));
}

TEST(DemoPreviewMessages, StartingAClipClearsTheTailsOfEarlierAudio) {
    PreviewController rig({kGainTypeKey, kDelayTypeKey});
    std::vector<float> out;
    // One loud block and three silent ones, whose output is ignored so that the direct sound has
    // passed before the search for the delay's repeat begins.
    for (int block = 0; block < 4; ++block)
        rig.Run(block == 0 ? 0.5f : 0.0f, &out);
    float tail = 0.0f;
    // Stops at the first block with any sound, or gives up after 200 blocks, which is 51,200
    // samples or a little over a second.
    for (int block = 0; block < 200 && tail == 0.0f; ++block) {
        rig.Run(0.0f, &out);
        for (float value : out)
            tail = std::max(tail, std::abs(value));
    }
    ASSERT_GT(tail, 0.0f) << "the delay repeats the first block";

    // The clip itself is all zeros, so any sound in the following blocks could only come from
    // audio played before it started.
    rig.controller.HandleMessage(DemoPreviewRequest("silent", {std::vector<float>(kBlock, 0.0f)}).dump());
    for (int block = 0; block < 200; ++block) {
        rig.Run(0.0f, &out);
        for (float value : out)
            ASSERT_EQ(value, 0.0f) << block;
    }
}

TEST(DemoPreviewMessages, StopEndsAGuidanceClickButNotACaptureClick) {
    PreviewController rig;
    RiffCaptureSettings settings;
    for (const bool guidance : {true, false}) {
        rig.controller.ConfigureCaptureClick(settings, guidance);
        rig.controller.HandleMessage(DemoPreviewRequest("take", {std::vector<float>(10 * kBlock, 0.1f)}).dump());
        // Plays one of the clip's ten blocks, so the stop below meets a clip that is still
        // running.
        rig.Run(0.0f);
        rig.controller.HandleMessage(R"({"type":"stopDemoAudio"})");
        EXPECT_EQ(rig.controller.IsCaptureClickActive(), !guidance) << guidance;
    }
}

// The audio thread neither allocates nor frees while clips start, stop and complete and the
// click samples change on the message thread. Long blocks keep a clip in the audio thread's hands
// for a while, so that a stop on the message thread meets it there. Run under the thread
// sanitizer too.
TEST(DemoPreviewMessages, AudioThreadNeverAllocatesOrFreesWhileClipsComeAndGo) {
    constexpr int kLongBlock = 8192;
    PreviewController rig;
    // The rig was prepared for 256-sample blocks, so it must be prepared again before the longer
    // ones are sent.
    rig.controller.PrepareToPlay(kRate, kLongBlock);
    rig.controller.HandleMessage(R"({"type":"setMetronome","enabled":true})");
    // Eight blocks long, so it is still playing when its stop arrives after a block or so. The
    // short clip below fills half a block and ends inside the block that starts it.
    const std::string longClip = DemoPreviewRequest("long", {std::vector<float>(8 * kLongBlock, 0.2f)}).dump();
    const std::string shortClip = DemoPreviewRequest("short", {std::vector<float>(kLongBlock / 2, 0.2f)}).dump();
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> audioAllocations{0};
    std::atomic<std::size_t> audioFrees{0};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        std::vector<float> inL(kLongBlock), inR(kLongBlock), outL(kLongBlock), outR(kLongBlock);
        const DenormalGuard guard;
        // Opened after the buffers are allocated and read before they are freed, so the test's own
        // memory stays out of both counts.
        AllocationScope scope;
        while (!stop.load()) {
            std::fill(inL.begin(), inL.end(), 0.1f);
            std::fill(inR.begin(), inR.end(), 0.1f);
            rig.controller.ProcessBlock({inL.data(), inR.data()}, {outL.data(), outR.data()}, kLongBlock);
            blocks.fetch_add(1);
            // A device leaves time between blocks; without it the message thread could starve on the mutex.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        audioAllocations = scope.Count();
        audioFrees = scope.Frees();
    });
    for (int round = 0; round < 150; ++round) {
        rig.controller.HandleMessage(round % 3 == 0 ? shortClip : longClip);
        // Waits until at least one more block has finished, so clips really overlap with
        // processing. That block may have begun before the message was handled.
        const int target = blocks.load() + 1;
        while (blocks.load() < target)
            std::this_thread::yield();
        // Two rounds in three stop their long clip by message; the short clip of the third is left
        // to end by itself, for the tick to report.
        if (round % 3 != 0)
            rig.controller.HandleMessage(R"({"type":"stopDemoAudio"})");
        rig.controller.ProcessTimerTick();
        if (round % 30 == 0)
            rig.controller.HandleMessage(R"({"type":"setMetronome","clickType":"drum"})");
    }
    stop = true;
    audio.join();
    // Without any processed block, the two zero counts below would prove nothing.
    EXPECT_GT(blocks.load(), 0);
    EXPECT_EQ(audioAllocations.load(), 0u);
    EXPECT_EQ(audioFrees.load(), 0u);
}

} // namespace
} // namespace guitarfx::testing
