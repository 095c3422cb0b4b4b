/*
 * Drives SignalPathTest without an audio device: a sine goes into the input buffers and the level
 * that comes out is measured. RunToEnd plays the part of the processing in between: it calls
 * ApplyTone, scales the same buffers by one gain per channel, calls MeasureOutput, and repeats
 * until IsActive turns false, then takes the result. Tests that need a partial run, a missing
 * channel or output after the tone make those calls by hand. The expected levels follow from a
 * full-scale sine having an RMS of sqrt(0.5), about 0.707.
 */
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/SignalPathTest.h"

namespace guitarfx {
namespace {

// Runs blocks of `block` samples until the tone has ended; the output is the input times `gain`
// on the left and `rightGain` on the right.
std::optional<SignalPathTest::Result> RunToEnd(SignalPathTest& test, int block, float gain, float rightGain,
                                                int* blocksRun = nullptr) {
    std::vector<float> left(static_cast<std::size_t>(block), 0.25f);
    std::vector<float> right(static_cast<std::size_t>(block), 0.25f);
    int count = 0;
    // The count limit keeps a tone that fails to end from hanging the test run.
    while (test.IsActive() && count < 100000) {
        ChannelPair input{left.data(), right.data()};
        test.ApplyTone(input, block);
        for (int i = 0; i < block; ++i) {
            left[i] *= gain;
            right[i] *= rightGain;
        }
        // Called even if the ApplyTone above has just written the last tone samples, so the output
        // of the final block still counts. The scaled buffers can be reused for the next block
        // because the tone replaces their content rather than adding to it.
        test.MeasureOutput(input, block);
        ++count;
    }
    if (blocksRun != nullptr)
        *blocksRun = count;
    return test.TakeResult();
}

TEST(SignalPathTest, FullScaleSineOfTheRequestedLength) {
    SignalPathTest test;
    ASSERT_TRUE(test.Start(440.0, 1.0, 48000.0));
    int blocks = 0;
    const auto result = RunToEnd(test, 500, 1.0f, 1.0f, &blocks);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(blocks, 96); // 48000 samples in blocks of 500
    EXPECT_DOUBLE_EQ(result->duration, 1.0);
    EXPECT_DOUBLE_EQ(result->sampleRate, 48000.0);
    EXPECT_DOUBLE_EQ(result->frequency, 440.0);
    // One second holds 440 whole cycles, so no cut-off cycle shifts the mean square away from 0.5.
    EXPECT_NEAR(result->inputRms, std::sqrt(0.5), 1e-4);
    EXPECT_NEAR(result->outputRmsLeft, std::sqrt(0.5), 1e-4);
    EXPECT_TRUE(result->passed);
    EXPECT_GE(result->elapsed, 0.0);
    // Taken once.
    EXPECT_FALSE(test.TakeResult().has_value());
}

TEST(SignalPathTest, ToneStaysAFullScaleSineForAnyFrequency) {
    // At 48 kHz, 47999 Hz aliases to a 1 Hz sine running backwards. Half a second of it is half a
    // cycle, over which the squared sine still averages 0.5.
    for (const double frequency : {-440.0, -47999.0, 47999.0, 1.0e300}) {
        SignalPathTest test;
        ASSERT_TRUE(test.Start(frequency, 0.5, 48000.0));
        const auto result = RunToEnd(test, 512, 1.0f, 1.0f);
        ASSERT_TRUE(result.has_value()) << frequency;
        EXPECT_TRUE(std::isfinite(result->inputRms)) << frequency;
        EXPECT_LE(result->inputRms, 1.0) << frequency;
        // The alias of 1e300 Hz may have any level, so that case is held to the finite and
        // full-scale checks alone.
        if (std::abs(frequency) < 1.0e6) {
            EXPECT_NEAR(result->inputRms, std::sqrt(0.5), 1e-3) << frequency;
        }
    }
}

TEST(SignalPathTest, DurationIsBounded) {
    SignalPathTest test;
    ASSERT_TRUE(test.Start(440.0, 1.0e9, 48000.0));
    int blocks = 0;
    const auto result = RunToEnd(test, 4800, 1.0f, 1.0f, &blocks);
    ASSERT_TRUE(result.has_value());
    EXPECT_DOUBLE_EQ(result->duration, SignalPathTest::kMaxDurationSeconds);
    // 4800 samples last 0.1 s at 48 kHz, hence ten blocks for each second.
    EXPECT_EQ(blocks, static_cast<int>(SignalPathTest::kMaxDurationSeconds * 10));
}

TEST(SignalPathTest, ResultTable) {
    struct Case {
        const char* name;
        double duration;
        double rate;
        float leftGain;
        float rightGain;
        double expectedDuration;
        bool passed;
    };
    const Case cases[] = {
        {"half a second at 44.1 kHz", 0.5, 44100.0, 1.0f, 1.0f, 0.5, true},
        {"silent output fails", 0.1, 48000.0, 0.0f, 0.0f, 0.1, false},
        {"right channel alone passes", 0.1, 48000.0, 0.0f, 0.5f, 0.1, true},
        {"barely audible fails", 0.1, 48000.0, 0.001f, 0.001f, 0.1, false},
        {"zero duration ends at once with nothing measured", 0.0, 48000.0, 1.0f, 1.0f, 0.0, false},
        {"negative duration likewise", -2.0, 48000.0, 1.0f, 1.0f, 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SignalPathTest test;
        ASSERT_TRUE(test.Start(1000.0, c.duration, c.rate));
        // 0.1 s at 48 kHz is 4800 samples, or 18.75 blocks of 256. The duration must still come
        // out as 0.1, so the last block may not be counted in full.
        const auto result = RunToEnd(test, 256, c.leftGain, c.rightGain);
        ASSERT_TRUE(result.has_value());
        EXPECT_NEAR(result->duration, c.expectedDuration, 1e-12);
        EXPECT_EQ(result->passed, c.passed);
        // A mean over no samples has to be exactly 0; a 0/0 would give NaN and fail these
        // comparisons.
        if (c.expectedDuration == 0.0) {
            EXPECT_EQ(result->inputRms, 0.0);
            EXPECT_EQ(result->outputRmsLeft, 0.0);
            EXPECT_EQ(result->outputRmsRight, 0.0);
        }
    }
}

TEST(SignalPathTest, NoSampleRateArmsNothing) {
    SignalPathTest test;
    EXPECT_FALSE(test.Start(440.0, 1.0, 0.0));
    EXPECT_FALSE(test.IsActive());
    std::vector<float> left(64, 0.5f);
    std::vector<float> right(64, 0.5f);
    ChannelPair pair{left.data(), right.data()};
    test.ApplyTone(pair, 64);
    EXPECT_EQ(left[10], 0.5f);
    EXPECT_FALSE(test.TakeResult().has_value());
}

TEST(SignalPathTest, RestartGivesOneFreshResult) {
    SignalPathTest test;
    ASSERT_TRUE(test.Start(440.0, 0.1, 48000.0));
    std::vector<float> left(256);
    std::vector<float> right(256);
    ChannelPair pair{left.data(), right.data()};
    test.ApplyTone(pair, 256);
    // Restarting in mid-tone drops the 256 samples already played; counting them would lengthen
    // the duration by about 5 ms.
    ASSERT_TRUE(test.Start(880.0, 0.05, 48000.0));
    const auto result = RunToEnd(test, 256, 1.0f, 1.0f);
    ASSERT_TRUE(result.has_value());
    EXPECT_DOUBLE_EQ(result->frequency, 880.0);
    EXPECT_NEAR(result->duration, 0.05, 1e-12);
    EXPECT_FALSE(test.TakeResult().has_value());
}

TEST(SignalPathTest, OutputIsMeasuredUntilTheResultIsTaken) {
    SignalPathTest test;
    ASSERT_TRUE(test.Start(440.0, 256.0 / 48000.0, 48000.0));
    std::vector<float> left(256);
    std::vector<float> right(256);
    ChannelPair pair{left.data(), right.data()};
    test.ApplyTone(pair, 256);
    test.MeasureOutput(pair, 256);
    ASSERT_TRUE(test.IsFinished());
    // A reverb tail after the tone still counts.
    std::vector<float> tail(256, 1.0f);
    ChannelPair tailPair{tail.data(), tail.data()};
    test.MeasureOutput(tailPair, 256);
    const auto result = test.TakeResult();
    ASSERT_TRUE(result.has_value());
    // The summed squares are divided by the tone's 256 samples, not by the 512 measured: 0.5 from
    // the tone plus 1.0 from the tail. The tone spans about 2.35 cycles, so its own share is
    // slightly off 0.5, which the tolerance absorbs.
    EXPECT_NEAR(result->outputRmsLeft, std::sqrt(0.5 + 1.0), 0.01);
    // After the result nothing more is added.
    test.MeasureOutput(tailPair, 256);
    EXPECT_FALSE(test.TakeResult().has_value());
}

TEST(SignalPathTest, OneChannelInputCarriesTheToneAndEnds) {
    SignalPathTest test;
    ASSERT_TRUE(test.Start(440.0, 512.0 / 48000.0, 48000.0));
    std::vector<float> left(256);
    ChannelPair mono{left.data(), nullptr};
    test.ApplyTone(mono, 256);
    EXPECT_TRUE(test.IsActive());
    EXPECT_NE(left[20], 0.0f);
    // The second block completes the 512 samples. ApplyTone alone ends the run, and a result
    // exists although MeasureOutput was not called.
    test.ApplyTone(mono, 256);
    EXPECT_FALSE(test.IsActive());
    EXPECT_TRUE(test.TakeResult().has_value());
}

} // namespace
} // namespace guitarfx
