#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "effects/modulation/FlangerEffect.h"
#include "tests/effects/EffectRunner.h"

namespace guitarfx {
namespace {

using testing::Impulse;
using testing::IndexOfPeak;
using testing::Noise;
using testing::RunEffect;

TEST(FlangerEffectTest, DisabledCopiesAndSpreadsMonoToBothSides) {
    FlangerEffect flanger;
    flanger.Prepare(48000.0, 128);
    flanger.enabled = false;
    const auto left = Noise(500);
    const auto out = RunEffect(flanger, left, {}, 128, /*rightIsNull=*/true);
    EXPECT_EQ(out.left, left);
    EXPECT_EQ(out.right, left);
}

TEST(FlangerEffectTest, FixedDelayMixesHalfAndHalf) {
    // depth 0, delay 1 ms at 48 kHz, no feedback, mix 0.5: 0.5 × (x + x delayed by 48 samples).
    FlangerEffect flanger;
    flanger.Prepare(48000.0, 100);
    flanger.SetParameter("depth", 0.0);
    flanger.SetParameter("delay", 1.0);
    flanger.SetParameter("feedback", 0.0);
    flanger.SetParameter("mix", 0.5);
    const auto x = Noise(1000);
    const auto out = RunEffect(flanger, x, x, 100);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float delayed = i >= 48 ? x[i - 48] : 0.0f;
        ASSERT_NEAR(out.left[i], 0.5f * (x[i] + delayed), 1e-6f) << i;
        ASSERT_NEAR(out.right[i], out.left[i], 1e-6f) << i;
    }
}

TEST(FlangerEffectTest, SweepStartsAtHalfDepthLeftAndFullDepthRight) {
    FlangerEffect flanger;
    flanger.Prepare(48000.0, 512);
    flanger.SetParameter("rate", 0.05);
    flanger.SetParameter("delay", 1.0);
    flanger.SetParameter("depth", 2.0);
    flanger.SetParameter("feedback", 0.0);
    flanger.SetParameter("mix", 1.0);
    const auto out = RunEffect(flanger, Impulse(600), Impulse(600), 512);
    EXPECT_NEAR(static_cast<double>(IndexOfPeak(out.left)), 96.0, 1.0);  // 2 ms
    EXPECT_NEAR(static_cast<double>(IndexOfPeak(out.right)), 144.0, 1.0); // 3 ms
}

TEST(FlangerEffectTest, FeedbackStaysBoundedAndFiniteUnderExtremeSettings) {
    FlangerEffect flanger;
    flanger.Prepare(44100.0, 256);
    flanger.SetParameter("rate", 5.0);
    flanger.SetParameter("depth", 5.0);
    flanger.SetParameter("delay", 0.1);
    flanger.SetParameter("feedback", 0.85);
    flanger.SetParameter("mix", 1.0);
    // A loud square wave with a few non-finite samples in it.
    std::vector<float> x(44100);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = (i / 50) % 2 == 0 ? 1000.0f : -1000.0f;
    }
    x[1000] = std::numeric_limits<float>::quiet_NaN();
    x[2000] = std::numeric_limits<float>::infinity();
    x[3000] = -std::numeric_limits<float>::infinity();
    const auto out = RunEffect(flanger, x, x, 256);
    for (std::size_t i = 0; i < out.left.size(); ++i) {
        ASSERT_TRUE(std::isfinite(out.left[i]) && std::isfinite(out.right[i])) << i;
        // The tap holds an input plus a fed-back term of at most 0.5.
        ASSERT_LE(std::fabs(out.left[i]), 1000.6f) << i;
    }

    // With silence after it, the loop dies away instead of ringing at full scale.
    const auto tail = RunEffect(flanger, std::vector<float>(44100, 0.0f), std::vector<float>(44100, 0.0f), 256);
    EXPECT_LT(testing::PeakOf(tail.left, 40000, 44100), 1e-3f);
}

TEST(FlangerEffectTest, NonFiniteInputIsStoredAndOutputAsZero) {
    FlangerEffect flanger;
    flanger.Prepare(48000.0, 64);
    flanger.SetParameter("depth", 0.0);
    flanger.SetParameter("feedback", 0.0);
    flanger.SetParameter("mix", 0.5);
    std::vector<float> x(200, 0.0f);
    x[10] = std::numeric_limits<float>::quiet_NaN();
    const auto out = RunEffect(flanger, x, x, 64);
    EXPECT_EQ(out.left[10], 0.0f);
    EXPECT_EQ(out.left[58], 0.0f); // 48 samples later the stored sample is 0, not NaN
    EXPECT_EQ(testing::PeakOf(out.left, 0, 200), 0.0f);
}

TEST(FlangerEffectTest, NullRightInputIsSilence) {
    FlangerEffect flanger;
    flanger.Prepare(48000.0, 64);
    const auto out = RunEffect(flanger, Noise(500), {}, 64, /*rightIsNull=*/true);
    EXPECT_EQ(testing::PeakOf(out.right, 0, 500), 0.0f);
}

} // namespace
} // namespace guitarfx
