/*
 * Pins down the level measurement, the meter that stores its result, and the clamp and decibel
 * conversions used on numbers that may be NaN or infinite. The measuring tests pass raw channel
 * pointers, either of which may be null, and compare peak, RMS and clip count with values worked
 * out by hand. The numeric tests run through ordinary, boundary and non-finite inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/LevelStats.h"
#include "engine/Numeric.h"

namespace guitarfx {
namespace {

TEST(MeasureLevelsTest, EmptyInputsGiveZeros) {
    std::vector<float> samples(256, 0.7f);
    // Three kinds of empty input: no channels, no samples, and a negative count. A mean over no
    // samples would be 0/0, so zeros have to be given explicitly.
    for (const LevelStats levels : {MeasureLevels(nullptr, nullptr, 256), MeasureLevels(samples.data(), samples.data(), 0),
                                    MeasureLevels(samples.data(), nullptr, -4)}) {
        EXPECT_EQ(levels.peak, 0.0);
        EXPECT_EQ(levels.rms, 0.0);
        EXPECT_EQ(levels.clipCount, 0);
    }
}

TEST(MeasureLevelsTest, OneRmsOverBothChannels) {
    const std::vector<float> half(4, 0.5f);
    const auto mono = MeasureLevels(half.data(), nullptr, 4);
    EXPECT_DOUBLE_EQ(mono.peak, 0.5);
    EXPECT_DOUBLE_EQ(mono.rms, 0.5);
    EXPECT_EQ(mono.clipCount, 0);

    const auto both = MeasureLevels(half.data(), half.data(), 4);
    EXPECT_DOUBLE_EQ(both.peak, 0.5);
    EXPECT_DOUBLE_EQ(both.rms, 0.5);

    const std::vector<float> silence(4, 0.0f);
    const auto mixed = MeasureLevels(half.data(), silence.data(), 4);
    // The squares are averaged over the samples of both channels: 4 * 0.25 + 4 * 0 = 1 over 8
    // samples gives 0.125. Averaging the two RMS values would give 0.25 instead of about 0.354.
    EXPECT_DOUBLE_EQ(mixed.rms, std::sqrt(0.125));
    const auto rightOnly = MeasureLevels(nullptr, half.data(), 4);
    EXPECT_DOUBLE_EQ(rightOnly.rms, 0.5);
}

TEST(MeasureLevelsTest, OnlyMagnitudesAboveOneClip) {
    // A magnitude of exactly 1.0 is not a clip, so only 1.0001 and -1.5 count. The peak is a
    // magnitude too, hence 1.5 from the negative sample.
    const std::vector<float> samples{1.0f, -1.0f, 1.0001f, -1.5f};
    const auto levels = MeasureLevels(samples.data(), nullptr, 4);
    EXPECT_EQ(levels.clipCount, 2);
    EXPECT_DOUBLE_EQ(levels.peak, 1.5);
}

TEST(AtomicLevelStatsTest, StoresAndLoadsWhole) {
    AtomicLevelStats meter;
    meter.Store({0.25, 0.125, 3});
    const auto levels = meter.Load();
    EXPECT_EQ(levels.peak, 0.25);
    EXPECT_EQ(levels.rms, 0.125);
    EXPECT_EQ(levels.clipCount, 3);
}

TEST(NumericTest, ClampSendsNanAndLowValuesToTheLowerBound) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value, expected;
    };
    // NaN compares false with both bounds, so a plain clamp would let it through. The values
    // besides NaN and the infinities are exact in float, which lets both overloads be compared
    // with EXPECT_EQ.
    for (const Case c : {Case{nan, -24.0}, Case{-100.0, -24.0}, Case{-inf, -24.0}, Case{inf, 24.0}, Case{30.0, 24.0},
                         Case{3.5, 3.5}, Case{-24.0, -24.0}, Case{24.0, 24.0}}) {
        EXPECT_EQ(ClampToRange(c.value, -24.0, 24.0), c.expected) << c.value;
        EXPECT_EQ(ClampToRange(static_cast<float>(c.value), -24.0f, 24.0f), static_cast<float>(c.expected)) << c.value;
    }
}

TEST(NumericTest, DbToGain) {
    EXPECT_DOUBLE_EQ(DbToGain(0.0), 1.0);
    EXPECT_NEAR(DbToGain(-6.0), 0.501187, 1e-6);
    EXPECT_NEAR(DbToGain(24.0), 15.848932, 1e-6);
    // Both NaN and positive infinity give silence rather than a gain that would spoil the samples
    // it multiplies.
    EXPECT_EQ(DbToGain(std::numeric_limits<double>::quiet_NaN()), 0.0);
    EXPECT_EQ(DbToGain(std::numeric_limits<double>::infinity()), 0.0);
}

} // namespace
} // namespace guitarfx
