// The pieces the reverb family shares: the quadrature oscillator with its lane offsets, and the
// stereo pre-delay with early taps.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include "effects/reverb/QuadratureOscillator.h"
#include "effects/reverb/StereoPreDelay.h"

namespace guitarfx {
namespace {

// One full turn in radians, shared by the step sizes, the wrap limit and the reduced reference
// phase below.
constexpr double kTwoPi = 2.0 * std::numbers::pi;

TEST(QuadratureOscillatorTest, FollowsTheExactPhaseAndWrapsIt) {
    // A fast step for many samples: the rotation must neither drift nor let the phase run away.
    for (const double start : {0.0, 1.3, kTwoPi - 1e-3}) {
        // Eight turns a second at 44100 samples a second, about 0.00114 rad a sample. The last
        // start lies only 0.001 below a full turn, so its phase wraps on the very first Next();
        // the other two cover about 0.74 of a turn in 4096 samples and stay below the limit.
        const double step = 8.0 * kTwoPi / 44100.0;
        detail::QuadratureOscillator lfo(start, step);
        double exact = start;
        for (int i = 0; i < 4096; ++i) {
            // The order matters: Cos() reads the phase before the step, and Next() returns the
            // sine from before it together with the sine and cosine after it. That is why `exact`
            // advances between the two groups of checks.
            EXPECT_NEAR(lfo.Cos(), std::cos(exact), 1e-6) << start << " at " << i;
            const auto next = lfo.Next();
            EXPECT_NEAR(next.previousSin, std::sin(exact), 1e-6) << start << " at " << i;
            exact += step;
            EXPECT_NEAR(next.sin, std::sin(exact), 1e-6) << start << " at " << i;
            EXPECT_NEAR(next.cos, std::cos(exact), 1e-6) << start << " at " << i;
            ASSERT_GE(lfo.Phase(), 0.0);
            ASSERT_LT(lfo.Phase(), kTwoPi);
        }
        // `exact` is left to grow, so it has to be reduced here before it can be compared with the
        // wrapped phase.
        EXPECT_NEAR(lfo.Phase(), std::fmod(exact, kTwoPi), 1e-9);
    }
}

TEST(QuadratureOscillatorTest, LaneOffsetsShiftTheSineAndRepeatAcrossTheBank) {
    const std::array<double, 3> offsets = {0.0, 0.9, 4.1};
    // Six lanes share three offsets, so lane j uses offset j % 3: lane 4 expects sin(phase + 0.9),
    // just as lane 1 does.
    const detail::PhaseOffsets<6> lanes(offsets);
    for (const double phase : {0.0, 0.5, 2.0, 5.5}) {
        const auto s = static_cast<float>(std::sin(phase));
        const auto c = static_cast<float>(std::cos(phase));
        for (std::size_t j = 0; j < 6; ++j) {
            // The lane lookup gets only the sine and cosine of the base phase. They are enough,
            // since sin(p + o) = sin p · cos o + cos p · sin o.
            EXPECT_NEAR(lanes.SinAt(j, s, c), std::sin(phase + offsets[j % 3]), 1e-6) << phase << " lane " << j;
        }
    }
}

// Runs a pre-delay over an input pair, `block` samples at a time, and returns each frame.
template <std::size_t Taps>
std::vector<detail::PreDelayedFrame> RunPreDelay(detail::StereoPreDelay& delay, std::size_t preDelay,
                                         const std::array<std::size_t, Taps>& left,
                                         const std::array<std::size_t, Taps>& right, const std::array<float, Taps>& gains,
                                         const std::vector<float>& inLeft, const std::vector<float>& inRight, int block) {
    std::vector<detail::PreDelayedFrame> frames;
    // `block` must be positive or the loop would not advance, and both inputs need the same length
    // because only the left one sets the end.
    for (std::size_t start = 0; start < inLeft.size(); start += static_cast<std::size_t>(block)) {
        // A new Block is built for each stretch, so anything that must survive between stretches
        // has to live in `delay`.
        detail::StereoPreDelay::Block<Taps> pass(delay, preDelay, left, right);
        for (std::size_t i = start; i < std::min(inLeft.size(), start + static_cast<std::size_t>(block)); ++i) {
            // The 0.5 scales the pre-delayed pair where it enters the early output; the taps are
            // added to it with their own gains.
            frames.push_back(pass.Step(inLeft[i], inRight[i], 0.5f, gains));
        }
    }
    return frames;
}

TEST(StereoPreDelayTest, ImpulseComesBackAfterThePreDelayThenAtEachTap) {
    detail::StereoPreDelay delay;
    delay.Resize(32);
    std::vector<float> left(40, 0.0f);
    std::vector<float> right(40, 0.0f);
    left[0] = 1.0f;
    right[0] = -1.0f;
    // Taps count from the pre-delayed sample, not from the input. With a pre-delay of 4 the left
    // echoes land on frames 6 and 9, the right ones on 7 and 11.
    const std::array<std::size_t, 2> tapsLeft = {2, 5};
    const std::array<std::size_t, 2> tapsRight = {3, 7};
    const std::array<float, 2> gains = {0.25f, 0.125f};
    // Blocks of 7 cross the line's wrap and hand the position on from block to block.
    const auto frames = RunPreDelay<2>(delay, 4, tapsLeft, tapsRight, gains, left, right, 7);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const float pair = i == 4 ? 1.0f : 0.0f;
        // Exact comparison works because 1, 0.5, 0.25 and 0.125 are all exact in float, and -0.0f
        // equals 0.0f.
        EXPECT_EQ(frames[i].left, pair) << i;
        EXPECT_EQ(frames[i].right, -pair) << i;
        const float earlyLeft = i == 4 ? 0.5f : (i == 6 ? 0.25f : (i == 9 ? 0.125f : 0.0f));
        const float earlyRight = i == 4 ? -0.5f : (i == 7 ? -0.25f : (i == 11 ? -0.125f : 0.0f));
        EXPECT_EQ(frames[i].earlyLeft, earlyLeft) << i;
        EXPECT_EQ(frames[i].earlyRight, earlyRight) << i;
    }
}

TEST(StereoPreDelayTest, DistancesPastTheLineReadItsOldestSample) {
    detail::StereoPreDelay delay;
    delay.Resize(8);
    std::vector<float> ramp(20);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        // Sample i holds i + 1, so an output value tells directly how old the sample it came from
        // is.
        ramp[i] = static_cast<float>(i + 1);
    }
    const auto frames = RunPreDelay<1>(delay, 100, {{100}}, {{0}}, {{1.0f}}, ramp, ramp, 5);
    // Seven samples back is as far as an eight-sample line reaches.
    EXPECT_EQ(frames.back().left, ramp.back() - 7.0f);
    // Pre-delay and tap both end at the oldest sample, 20 - 7 = 13, so the early output is 0.5 ·
    // 13 + 13 = 19.5.
    EXPECT_EQ(frames.back().earlyLeft, 0.5f * (ramp.back() - 7.0f) + (ramp.back() - 7.0f));

    delay.Clear();
    // With a pre-delay of 3 and a tap 1 further back, three silent frames would pick up ramp
    // values if Clear() had left them in the line.
    const auto cleared = RunPreDelay<1>(delay, 3, {{1}}, {{1}}, {{1.0f}}, std::vector<float>(3, 0.0f),
                                std::vector<float>(3, 0.0f), 3);
    for (const auto& frame : cleared) {
        EXPECT_EQ(frame.left, 0.0f);
        EXPECT_EQ(frame.earlyLeft, 0.0f);
    }
}

} // namespace
} // namespace guitarfx
