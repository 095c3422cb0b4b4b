#include <gtest/gtest.h>

#include <cmath>

#include "effects/modulation/AutoWahEffect.h"
#include "tests/effects/EffectRunner.h"

namespace guitarfx {
namespace {

using testing::Noise;
using testing::RunEffect;
using testing::Sine;

constexpr double kRate = 48000.0;

struct Settings {
    double minFreq;
    double maxFreq;
    double sensitivity;
    float amplitude; // quiet holds the filter at minFreq, loud drives it to maxFreq
};

// Steady-state gain of the wet path for a sine of one frequency.
double GainAt(const Settings& settings, double frequency) {
    AutoWahEffect wah;
    wah.Prepare(kRate, 512);
    wah.SetParameter("minFreq", settings.minFreq);
    wah.SetParameter("maxFreq", settings.maxFreq);
    wah.SetParameter("sensitivity", settings.sensitivity);
    const auto x = Sine(24000, frequency, kRate, settings.amplitude);
    const auto out = RunEffect(wah, x, x, 512);
    return testing::PeakOf(out.left, 12000, 24000) / settings.amplitude;
}

TEST(AutoWahEffectTest, SweptSineFindsTheResonanceAtTheSetFrequency) {
    struct Case {
        Settings settings;
        double expectedHz;
    };
    const Case cases[] = {
        {{300.0, 2800.0, 0.0, 1e-3f}, 300.0},   // quiet: the envelope stays near 0
        {{1000.0, 2800.0, 0.0, 1e-3f}, 1000.0},
        {{300.0, 2800.0, 1.0, 0.5f}, 2800.0},   // loud with full sensitivity: the envelope saturates
        {{1000.0, 800.0, 1.0, 0.5f}, 800.0},    // a range set upside down sweeps downwards
    };
    for (const auto& c : cases) {
        double bestGain = 0.0;
        double bestRatio = 0.0;
        for (double ratio = 0.4; ratio <= 1.61; ratio += 0.05) {
            const double gain = GainAt(c.settings, c.expectedHz * ratio);
            if (gain > bestGain) {
                bestGain = gain;
                bestRatio = ratio;
            }
        }
        EXPECT_NEAR(bestRatio, 1.0, 0.051) << c.expectedHz;
        // The band-pass peaks at the resonance Q (2.5 by default).
        EXPECT_NEAR(bestGain, 2.5, 0.15) << c.expectedHz;
    }
}

TEST(AutoWahEffectTest, MixZeroCopiesTheInput) {
    AutoWahEffect wah;
    wah.Prepare(44100.0, 64);
    wah.SetParameter("mix", 0.0);
    const auto x = Noise(2000);
    const auto out = RunEffect(wah, x, x, 64);
    EXPECT_EQ(out.left, x);
    EXPECT_EQ(out.right, x);
}

TEST(AutoWahEffectTest, NullRightInputIsSilenceAndHalvesTheEnvelope) {
    // The follower hears (|left| + |right|) / 2, so a left-only signal of twice the level moves the
    // filter exactly as the signal on both sides does, and the filter is linear for a given sweep.
    const auto run = [](float amplitude, bool rightIsNull) {
        AutoWahEffect wah;
        wah.Prepare(kRate, 256);
        wah.SetParameter("sensitivity", 0.3);
        const auto x = Sine(12000, 700.0, kRate, amplitude);
        return RunEffect(wah, x, x, 256, rightIsNull);
    };
    const auto stereo = run(0.2f, false);
    const auto mono = run(0.4f, true);
    EXPECT_EQ(testing::PeakOf(mono.right, 0, 12000), 0.0f);
    for (std::size_t i = 0; i < stereo.left.size(); ++i) {
        ASSERT_NEAR(mono.left[i], 2.0f * stereo.left[i], 1e-5f) << i;
    }
    // And the same level on the left alone sits lower: a different output.
    const auto quieter = run(0.2f, true);
    EXPECT_GT(testing::PeakOf(quieter.left, 6000, 12000), 0.5f * testing::PeakOf(stereo.left, 6000, 12000) + 0.01f);
}

TEST(AutoWahEffectTest, SilenceStaysSilent) {
    AutoWahEffect wah;
    wah.Prepare(kRate, 64);
    const std::vector<float> zeros(1000, 0.0f);
    const auto out = RunEffect(wah, zeros, zeros, 64);
    EXPECT_EQ(out.left, zeros);
}

} // namespace
} // namespace guitarfx
