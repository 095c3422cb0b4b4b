/*
 * Tests how the controller records a take from live input: JSON requests go in, audio blocks are
 * played, and the posted messages and the capture state are compared with expected values. A
 * capture starts at once or is armed to wait for input, and ends by filling up, by a stop or by a
 * cancel. Sample counts rest on 48000 Hz, and each test has its own RiffRig, so no take carries
 * over. The last test runs the audio blocks on a second thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/controller/RiffTestSupport.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;

json Start(json members = json::object()) {
    members["type"] = "startRiffCapture";
    return members;
}

json Arm(json members = json::object()) {
    members["type"] = "armRiffCapture";
    return members;
}

const json kStop = {{"type", "stopRiffCapture"}};
// Differs from kStop by the flag alone: the flag drops a running take, where a plain stop keeps
// what was recorded.
const json kCancel = {{"type", "stopRiffCapture"}, {"canceled", true}};
// One beat is 60 / 120 = 0.5 s or 24000 samples at 48000 Hz, so a bar is 96000 samples, the take
// 192000 and the count-in another 96000.
const json kExample = {{"tempoBpm", 120}, {"timeSigNum", 4}, {"timeSigDen", 4}, {"bars", 2}, {"countInBars", 1}};

TEST(RiffCaptureTest, StartedCaptureRunsToTheEndOfItsTake) {
    RiffRig rig;
    rig.Send(Start(kExample));
    ASSERT_EQ(rig.ReplyTypes(), std::vector<std::string>{"riffCaptureStarted"});
    const json started = rig.Replies()[0];
    const std::string takeId = started["takeId"];
    EXPECT_EQ(takeId.rfind("take-", 0), 0u);
    // Comparing whole objects also fails on an extra or missing member. The estimate covers the
    // take alone: 2 bars of 2 s are 4.0 s, without the 2 s of count-in.
    EXPECT_EQ(started, json({{"type", "riffCaptureStarted"},
                             {"takeId", takeId},
                             {"bars", 2},
                             {"tempoBpm", 120.0},
                             {"timeSigNum", 4},
                             {"timeSigDen", 4},
                             {"countInBars", 1},
                             {"metronomeClickEnabled", true},
                             {"estimatedSeconds", 4.0}}));
    EXPECT_TRUE(rig.controller.IsCaptureClickActive());
    EXPECT_EQ(rig.Capture()["capturedSamples"], 192000) << "the full take length while it runs";

    rig.sandbox.host.ClearPostedTexts();
    // 96000 samples of count-in, then 192000 of take, in blocks of 1000 with a tick after each.
    EXPECT_EQ(rig.PlayLevel(0.25f, 1000, 300), 300);
    std::vector<std::uint64_t> progress;
    for (const json& message : rig.sandbox.host.MessagesOfType("riffCaptureProgress")) {
        progress.push_back(message["capturedSamples"]);
        EXPECT_EQ(message["waveformPeaks"].size(), 256u);
    }
    // 192000 samples at one message per 12000 make 16. None may come from the count-in, nor from
    // the 12 blocks played after the take is full (300000 samples against the 288000 needed).
    ASSERT_EQ(progress.size(), 16u);
    for (std::size_t i = 0; i < progress.size(); ++i)
        EXPECT_EQ(progress[i], 12000u * (i + 1));
    // Entry 7 reports 96000 samples, half the take. 0.25 is exact in binary, so the peaks can be
    // compared without a tolerance.
    EXPECT_EQ(rig.sandbox.host.MessagesOfType("riffCaptureProgress")[7]["waveformPeaks"][0], 0.25);

    const auto stops = rig.sandbox.host.MessagesOfType("riffCaptureStopped");
    ASSERT_EQ(stops.size(), 1u);
    const json& stopped = stops[0];
    EXPECT_FALSE(stopped.contains("metronomeClickEnabled")) << "the automatic form";
    EXPECT_EQ(stopped["takeId"], takeId);
    EXPECT_EQ(stopped["bars"], 2);
    EXPECT_EQ(stopped["capturedSamples"], 192000);
    EXPECT_EQ(stopped["sampleRate"], 48000.0);
    EXPECT_EQ(stopped["hasAudio"], true);
    EXPECT_EQ(stopped["waveformPeaks"], json(std::vector<double>(256, 0.25)));
    EXPECT_EQ(rig.RiffMessages().back()["type"], "riffCaptureStopped") << "progress comes first";
    EXPECT_FALSE(rig.controller.IsCaptureClickActive()) << "the stop ends the capture click";
    EXPECT_EQ(rig.blockAllocations, 0u) << "the audio block allocates and frees nothing";

    const json capture = rig.Capture();
    EXPECT_EQ(capture["complete"], true);
    EXPECT_EQ(capture["active"], false);
    EXPECT_EQ(capture["takeId"], takeId);
    EXPECT_EQ(capture["hasAudio"], true);
}

TEST(RiffCaptureTest, MembersTakeTheirDefaultsAndLimits) {
    RiffRig rig;
    // A tempo that no case sends, so the case without tempoBpm shows that the default is taken
    // from the metronome.
    rig.controller.SetMetronomeBpm(97.0);
    struct Case {
        json message;
        const char* key;
        json expected;
    };
    // An arm limits bars to 1 to 64, while a start only raises them to at least 1, so 100 becomes
    // 64 in one and stays 100 in the other. At 300 BPM those 100 bars last 100 * 4 * 0.2 = 80 s,
    // well under the ten-minute limit tested further down.
    const Case cases[] = {
        {Arm(), "bars", 16},
        {Start(), "bars", 1},
        {Arm({{"bars", 100}}), "bars", 64},
        {Arm({{"bars", -4}}), "bars", 1},
        {Start({{"bars", 0}}), "bars", 1},
        {Start({{"bars", 100}, {"tempoBpm", 300}}), "bars", 100},
        {Start({{"tempoBpm", 10}}), "tempoBpm", 30.0},
        {Start({{"tempoBpm", 500}}), "tempoBpm", 300.0},
        {Start(), "tempoBpm", 97.0},
        {Arm({{"timeSigNum", 0}, {"timeSigDen", -8}}), "timeSigNum", 1},
        {Arm({{"timeSigNum", 0}, {"timeSigDen", -8}}), "timeSigDen", 1},
        {Start({{"countInBars", -2}}), "countInBars", 0},
        {Start(), "countInBars", 1},
        {Start({{"metronomeClickEnabled", false}}), "metronomeClickEnabled", false},
    };
    for (const Case& c : cases) {
        rig.Send(c.message);
        ASSERT_EQ(rig.Replies().size(), 1u) << c.message;
        EXPECT_EQ(rig.Replies()[0][c.key], c.expected) << c.message;
        // Without the cancel the capture would stay active, and the next request would be refused
        // instead of answered with its own values.
        rig.Send(kCancel);
    }

    // A started capture without count-in stores from the first block; its estimate is the take.
    rig.Send(Start({{"countInBars", 0}, {"bars", 1}, {"tempoBpm", 120}}));
    EXPECT_EQ(rig.Replies()[0]["estimatedSeconds"], 2.0);
    rig.PlayLevel(0.5f, 1000, 1);
    rig.Send(kStop);
    EXPECT_EQ(rig.Last("riffCaptureStopped")["capturedSamples"], 1000);
}

TEST(RiffCaptureTest, RefusedRequestsChangeNothing) {
    RiffRig rig;
    rig.Send(Arm());
    const std::string armedId = rig.Replies()[0]["takeId"];
    rig.Send(Arm());
    EXPECT_EQ(rig.Replies(), std::vector<json>{RiffError("Capture or arm is already active", "Riff Capture")});
    EXPECT_EQ(rig.Capture()["takeId"], armedId);

    // A start replaces a waiting arm without a word about it.
    rig.Send(Start());
    ASSERT_EQ(rig.ReplyTypes(), std::vector<std::string>{"riffCaptureStarted"});
    const std::string startedId = rig.Replies()[0]["takeId"];
    EXPECT_NE(startedId, armedId);
    // Both are refused while the capture runs. The arm is sent last, so the error read after the
    // loop is the arm's.
    for (const json& message : {Start(), Arm()}) {
        rig.Send(message);
        ASSERT_EQ(rig.Replies().size(), 1u);
        EXPECT_EQ(rig.Replies()[0]["type"], "error");
    }
    EXPECT_EQ(rig.Last("error")["detail"], "Capture or arm is already active");
    rig.Send(Start());
    EXPECT_EQ(rig.Replies(), std::vector<json>{RiffError("Capture is already running", "Riff Capture")});
    EXPECT_EQ(rig.Capture()["takeId"], startedId);
    rig.Send(kCancel);

    // Bounds that keep a take allocatable.
    const std::pair<json, const char*> limits[] = {
        {Start({{"bars", 257}}), "A take can be at most 256 bars long"},
        {Start({{"bars", 1e12}}), "A take can be at most 256 bars long"},
        {Arm({{"timeSigNum", 65}}), "A bar can have at most 64 beats"},
        {Start({{"countInBars", 65}}), "The count-in can be at most 64 bars long"},
        {Start({{"tempoBpm", 30}, {"bars", 76}}), "A take can be at most 10 minutes long"},
    };
    // In the last row 76 bars of four beats at 2 s each are 608 s, over the 600 s of ten minutes
    // though far below 256 bars; 75 bars would be exactly 600 s. 1e12 does not fit a 32-bit
    // integer, so the bar limit has to hold for the number as it was sent.
    for (const auto& [message, detail] : limits) {
        rig.Send(message);
        EXPECT_EQ(rig.Replies(), std::vector<json>{RiffError(detail, "Riff Capture")}) << message;
    }
    rig.sandbox.host.sampleRate = 0.0;
    rig.Send(Start());
    EXPECT_EQ(rig.Replies(), std::vector<json>{RiffError("Audio device sample rate is unavailable", "Riff Capture")});
    EXPECT_EQ(rig.Capture()["takeId"], "") << "nothing is held after the cancel above";
    EXPECT_FALSE(rig.controller.IsCaptureClickActive());

    const json wrongKind = Start({{"bars", "two"}});
    rig.Send(wrongKind);
    ASSERT_EQ(rig.Replies().size(), 1u) << "a member of the wrong type ends the message with one error";
    EXPECT_TRUE(IsFailureOf(rig.Replies()[0], wrongKind["type"])) << rig.Replies()[0];
}

// The answer to a stop depends on the state: nothing held gives no reply, a running capture or a
// held take gives riffCaptureStopped, and a waiting arm is canceled. With the canceled flag a
// running capture or a held take is dropped instead, and riffCaptureCanceled names it.
TEST(RiffCaptureTest, Stops) {
    RiffRig rig;
    rig.Send(kStop);
    EXPECT_TRUE(rig.Replies().empty()) << "nothing held: no reply";

    // During the count-in nothing is stored.
    rig.Send(Start(kExample));
    const std::string takeId = rig.Replies()[0]["takeId"];
    rig.PlayLevel(0.5f, 1000, 10);
    rig.Send(kStop);
    // The manual form carries metronomeClickEnabled, which the automatic form leaves out. No
    // samples would be zero whole bars, yet the count reported is 1, not 0 and not the 2 asked
    // for.
    EXPECT_EQ(rig.Replies(), std::vector<json>({{{"type", "riffCaptureStopped"},
                                                 {"takeId", takeId},
                                                 {"bars", 1},
                                                 {"capturedSamples", 0},
                                                 {"sampleRate", 48000.0},
                                                 {"hasAudio", false},
                                                 {"metronomeClickEnabled", true},
                                                 {"waveformPeaks", json::array()}}}));
    EXPECT_EQ(rig.Capture()["complete"], false);
    EXPECT_FALSE(rig.controller.IsCaptureClickActive());

    // Stopped by hand: whole bars round halves away from zero.
    for (const auto& [samples, bars] : {std::pair{134000, 1}, std::pair{144000, 2}}) {
        // The start is accepted although a stopped take may still be held; a running capture would
        // refuse it. 134000 / 96000 is about 1.40 and gives 1 bar, 144000 / 96000 is exactly 1.5
        // and gives 2. Four bars are 384000 samples, so neither round ends by itself.
        rig.Send(Start({{"countInBars", 0}, {"bars", 4}}));
        rig.PlayLevel(0.5f, 1000, samples / 1000);
        rig.Send(kStop);
        const json stopped = rig.Last("riffCaptureStopped");
        EXPECT_EQ(stopped["capturedSamples"], samples);
        EXPECT_EQ(stopped["bars"], bars) << samples;
        EXPECT_EQ(stopped["hasAudio"], true);
    }
    // A held take stops again with the same answer; a cancel drops it.
    rig.Send(kStop);
    EXPECT_EQ(rig.Last("riffCaptureStopped")["capturedSamples"], 144000);
    const std::string heldId = rig.Last("riffCaptureStopped")["takeId"];
    rig.Send(kCancel);
    EXPECT_EQ(rig.Replies(), std::vector<json>({{{"type", "riffCaptureCanceled"}, {"takeId", heldId}}}));
    EXPECT_EQ(rig.Capture()["capturedSamples"], 0);

    // Canceled while recording; an arm is canceled either way.
    for (const json& stop : {kCancel, kStop}) {
        rig.Send(stop == kCancel ? Start() : Arm());
        const std::string id = rig.Replies()[0]["takeId"];
        rig.PlayLevel(0.5f, 1000, 2);
        rig.Send(stop);
        EXPECT_EQ(rig.Replies(), std::vector<json>({{{"type", "riffCaptureCanceled"}, {"takeId", id}}}));
        EXPECT_EQ(rig.Capture()["hasAudio"], false);
    }
}

TEST(RiffCaptureTest, ArmedCaptureStartsWhenTheInputIsHeard) {
    RiffRig rig;
    // 96000 samples per bar; without count-in the first block is consumed unwatched.
    rig.Send(Arm({{"bars", 2}, {"countInBars", 0}}));
    const std::string takeId = rig.Replies()[0]["takeId"];
    rig.sandbox.host.ClearPostedTexts();
    rig.PlayLevel(0.0009f, 1024, 99);
    EXPECT_TRUE(rig.RiffMessages().empty()) << "0.0009 never starts it";

    std::vector<float> left(1024, 0.0f);
    std::vector<float> right(1024, 0.0f);
    // A single sample in one channel is enough, and 0.001 itself already counts as heard.
    left[10] = 0.001f;
    rig.Play(left, &right);
    // The offset is how far that sample lies past the last bar line. The first of the 99 quiet
    // blocks is not counted, so its position is 98 * 1024 + 10 = 100362, and taking off one bar of
    // 96000 leaves 4362.
    EXPECT_EQ(rig.RiffMessages(), std::vector<json>({{{"type", "riffCaptureStarted"},
                                                                {"takeId", takeId},
                                                                {"bars", 2},
                                                                {"tempoBpm", 120.0},
                                                                {"timeSigNum", 4},
                                                                {"timeSigDen", 4},
                                                                {"countInBars", 0},
                                                                {"barAlignOffsetSamples", 4362}}}));
    EXPECT_EQ(rig.Capture()["active"], true);
    EXPECT_EQ(rig.blockAllocations, 0u);
}

// For the thread sanitizer: capture handlers and the tick on this thread while blocks run on another.
TEST(RiffCaptureTest, HandlersAndTheAudioBlockShareTheCaptureSafely) {
    RiffRig rig;
    rig.controller.PrepareToPlay(48000.0, 256);
    std::atomic<bool> running{true};
    // No ASSERT may stand between here and the join: it would return from the test with the thread
    // still joinable, and destroying such a std::thread calls std::terminate.
    std::thread audio([&] {
        std::vector<float> in(256, 0.3f), out(256);
        while (running.load()) {
            rig.controller.ProcessBlock({in.data(), in.data()}, {out.data(), out.data()}, 256);
            std::this_thread::yield();
        }
    });
    // A single beat at 300 BPM is no longer than 0.2 s, so takes can fill up while the handlers
    // run and are not just cut off by them.
    const json tiny = {{"tempoBpm", 300}, {"bars", 1}, {"timeSigNum", 1}, {"timeSigDen", 16}, {"countInBars", 0}};
    for (int round = 0; round < 200; ++round) {
        // Start and arm alternate and each third round cancels, so six rounds cover every pairing.
        // No reply is checked, because what a message meets depends on how the threads interleave.
        rig.controller.HandleMessage((round % 2 == 0 ? Start(tiny) : Arm(tiny)).dump());
        for (int tick = 0; tick < 3; ++tick)
            rig.controller.ProcessTimerTick();
        rig.controller.HandleMessage(R"({"type":"getRiffLibrary"})");
        rig.controller.HandleMessage((round % 3 == 0 ? kCancel : kStop).dump());
    }
    running = false;
    audio.join();
    rig.controller.ProcessTimerTick();
    EXPECT_FALSE(rig.sandbox.host.MessagesOfType("riffCaptureStarted").empty());
}

} // namespace
} // namespace guitarfx::testing
