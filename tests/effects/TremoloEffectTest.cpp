/*
 * Measures a tremolo mostly by feeding it a constant 1, so that the output is the gain curve
 * itself. From that curve the tests read the start value, the extremes, the cycle length and the
 * wave shape; noise is used where the input has to come through unchanged or silent. Every effect
 * is prepared before it runs, and 4 Hz at 48 kHz makes a cycle of 12000 samples.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "effects/modulation/TremoloEffect.h"
#include "tests/effects/EffectRunner.h"

namespace guitarfx {
namespace {

using testing::Noise;
using testing::RunEffect;

// The gain curve: the output for a constant input of 1.
std::vector<float> GainCurve(TremoloEffect& tremolo, std::size_t length) {
    return RunEffect(tremolo, std::vector<float>(length, 1.0f), std::vector<float>(length, 1.0f), 256).left;
}

TEST(TremoloEffectTest, DefaultGainStartsAt065AndSwingsBetween03And1) {
    TremoloEffect tremolo;
    tremolo.Prepare(48000.0, 256);
    const auto gain = GainCurve(tremolo, 12000); // one cycle of 4 Hz
    // The wave starts at its midpoint, halfway between 0.3 and 1: (0.3 + 1) / 2 = 0.65.
    EXPECT_FLOAT_EQ(gain[0], 0.65f);
    EXPECT_NEAR(*std::max_element(gain.begin(), gain.end()), 1.0f, 1e-4f);
    EXPECT_NEAR(*std::min_element(gain.begin(), gain.end()), 0.3f, 1e-4f);
    // The peak is a quarter cycle in.
    EXPECT_NEAR(static_cast<double>(std::max_element(gain.begin(), gain.end()) - gain.begin()), 3000.0, 2.0);
}

TEST(TremoloEffectTest, OneCycleLasts12000SamplesAt4HzAnd48kHz) {
    TremoloEffect tremolo;
    tremolo.Prepare(48000.0, 256);
    const auto gain = GainCurve(tremolo, 36000);
    for (std::size_t i = 0; i < 12000; i += 97) {
        // The second and third cycles are both compared with the first, so a small error in the
        // rate would grow and show. The step of 97 shares no factor with 12000, which avoids
        // hitting just round fractions of the cycle.
        ASSERT_NEAR(gain[i], gain[i + 12000], 1e-4f) << i;
        ASSERT_NEAR(gain[i], gain[i + 24000], 1e-4f) << i;
    }
}

TEST(TremoloEffectTest, ShapeMovesTheWaveTowardsASquare) {
    const auto timeNearExtremes = [](double shape) {
        TremoloEffect tremolo;
        tremolo.Prepare(48000.0, 256);
        // Full depth stretches the gain over 0 to 1. At the default depth it stays above 0.3, and
        // the lower threshold would catch nothing.
        tremolo.SetParameter("depth", 1.0);
        tremolo.SetParameter("shape", shape);
        const auto gain = GainCurve(tremolo, 12000);
        const auto near = std::count_if(gain.begin(), gain.end(), [](float g) { return g < 0.05f || g > 0.95f; });
        return static_cast<double>(near) / static_cast<double>(gain.size());
    };
    const double rounded = timeNearExtremes(0.0);
    const double square = timeNearExtremes(1.0);
    // For the rounded wave the share can be worked out: the gain is beyond 0.95 or 0.05 when |sin|
    // exceeds about 0.84, which is roughly 37 percent of a cycle.
    EXPECT_LT(rounded, 0.45);
    EXPECT_GT(square, 0.7);

    // Shape 0 is tanh(sin)/tanh(1).
    TremoloEffect tremolo;
    tremolo.Prepare(48000.0, 256);
    tremolo.SetParameter("depth", 1.0);
    const auto gain = GainCurve(tremolo, 12000);
    for (std::size_t i = 0; i < gain.size(); i += 500) {
        const double phase = 2.0 * 3.14159265358979323846 * 4.0 * static_cast<double>(i) / 48000.0;
        // At i = 1000 the phase is 30 degrees: tanh(0.5) / tanh(1) = 0.607, so the gain is 0.803.
        // The shape is left unset here, which makes 0 its expected default.
        ASSERT_NEAR(gain[i], 0.5 * std::tanh(std::sin(phase)) / std::tanh(1.0) + 0.5, 1e-4) << i;
    }
}

TEST(TremoloEffectTest, DepthZeroOrMixZeroLeaveTheInputUnchanged) {
    for (const char* key : {"depth", "mix"}) {
        TremoloEffect tremolo;
        tremolo.Prepare(44100.0, 64);
        tremolo.SetParameter(key, 0.0);
        const auto x = Noise(3000);
        const auto out = RunEffect(tremolo, x, x, 64);
        // Equality is exact, so either setting alone must give a gain of precisely 1, with no
        // rounding left over.
        EXPECT_EQ(out.left, x) << key;
        EXPECT_EQ(out.right, x) << key;
    }
}

TEST(TremoloEffectTest, NullRightInputIsSilence) {
    TremoloEffect tremolo;
    tremolo.Prepare(48000.0, 64);
    // The left side still carries noise, so any sound on the right would have leaked across.
    const auto out = RunEffect(tremolo, Noise(500), {}, 64, /*rightIsNull=*/true);
    EXPECT_EQ(testing::PeakOf(out.right, 0, 500), 0.0f);
}

} // namespace
} // namespace guitarfx
