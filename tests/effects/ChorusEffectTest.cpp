/*
 * Feeds impulses and noise through the chorus and reads delays directly as sample positions in the
 * output. Most tests set "mix" to 1 so that only the delayed signal remains, and "depth" to 0
 * where the position must stand still. The others cover the untouched paths, a null right input
 * and calls longer than the prepared block.
 */
#include <gtest/gtest.h>

#include "effects/modulation/ChorusEffect.h"
#include "tests/effects/EffectRunner.h"

namespace guitarfx {
namespace {

using testing::Impulse;
using testing::IndexOfPeak;
using testing::Noise;
using testing::RunEffect;

TEST(ChorusEffectTest, DepthZeroReadsTheCentreDelayExactly) {
    // 15 ms at 48 kHz: both taps 720 samples back.
    ChorusEffect chorus;
    chorus.Prepare(48000.0, 128);
    chorus.SetParameter("depth", 0.0);
    chorus.SetParameter("feedback", 0.0);
    chorus.SetParameter("mix", 1.0);
    const auto impulse = Impulse(2000, 5);
    const auto out = RunEffect(chorus, impulse, impulse, 128);
    // The impulse enters at sample 5 and leaves at 5 + 720 = 725. A fractional read position would
    // spread it over neighbouring samples, which the zeros elsewhere rule out.
    for (std::size_t i = 0; i < out.left.size(); ++i) {
        const float expected = i == 725 ? 1.0f : 0.0f;
        ASSERT_FLOAT_EQ(out.left[i], expected) << i;
        ASSERT_FLOAT_EQ(out.right[i], expected) << i;
    }
}

TEST(ChorusEffectTest, FeedbackRepeatsTheEcho) {
    ChorusEffect chorus;
    chorus.Prepare(48000.0, 256);
    chorus.SetParameter("depth", 0.0);
    chorus.SetParameter("delay", 10.0);
    chorus.SetParameter("feedback", 0.5);
    chorus.SetParameter("mix", 1.0);
    const auto out = RunEffect(chorus, Impulse(2000), Impulse(2000), 256);
    // 10 ms is 480 samples. Each pass through the delay line is fed back at half level, giving 1,
    // 0.5 and 0.25 at multiples of 480.
    EXPECT_FLOAT_EQ(out.left[480], 1.0f);
    EXPECT_FLOAT_EQ(out.left[960], 0.5f);
    EXPECT_FLOAT_EQ(out.left[1440], 0.25f);
}

TEST(ChorusEffectTest, MixZeroCopiesTheInput) {
    ChorusEffect chorus;
    chorus.Prepare(44100.0, 64);
    chorus.SetParameter("mix", 0.0);
    const auto left = Noise(1000, 1);
    const auto right = Noise(1000, 2);
    const auto out = RunEffect(chorus, left, right, 64);
    EXPECT_EQ(out.left, left);
    EXPECT_EQ(out.right, right);
}

TEST(ChorusEffectTest, RightSweepLeadsByAQuarterCycle) {
    // At phase 0 the left tap sits at "delay" and the right one at "delay" + "depth".
    ChorusEffect chorus;
    chorus.Prepare(48000.0, 512);
    chorus.SetParameter("rate", 0.1);
    chorus.SetParameter("delay", 10.0);
    chorus.SetParameter("depth", 5.0);
    chorus.SetParameter("feedback", 0.0);
    chorus.SetParameter("mix", 1.0);
    const auto out = RunEffect(chorus, Impulse(2000), Impulse(2000), 512);
    // 10 ms is 480 samples and 10 + 5 ms is 720. At 0.1 Hz a cycle lasts 480000 samples, so the
    // taps hardly move before the impulse arrives; the 3 samples of tolerance cover that drift.
    EXPECT_NEAR(static_cast<double>(IndexOfPeak(out.left)), 480.0, 3.0);
    EXPECT_NEAR(static_cast<double>(IndexOfPeak(out.right)), 720.0, 3.0);
}

TEST(ChorusEffectTest, NullRightInputIsSilenceAndLongBlocksRunInFull) {
    ChorusEffect chorus;
    chorus.Prepare(48000.0, 64);
    const auto left = Noise(3000);
    // One call of 3000 samples, far above the prepared block size.
    const auto out = RunEffect(chorus, left, {}, 3000, /*rightIsNull=*/true);
    EXPECT_EQ(testing::PeakOf(out.right, 0, out.right.size()), 0.0f);
    EXPECT_NE(out.left.back(), 7.0f);
    // Sound in the last third shows that processing went on far beyond the 64 samples given to
    // Prepare.
    EXPECT_GT(testing::PeakOf(out.left, 2000, 3000), 0.1f);
}

TEST(ChorusEffectTest, UnpreparedPassesItsInputThrough) {
    ChorusEffect chorus;
    const auto out = RunEffect(chorus, Noise(100), Noise(100, 7), 100);
    EXPECT_EQ(out.left, Noise(100));
    EXPECT_EQ(out.right, Noise(100, 7));
}

} // namespace
} // namespace guitarfx
