/*
 * Checks that a DoublerEffect adds one delayed copy of the mono sum to the left channel and
 * subtracts it from the right, with the dry signal kept at full level. Noise runs are compared
 * sample by sample with values computed in the test, and an impulse run shows that nothing else
 * comes out. The delay is a whole number of samples that depends on both the stored time and the
 * rate given to Prepare, so either may be set first.
 */
#include <gtest/gtest.h>

#include "effects/delay/DoublerEffect.h"
#include "tests/effects/EffectRunner.h"

namespace guitarfx {
namespace {

using testing::Impulse;
using testing::Noise;
using testing::RunEffect;

TEST(DoublerEffectTest, DelayInSamples) {
    struct Case {
        double sampleRate;
        double time;
        double storedTime;
        int samples;
    };
    // The fraction of a sample is dropped: 10.01 ms at 48 kHz is 480.48 and gives 480, and 6 ms at
    // 44.1 kHz is 264.6 and gives 264. Times are first limited to 0 to 100 ms.
    const Case cases[] = {
        {48000.0, 6.0, 6.0, 288},     {48000.0, 10.01, 10.01, 480}, {44100.0, 100.0, 100.0, 4410},
        {48000.0, 150.0, 100.0, 4800}, {48000.0, -1.0, 0.0, 0},     {44100.0, 6.0, 6.0, 264},
    };
    for (const auto& c : cases) {
        DoublerEffect doubler;
        doubler.Prepare(c.sampleRate, 256);
        doubler.SetParameter("time", c.time);
        EXPECT_EQ(doubler.GetParameter("time"), c.storedTime) << c.time;
        EXPECT_EQ(doubler.GetParameter("timeMs"), c.storedTime) << c.time;
        EXPECT_EQ(doubler.GetDelaySamples(), c.samples) << c.sampleRate << " Hz, " << c.time << " ms";
    }
    // Prepare derives the delay again from the stored time.
    DoublerEffect doubler;
    // Set before the rate is known, so the 480 below can come only from Prepare reading the stored
    // time.
    doubler.SetParameter("timeMs", 10.0);
    doubler.Prepare(48000.0, 64);
    EXPECT_EQ(doubler.GetDelaySamples(), 480);
}

TEST(DoublerEffectTest, AddsTheDelayedMonoSumLeftAndSubtractsItRight) {
    for (const auto& [rate, time, samples] : {std::tuple{48000.0, 6.0, 288}, {48000.0, 10.01, 480}}) {
        DoublerEffect doubler;
        doubler.Prepare(rate, 128);
        doubler.SetParameter("time", time);
        doubler.SetParameter("mix", 1.0);
        const auto x = Noise(3000);
        const auto out = RunEffect(doubler, x, x, 128);
        for (std::size_t i = 0; i < x.size(); ++i) {
            // The guard comes before the subtraction because the index is unsigned: i - samples
            // would wrap to a huge value during the first samples.
            const float delayed = i >= static_cast<std::size_t>(samples) ? x[i - samples] : 0.0f;
            // Both inputs are the same, so their mono sum, the average, is x itself and the copy
            // has full weight at mix 1.
            ASSERT_FLOAT_EQ(out.left[i], x[i] + delayed) << i;
            ASSERT_FLOAT_EQ(out.right[i], x[i] - delayed) << i;
        }
    }
}

TEST(DoublerEffectTest, HundredMillisecondsIsExactlyHundredMilliseconds) {
    DoublerEffect doubler;
    doubler.Prepare(44100.0, 512);
    doubler.SetParameter("time", 100.0);
    doubler.SetParameter("mix", 0.5);
    // The impulse sits at 10 and the delay is 4410 samples, which puts the copy at 4420.
    const auto impulse = Impulse(6000, 10);
    const auto out = RunEffect(doubler, impulse, impulse, 512);
    // A delay line with no room beyond 4410 samples could read back the sample just written, which
    // would give 1.5 here.
    EXPECT_FLOAT_EQ(out.left[10], 1.0f); // the dry sample alone, not the copy on top of it
    EXPECT_FLOAT_EQ(out.left[4420], 0.5f);
    EXPECT_FLOAT_EQ(out.right[4420], -0.5f);
    for (std::size_t i = 0; i < out.left.size(); ++i) {
        if (i != 10 && i != 4420) {
            ASSERT_EQ(out.left[i], 0.0f) << i;
        }
    }
}

TEST(DoublerEffectTest, TimeZeroCopiesTheInputWhateverTheMix) {
    DoublerEffect doubler;
    doubler.Prepare(48000.0, 64);
    // With full mix, a copy at zero delay would raise the left and cancel much of the right, so
    // time 0 has to bypass the mixing altogether.
    doubler.SetParameter("mix", 1.0);
    doubler.SetParameter("time", 0.0);
    const auto left = Noise(500, 1);
    const auto right = Noise(500, 2);
    const auto out = RunEffect(doubler, left, right, 64);
    EXPECT_EQ(out.left, left);
    EXPECT_EQ(out.right, right);

    // Unprepared, the delay is 0 samples: the same copy.
    DoublerEffect fresh;
    EXPECT_EQ(RunEffect(fresh, left, right, 64).left, left);
}

TEST(DoublerEffectTest, NullRightInputCountsAsSilence) {
    DoublerEffect doubler;
    doubler.Prepare(48000.0, 64);
    doubler.SetParameter("mix", 1.0);
    const auto left = Noise(1000);
    const auto out = RunEffect(doubler, left, {}, 64, /*rightIsNull=*/true);
    // 288 samples is the default 6 ms at 48 kHz; before that no copy has arrived.
    for (std::size_t i = 288; i < left.size(); ++i) {
        // The mono sum averages both channels, so a silent right halves the left's contribution.
        const float copy = 0.5f * left[i - 288];
        ASSERT_FLOAT_EQ(out.left[i], left[i] + copy) << i;
        // The right has no dry signal of its own and carries just the inverted copy.
        ASSERT_FLOAT_EQ(out.right[i], -copy) << i;
    }
}

TEST(DoublerEffectTest, IgnoresOtherKeys) {
    DoublerEffect doubler;
    doubler.Prepare(48000.0, 64);
    // Keys are case-sensitive, so "Time" is as unknown as the others and reads as 0.
    for (const char* key : {"detune", "feedback", "Time"}) {
        doubler.SetParameter(key, 50.0);
        EXPECT_EQ(doubler.GetParameter(key), 0.0) << key;
    }
    // The defaults are intact, which shows that the value of 50 did not reach a real setting.
    EXPECT_EQ(doubler.GetParameter("time"), 6.0);
    EXPECT_EQ(doubler.GetParameter("mix"), 0.3);
    EXPECT_EQ(doubler.GetDelaySamples(), 288);
    doubler.SetParameter("mix", 7.0);
    EXPECT_EQ(doubler.GetParameter("mix"), 1.0);
}

} // namespace
} // namespace guitarfx
