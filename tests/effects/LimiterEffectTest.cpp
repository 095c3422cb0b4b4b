/*
 * Runs synthetic stereo signals through a peak limiter and compares the output with closed-form
 * values. The limiter turns the gain down on the very sample that exceeds the ceiling, applies the
 * same gain to both channels and lets it recover exponentially at the release time. Because the
 * gain carries over from block to block, tests use a fresh limiter per case or call Reset. Quiet
 * signals, the optional soft stage, a missing input channel and the clamping of settings have
 * tests of their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "effects/dynamics/LimiterEffect.h"
#include "tests/effects/DynamicsTestSignals.h"

namespace guitarfx {
namespace {

using testing::RunBlocks;
using testing::StereoSignal;

// Decibels to linear amplitude, db / 20 as the exponent: -6 gives about 0.501 and -0.1 about
// 0.9886. The result is rounded to float because some tests compare it with output samples for
// exact equality.
float Ceiling(double db) { return static_cast<float>(std::pow(10.0, db * 0.05)); }

// The ceiling is a hard bound, checked without tolerance over both channels, with and without soft
// clipping and with releases from 1 to 500 ms.
TEST(LimiterEffectTest, OutputNeverExceedsTheCeiling) {
    struct Case {
        double ceilingDb;
        double softClip;
        double releaseMs;
    };
    const Case cases[] = {
        {-0.1, 0.0, 50.0}, {-6.0, 0.0, 1.0},   {-24.0, 0.0, 500.0}, {0.0, 0.0, 1.0},
        {-0.1, 1.0, 50.0}, {-12.0, 0.5, 1.0},  {-24.0, 0.01, 5.0},  {-3.0, 1.0, 500.0},
    };
    // A fixed seed, so a failure can be repeated.
    std::mt19937 random(1234);
    std::uniform_real_distribution<float> sample(-4.0f, 4.0f);
    StereoSignal in;
    for (int i = 0; i < 20000; ++i) {
        // Bursts of noise, a slow swell and single spikes over silence.
        const float swell = std::sin(i * 0.001f) * 3.0f;
        const float spike = i % 997 == 0 ? 8.0f : 0.0f;
        // The left channel has noise in the first 2000 of every 4000 frames, then the swell with
        // spikes that can reach about 11. The right gets the inverted swell on every third frame
        // and weaker noise otherwise.
        in.Then(1, i % 4000 < 2000 ? sample(random) : swell + spike, i % 3 == 0 ? -swell : sample(random) * 0.3f);
    }
    for (const auto& c : cases) {
        LimiterEffect limiter;
        limiter.Prepare(48000.0, 512);
        limiter.SetParameter("ceiling", c.ceilingDb);
        limiter.SetParameter("softClip", c.softClip);
        limiter.SetParameter("release", c.releaseMs);
        const float ceiling = Ceiling(c.ceilingDb);
        const auto out = RunBlocks(limiter, in, 128);
        float loudest = 0.0f;
        for (int i = 0; i < in.Length(); ++i) {
            loudest = std::max({loudest, std::fabs(out.left[i]), std::fabs(out.right[i])});
        }
        EXPECT_LE(loudest, ceiling) << c.ceilingDb << " " << c.softClip;
        // The lower bound keeps a limiter that merely turns everything down, or outputs silence,
        // from passing.
        EXPECT_GT(loudest, 0.9f * ceiling) << c.ceilingDb << " " << c.softClip;
    }
}

TEST(LimiterEffectTest, ASpikeAfterSilenceComesOutAtTheCeilingAndTheGainRecovers) {
    // The gain drops at once to c / 2, then recovers by the release coefficient of the remaining
    // distance per sample: 1 - gain(n) = (1 - c / 2) e^(-n / tau).
    struct Case {
        double rate;
        double releaseMs;
        bool prepare;
    };
    const Case cases[] = {{44100.0, 50.0, true}, {48000.0, 10.0, true}, {96000.0, 200.0, true}};
    const float probe = 0.1f;
    for (const auto& c : cases) {
        LimiterEffect limiter;
        if (c.prepare) {
            limiter.Prepare(c.rate, 512);
        }
        limiter.SetParameter("release", c.releaseMs);
        // The time constant in samples: 50 ms at 44100 Hz is 2205, and the signal runs for four of
        // them so that the probe at 3 tau lies inside it.
        const double tau = c.releaseMs * c.rate / 1000.0;
        const int length = static_cast<int>(tau * 4.0);
        // Silence, one spike of 2 on the left with -1 on the right, then a steady 0.1. That level
        // is far below the ceiling, so it makes the gain visible without lowering it again.
        const auto in = StereoSignal::Constant(100, 0.0f, 0.0f).Then(1, 2.0f, -1.0f).Then(length, probe, 0.0f);
        const auto out = RunBlocks(limiter, in, 64);

        const float ceiling = Ceiling(-0.1);
        SCOPED_TRACE(c.rate);
        // The spike comes out at its own index, so the limiter adds no delay.
        EXPECT_EQ(out.left[100], ceiling);
        // The right peak of 1 alone would need hardly any reduction. It is halved because the left
        // channel sets the gain for both.
        EXPECT_FLOAT_EQ(out.right[100], -ceiling / 2.0f);
        for (const double fraction : {0.25, 1.0, 3.0}) {
            const int n = static_cast<int>(tau * fraction);
            // With c about 0.9886 the gain starts near 0.494; after one time constant it is 1 -
            // 0.506 * 0.368, about 0.814.
            const double gain = 1.0 - (1.0 - ceiling / 2.0) * std::exp(-n / tau);
            EXPECT_NEAR(out.left[100 + n], probe * gain, 1e-4) << fraction;
        }
        EXPECT_EQ(out.right.back(), 0.0f);
    }
}

// Below the knee the output must equal the input bit for bit, so neither the gain nor the soft
// stage may touch it. A stronger soft clip lowers that region, from the full ceiling at 0 to 92 %
// of it at 1.
TEST(LimiterEffectTest, QuietSignalsPassAndSoftClipSparesThemBelowItsKnee) {
    struct Case {
        double softClip;
        float untouchedShare; // of the ceiling
    };
    const Case cases[] = {{0.0, 1.0f}, {0.5, 0.9575f}, {1.0, 0.92f}};
    for (const auto& c : cases) {
        LimiterEffect limiter;
        limiter.Prepare(44100.0, 512);
        limiter.SetParameter("ceiling", -6.0);
        limiter.SetParameter("softClip", c.softClip);
        const float ceiling = Ceiling(-6.0);
        StereoSignal in;
        for (int i = -100; i <= 100; ++i) {
            // A ramp of 201 frames from minus to plus the untouched level on the left, with half
            // the ceiling in opposite sign on the right, to cover both polarities.
            in.Then(1, c.untouchedShare * ceiling * i / 100.0f, -0.5f * ceiling * i / 100.0f);
        }
        const auto out = RunBlocks(limiter, in, 50);
        for (int i = 0; i < in.Length(); ++i) {
            ASSERT_EQ(out.left[i], in.left[i]) << c.softClip << " " << in.left[i];
            ASSERT_EQ(out.right[i], in.right[i]) << c.softClip;
        }
    }
    // Above the knee the soft stage bends toward the ceiling without reaching it.
    LimiterEffect soft;
    soft.Prepare(44100.0, 512);
    soft.SetParameter("softClip", 1.0);
    soft.SetParameter("release", 1.0);
    const float ceiling = Ceiling(-0.1);
    // At 97 % of the ceiling there is nothing to limit, so the drop must come from the soft stage.
    const auto out = RunBlocks(soft, StereoSignal::Constant(64, 0.97f * ceiling, 0.0f));
    EXPECT_GT(out.left.back(), 0.92f * ceiling);
    EXPECT_LT(out.left.back(), 0.97f * ceiling);
}

TEST(LimiterEffectTest, ResetRestoresUnityGainAtOnce) {
    LimiterEffect limiter;
    limiter.Prepare(44100.0, 512);
    limiter.SetParameter("release", 500.0);
    RunBlocks(limiter, StereoSignal::Constant(100, 8.0f, 8.0f));
    // The loud input pushes the gain to about 0.9886 / 8 = 0.124, so 0.1 comes out near 0.012. A
    // 500 ms release recovers next to nothing in one sample.
    EXPECT_LT(RunBlocks(limiter, StereoSignal::Constant(1, 0.1f, 0.1f)).left[0], 0.02f);
    limiter.Reset();
    EXPECT_EQ(RunBlocks(limiter, StereoSignal::Constant(1, 0.1f, 0.1f)).left[0], 0.1f);
    // Reset clears the running gain but keeps the settings.
    EXPECT_EQ(limiter.GetParameter("release"), 500.0);
}

TEST(LimiterEffectTest, AbsentInputChannelsReadAsSilenceAndGetZeros) {
    LimiterEffect limiter;
    limiter.Prepare(44100.0, 512);
    std::vector<float> left{0.5f, 3.0f, 0.5f};
    // Filled with 7 so that a right channel left unwritten would show up.
    std::vector<float> outLeft(3, 7.0f);
    std::vector<float> outRight(3, 7.0f);
    ChannelPair input{left.data(), nullptr};
    ChannelPair output{outLeft.data(), outRight.data()};
    limiter.Process(&input, &output, 3);
    EXPECT_EQ(outLeft[0], 0.5f);
    EXPECT_FLOAT_EQ(outLeft[1], Ceiling(-0.1));
    EXPECT_EQ(outRight, std::vector<float>(3, 0.0f));
}

// Values outside the range move to the nearest limit, and NaN goes to the lower one.
TEST(LimiterEffectTest, SettersClampAndPrepareStoresTheRate) {
    struct Case {
        const char* key;
        double value;
        double expected;
    };
    const Case cases[] = {
        {"ceiling", -30.0, -24.0}, {"ceiling", 3.0, 0.0},   {"ceiling", NAN, -24.0},  {"ceiling", -3.5, -3.5},
        {"release", 0.0, 1.0},     {"release", 900.0, 500.0}, {"release", NAN, 1.0},  {"release", 75.0, 75.0},
        {"softClip", -1.0, 0.0},   {"softClip", 2.0, 1.0},  {"softClip", NAN, 0.0},   {"softClip", 0.3, 0.3},
    };
    for (const auto& c : cases) {
        LimiterEffect limiter;
        limiter.SetParameter(c.key, c.value);
        // Settings are stored as float, so the expected value takes the same rounding: 0.3 reads
        // back as about 0.30000001.
        EXPECT_EQ(limiter.GetParameter(c.key), static_cast<double>(static_cast<float>(c.expected)))
            << c.key << " " << c.value;
    }
    LimiterEffect limiter;
    EXPECT_EQ(limiter.GetParameter("ceiling"), static_cast<double>(-0.1f));
    EXPECT_EQ(limiter.GetParameter("release"), 50.0);
    // Keys must match exactly, including case. -3 would be a valid ceiling, so the unchanged -0.1
    // read afterwards shows that no near miss got through.
    for (const char* unknown : {"attack", "Ceiling", "ceilingDb", "releaseMs"}) {
        limiter.SetParameter(unknown, -3.0);
        EXPECT_EQ(limiter.GetParameter(unknown), 0.0) << unknown;
    }
    EXPECT_EQ(limiter.GetParameter("ceiling"), static_cast<double>(-0.1f));

    // A ceiling of -24 dB: c is about 0.0631.
    limiter.SetParameter("ceiling", -30.0);
    // Called after the setter, so the level check below also shows that Prepare keeps the ceiling.
    limiter.Prepare(48000.0, 256);
    EXPECT_NEAR(RunBlocks(limiter, StereoSignal::Constant(4, 1.0f, 1.0f)).left[3], 0.0631, 1e-4);
    EXPECT_EQ(limiter.sampleRate, 48000.0);
    EXPECT_EQ(limiter.maxBlockSize, 256);
    EXPECT_EQ(limiter.GetTypeId(), "limiter_brickwall");
    EXPECT_EQ(limiter.GetCategory(), "dynamics");
}

} // namespace
} // namespace guitarfx
