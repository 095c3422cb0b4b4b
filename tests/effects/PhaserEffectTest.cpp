#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "effects/modulation/PhaserEffect.h"
#include "tests/effects/EffectRunner.h"

namespace guitarfx {
namespace {

using testing::Noise;
using testing::RunEffect;
using testing::Sine;

float Coefficient(double frequency, double sampleRate) {
    const float t = static_cast<float>(std::tan(static_cast<float>(frequency) * std::numbers::pi / sampleRate));
    return (1.0f - t) / (1.0f + t);
}

TEST(PhaserEffectTest, CoefficientIsRecomputedOnlyAfterMoreThanOneHertz) {
    struct Step {
        float frequency;
        double coefficientOf; // the frequency whose coefficient is in force afterwards
    };
    const Step steps[] = {
        {700.0f, 700.0},  // the first update always computes
        {700.5f, 700.0},  // moved 0.5 Hz: kept
        {701.0f, 700.0},  // exactly 1 Hz: kept
        {701.01f, 701.01}, // more than 1 Hz: recomputed
        {700.2f, 701.01},
        {699.9f, 699.9},  // 1.11 Hz down
        {1900.0f, 1900.0},
    };
    AllPassCoefficientTracker tracker;
    for (const auto& step : steps) {
        EXPECT_EQ(tracker.Update(step.frequency, 48000.0), Coefficient(step.coefficientOf, 48000.0))
            << step.frequency;
    }
}

double Rms(const std::vector<float>& x, std::size_t from) {
    double sum = 0.0;
    for (std::size_t i = from; i < x.size(); ++i) {
        sum += static_cast<double>(x[i]) * x[i];
    }
    return std::sqrt(sum / static_cast<double>(x.size() - from));
}

TEST(PhaserEffectTest, WetPathIsAFlatFourStageAllPassAt700HzWithDepthZero) {
    const double fs = 48000.0;
    for (const double frequency : {100.0, 700.0, 3000.0, 12000.0}) {
        PhaserEffect phaser;
        phaser.Prepare(fs, 256);
        phaser.SetParameter("depth", 0.0);
        phaser.SetParameter("feedback", 0.0);
        phaser.SetParameter("mix", 1.0);
        const auto x = Sine(24000, frequency, fs);
        const auto out = RunEffect(phaser, x, x, 256);
        EXPECT_NEAR(Rms(out.left, 12000), Rms(x, 12000), 1e-3) << frequency;
        if (frequency == 700.0) {
            // Four stages of 90° each at their corner: a whole turn, so the wave comes back in phase.
            for (std::size_t i = 20000; i < 20100; ++i) {
                ASSERT_NEAR(out.left[i], x[i], 2e-3) << i;
            }
        }
    }
}

TEST(PhaserEffectTest, HalfMixNotchesWhereTheStagesTurnByHalfACycle) {
    // With mix 0.5 the dry signal cancels the wet one where the four stages turn it by 180°.
    const double fs = 48000.0;
    PhaserEffect phaser;
    phaser.Prepare(fs, 256);
    phaser.SetParameter("depth", 0.0);
    phaser.SetParameter("feedback", 0.0);
    phaser.SetParameter("mix", 0.5);
    // Each stage gives 45° where tan(πf/fs) = tan(π·700/fs)·tan(π/8): about 290 Hz.
    const double notch = fs / std::numbers::pi * std::atan(std::tan(std::numbers::pi * 700.0 / fs) *
                                                           std::tan(std::numbers::pi / 8.0));
    const auto x = Sine(24000, notch, fs);
    const auto out = RunEffect(phaser, x, x, 256);
    EXPECT_LT(Rms(out.left, 12000), 0.01 * Rms(x, 12000));
}

TEST(PhaserEffectTest, MixZeroCopiesAndEqualInputsGiveEqualOutputs) {
    PhaserEffect phaser;
    phaser.Prepare(44100.0, 128);
    phaser.SetParameter("mix", 0.0);
    const auto x = Noise(1000);
    auto out = RunEffect(phaser, x, x, 128);
    EXPECT_EQ(out.left, x);

    phaser.SetParameter("mix", 0.7);
    phaser.SetParameter("feedback", 0.9);
    out = RunEffect(phaser, x, x, 128);
    EXPECT_EQ(out.left, out.right);
}

TEST(PhaserEffectTest, NullRightInputIsSilenceAndLongBlocksRunInFull) {
    PhaserEffect phaser;
    phaser.Prepare(48000.0, 32);
    const auto out = RunEffect(phaser, Noise(2000), {}, 2000, /*rightIsNull=*/true);
    EXPECT_EQ(testing::PeakOf(out.right, 0, 2000), 0.0f);
    EXPECT_NE(out.left.back(), 7.0f);
}

} // namespace
} // namespace guitarfx
