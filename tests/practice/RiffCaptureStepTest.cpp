/*
 * Checks the capture of a riff, one audio block at a time. PrepareRiffCapture works out the
 * lengths and reserves the buffers, then ProcessRiffCaptureBlock moves the state through the
 * count-in, an optional armed wait for input, and the take itself until it is full. The state
 * carries notices for the reader about start, progress and stop. The tests also cover the length
 * arithmetic, the limits on settings, and that the block step allocates nothing.
 */
#include <gtest/gtest.h>

#include <vector>

#include "practice/RiffCapture.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

RiffCaptureSettings Settings(double tempo, int num, int den, int bars, int countIn) {
    RiffCaptureSettings settings;
    settings.tempoBpm = tempo;
    settings.timeSigNum = num;
    settings.timeSigDen = den;
    settings.bars = bars;
    settings.countInBars = countIn;
    return settings;
}

// Feeds blocks whose samples carry their index in the input (left) and its negative (right).
struct CaptureFeed {
    // The right buffer takes its size from the left one, so left must stay declared before right.
    explicit CaptureFeed(int blockSize) : left(static_cast<std::size_t>(blockSize)), right(left.size()) {}

    bool Play(RiffCaptureState& state, bool mono = false) {
        for (std::size_t i = 0; i < left.size(); ++i) {
            // The scale keeps the values small, and the index can be read back from a stored
            // sample. The right channel has half the left one's magnitude, so peaks must come from
            // the left.
            const float value = static_cast<float>(next + i) * 1e-7f;
            left[i] = value;
            right[i] = -0.5f * value;
        }
        next += left.size();
        return ProcessRiffCaptureBlock(state, {left.data(), mono ? nullptr : right.data()}, static_cast<int>(left.size()));
    }

    std::vector<float> left;
    std::vector<float> right;
    std::size_t next = 0;
};

TEST(RiffCaptureStepTest, Lengths) {
    struct Case {
        double rate, tempo;
        int num, den, bars, countIn;
        std::uint64_t take, countInSamples;
        double samplesPerBar;
    };
    // In 6/8 at 90 bpm a quarter note is 29400 samples at 44100 Hz and an eighth 14700, so a bar
    // is 88200 and three bars are 264600.
    const Case cases[] = {
        {48000, 120, 4, 4, 2, 1, 192000, 96000, 96000},
        {44100, 90, 6, 8, 3, 1, 264600, 88200, 88200},
        {48000, 120, 4, 4, 1, 0, 96000, 0, 96000},
        // Halves round to even: 1.5 beats -> 2, 4.5 -> 4, 7.5 -> 8.
        {3, 120, 1, 4, 1, 3, 2, 4, 1.5},
        {3, 120, 5, 4, 1, 0, 8, 0, 7.5},
        // A take is at least one sample; a bar at least one.
        {1, 300, 1, 64, 1, 1, 1, 0, 1},
    };
    for (const Case& c : cases) {
        const RiffCaptureSettings settings = Settings(c.tempo, c.num, c.den, c.bars, c.countIn);
        EXPECT_EQ(ComputeRiffTakeSamples(settings, c.rate), c.take) << c.rate << " " << c.num;
        EXPECT_EQ(ComputeRiffCountInSamples(settings, c.rate), c.countInSamples) << c.rate << " " << c.num;
        EXPECT_DOUBLE_EQ(ComputeRiffSamplesPerBar(settings, c.rate), c.samplesPerBar) << c.rate << " " << c.num;
    }
    const RiffCaptureSettings fourFour = Settings(120, 4, 4, 2, 1);
    // Bars are rounded to the nearest whole number but never below one, so an empty take still
    // counts as one bar.
    EXPECT_EQ(CountRiffBars(0, fourFour, 48000), 1);
    EXPECT_EQ(CountRiffBars(134400, fourFour, 48000), 1) << "1.4 bars";
    EXPECT_EQ(CountRiffBars(144000, fourFour, 48000), 2) << "1.5 bars";
    EXPECT_EQ(CountRiffBars(192000, fourFour, 48000), 2);
}

TEST(RiffCaptureStepTest, LimitsKeepTakesAllocatable) {
    // A true result means the settings are refused. The ten-minute limit covers the take without
    // its count-in: at 30 bpm a 4/4 bar lasts 8 s, so 75 bars are exactly 600 s and pass even with
    // 64 bars of count-in.
    EXPECT_FALSE(CheckRiffCaptureLimits(Settings(120, 4, 4, 64, 1), 48000));
    EXPECT_FALSE(CheckRiffCaptureLimits(Settings(30, 4, 4, 75, 64), 48000)) << "ten minutes";
    // 257 bars at 120 bpm last 514 s, so it is the bar limit that refuses them, not the duration.
    EXPECT_TRUE(CheckRiffCaptureLimits(Settings(120, 4, 4, 257, 1), 48000));
    EXPECT_TRUE(CheckRiffCaptureLimits(Settings(120, 65, 4, 1, 1), 48000));
    EXPECT_TRUE(CheckRiffCaptureLimits(Settings(120, 4, 4, 1, 65), 48000));
    EXPECT_TRUE(CheckRiffCaptureLimits(Settings(30, 4, 4, 76, 0), 48000)) << "over ten minutes";
    // The products of these values do not fit an int, and the check must still refuse them.
    EXPECT_TRUE(CheckRiffCaptureLimits(Settings(120, 2147483647, 4, 2147483647, 2147483647), 48000));
}

TEST(RiffCaptureStepTest, StartedCaptureCountsInStoresAndStopsByItself) {
    // The example capture: 48 kHz, 120 bpm, 4/4, 2 bars, 1 count-in bar.
    RiffCaptureState state = PrepareRiffCapture(Settings(120, 4, 4, 2, 1), 48000, "take-1", false);
    ASSERT_TRUE(state.active);
    EXPECT_EQ(state.left.size(), 192000u);
    EXPECT_EQ(state.countInSamples, 96000u);
    EXPECT_EQ(state.endPosition, 288000u);
    // 192000 samples spread over 256 peaks are 750 samples for each.
    EXPECT_EQ(state.samplesPerPeak, 750u);
    ASSERT_EQ(state.peaks.size(), 256u);

    CaptureFeed feed(1000);
    std::vector<std::uint64_t> progress;
    bool stopped = false;
    int blocks = 0;
    // The block cap ends the loop if the capture never stops by itself.
    while (!stopped && blocks < 1000) {
        stopped = feed.Play(state);
        ++blocks;
        if (state.notices.progress) {
            progress.push_back(state.notices.progressSamples);
            EXPECT_FLOAT_EQ(state.notices.progressPeaks[0], state.peaks[0]);
            // The reader clears the flag, so the next progress notice can be told from this one.
            state.notices.progress = false;
        }
    }
    EXPECT_EQ(blocks, 288);
    ASSERT_EQ(progress.size(), 16u) << "every 12000 samples, none during the count-in";
    for (std::size_t i = 0; i < progress.size(); ++i)
        EXPECT_EQ(progress[i], 12000u * (i + 1));
    EXPECT_FALSE(state.active);
    EXPECT_TRUE(state.complete);
    EXPECT_TRUE(state.notices.stopped);
    EXPECT_EQ(state.notices.stoppedBars, 2);
    // Sample k of the take is input sample 96000 + k.
    EXPECT_FLOAT_EQ(state.left[0], 96000 * 1e-7f);
    EXPECT_FLOAT_EQ(state.right[191999], -0.5f * 287999 * 1e-7f);
    // The input rises steadily, so the loudest of the last 750 samples is the final one.
    EXPECT_FLOAT_EQ(state.peaks[255], 287999 * 1e-7f) << "the louder channel";

    const std::vector<float> kept = state.left;
    EXPECT_FALSE(feed.Play(state)) << "a complete take is not touched";
    EXPECT_EQ(state.left, kept);
}

TEST(RiffCaptureStepTest, ArmedCaptureReportsItsBarOffset) {
    // 96000 samples per bar; no count-in, so the first block is consumed unwatched.
    RiffCaptureState state = PrepareRiffCapture(Settings(120, 4, 4, 2, 0), 48000, "take-1", true);
    ASSERT_TRUE(state.armed);
    std::vector<float> left(1024, 0.0009f);
    std::vector<float> right(1024, -0.0009f);
    for (int block = 0; block < 99; ++block)
        EXPECT_FALSE(ProcessRiffCaptureBlock(state, {left.data(), right.data()}, 1024));
    EXPECT_TRUE(state.armCountInDone);
    EXPECT_TRUE(state.armed) << "0.0009 is below the threshold";
    // 99 blocks went in, but the first ended the empty count-in and is not part of the listening
    // time.
    EXPECT_EQ(state.armListenSamples, 98u * 1024u);
    EXPECT_FALSE(state.notices.started);

    right[10] = -0.001f;
    right[11] = 0.5f;
    ProcessRiffCaptureBlock(state, {left.data(), right.data()}, 1024);
    EXPECT_TRUE(state.active);
    EXPECT_FALSE(state.armed);
    EXPECT_TRUE(state.notices.started);
    // The magnitude reaches the threshold at sample 10, on the right channel. That is 98 * 1024 +
    // 10 = 100362 samples of listening, and less one bar of 96000 leaves 4362.
    EXPECT_EQ(state.notices.barAlignOffsetSamples, 4362u);
    EXPECT_EQ(state.position, 1024u) << "the whole block in which the input was heard";
    EXPECT_FLOAT_EQ(state.right[11], 0.5f);
}

TEST(RiffCaptureStepTest, ArmedCountInIsNotWatched) {
    RiffCaptureState state = PrepareRiffCapture(Settings(120, 4, 4, 1, 1), 48000, "take-1", true);
    std::vector<float> loud(1000, 0.9f);
    // 96 blocks of 1000 samples are exactly the one-bar count-in. The next block is loud from its
    // first sample, so the take starts right on the bar, at offset 0.
    for (int block = 0; block < 96; ++block)
        ProcessRiffCaptureBlock(state, {loud.data(), loud.data()}, 1000);
    EXPECT_TRUE(state.armed) << "the block in which the count-in ends is not watched either";
    EXPECT_TRUE(state.armCountInDone);
    ProcessRiffCaptureBlock(state, {loud.data(), loud.data()}, 1000);
    EXPECT_TRUE(state.active);
    EXPECT_EQ(state.notices.barAlignOffsetSamples, 0u);
}

TEST(RiffCaptureStepTest, MonoInputFillsBothChannels) {
    RiffCaptureState state = PrepareRiffCapture(Settings(120, 4, 4, 1, 0), 48000, "take-1", false);
    CaptureFeed feed(512);
    feed.Play(state, true);
    EXPECT_FLOAT_EQ(state.left[100], 100 * 1e-7f);
    EXPECT_FLOAT_EQ(state.right[100], 100 * 1e-7f);
    // Mono input lacks just the right pointer. Without the left one there is no input, and the
    // position stays where it was.
    EXPECT_FALSE(ProcessRiffCaptureBlock(state, {nullptr, nullptr}, 512));
    EXPECT_EQ(state.position, 512u) << "a block without input is neither watched nor stored";
}

TEST(RiffCaptureStepTest, CaptureStepAllocatesNothing) {
    RiffCaptureState armed = PrepareRiffCapture(Settings(120, 4, 4, 4, 1), 48000, "take-1", true);
    RiffCaptureState started = PrepareRiffCapture(Settings(120, 4, 4, 4, 1), 48000, "take-2", false);
    std::vector<float> in(480, 0.25f);
    std::size_t allocations = 0;
    {
        testing::AllocationScope scope;
        // Each capture needs 480000 samples, or 1000 blocks: the count-in of 96000 and the take of
        // 384000. The limit of 2000 ends the loop if one of them never completes.
        for (int block = 0; block < 2000 && !(armed.complete && started.complete); ++block) {
            ProcessRiffCaptureBlock(armed, {in.data(), in.data()}, 480);
            ProcessRiffCaptureBlock(started, {in.data(), nullptr}, 480);
        }
        // The count is read before the expectations below, which may allocate themselves.
        allocations = scope.Count();
    }
    EXPECT_TRUE(armed.complete);
    EXPECT_TRUE(started.complete);
    EXPECT_EQ(allocations, 0u);
}

} // namespace
} // namespace guitarfx
