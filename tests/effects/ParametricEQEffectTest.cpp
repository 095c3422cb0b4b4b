/*
 * Checks a four-band equalizer from outside, through its string-keyed settings, its stored
 * coefficients and the audio it returns. The tests set parameters and then look at one of two
 * things: what the effect stored, or what comes out when a StereoSignal goes through it in blocks.
 * Filter history lives inside the effect and carries over from one block to the next, so the
 * table-driven tests build a new effect for each case. Prepare comes before the settings wherever
 * the sample rate matters, because frequencies are limited by it. The last test compares the
 * registered definition, row by row, with a table and with a freshly built effect.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "effects/eq/ParametricEQEffect.h"
#include "engine/EffectRegistry.h"
#include "tests/effects/StereoSignal.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

using testing::RunBlocks;
using testing::StereoSignal;

// Non-finite values for settings, which are doubles; the tests that need non-finite samples take
// the float versions.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Compares exactly, without a tolerance: only b0 = 1 with the rest zero turns the filter into y =
// x, which returns every finite sample unrounded. A nearly flat filter would fail the bit-for-bit
// comparison below.
bool IsIdentity(const BiquadCoefficientsFloat& c) {
    return c.b0 == 1.0f && c.b1 == 0.0f && c.b2 == 0.0f && c.a1 == 0.0f && c.a2 == 0.0f;
}

TEST(ParametricEQEffectTest, FlatSettingsPassFiniteInputBitForBitAndSilenceNonFiniteSamples) {
    ParametricEQEffect eq;
    eq.Prepare(48000.0, 512);
    for (int band = 0; band < ParametricEQEffect::BandCount; ++band) {
        EXPECT_TRUE(IsIdentity(eq.GetBand(band).coefficients)) << band;
    }
    StereoSignal input(512);
    // A fixed seed makes the run repeatable. The range of ±2 goes beyond full scale, so clipping
    // would show up as a mismatch.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-2.0f, 2.0f);
    for (int i = 0; i < 512; ++i) {
        input.left[i] = uniform(random);
        input.right[i] = uniform(random);
    }
    // 512 is not a multiple of 100, so the signal ends in a remainder of 12 samples, which has to
    // come through unchanged as well.
    const auto passed = RunBlocks(eq, input, 100);
    EXPECT_EQ(passed.left, input.left);
    EXPECT_EQ(passed.right, input.right);

    // All three bad samples lie in the first block, samples 0 to 99. Left 6 and right 99 are
    // finite at the input, so zeros there show that the block is silenced as a whole and not just
    // at the bad samples. Sample 100 opens the next block.
    input.left[3] = std::numeric_limits<float>::quiet_NaN();
    input.right[4] = std::numeric_limits<float>::infinity();
    input.left[5] = -std::numeric_limits<float>::infinity();
    // A block holding a non-finite sample is silence; the next block passes again.
    const auto output = RunBlocks(eq, input, 100);
    EXPECT_EQ(output.left[6], 0.0f);
    EXPECT_EQ(output.right[99], 0.0f);
    EXPECT_EQ(output.left[100], input.left[100]);
    EXPECT_EQ(output.right[511], input.right[511]);
}

// Each band, alone, measured with a steady sine: a peak reaches its gain at its centre, a shelf
// half its gain at its corner and about all of it far into its shelf.
TEST(ParametricEQEffectTest, EachBandReachesItsGainWhereItShould) {
    struct Case {
        const char* name;
        // Keys not listed keep their defaults. The default gains are 0 dB, so the other three
        // bands stay flat and the measured gain belongs to one band alone.
        std::vector<std::pair<const char*, double>> settings;
        double frequency;
        double expectedDb;
        double toleranceDb;
    };
    // For example, a 10 dB low shelf at 200 Hz must measure 5 dB at 200 Hz. The two cases far
    // inside a shelf get a wider tolerance, 0.1 dB, because a shelf only approaches its full gain:
    // 20 Hz is a twentieth of the 400 Hz corner, and 20 kHz is ten times the 2 kHz one.
    const Case cases[] = {
        {"low-mid peak", {{"lowMidGain", 9.0}, {"lowMidFreq", 400.0}}, 400.0, 9.0, 0.05},
        {"low-mid narrow cut", {{"lowMidGain", -12.0}, {"lowMidFreq", 1000.0}, {"lowMidQ", 8.0}}, 1000.0, -12.0, 0.05},
        {"high-mid peak", {{"highMidGain", -6.0}, {"highMidFreq", 3000.0}, {"highMidQ", 2.0}}, 3000.0, -6.0, 0.05},
        {"high-mid wide", {{"highMidGain", 12.0}, {"highMidFreq", 5000.0}, {"highMidQ", 0.1}}, 5000.0, 12.0, 0.05},
        {"high-mid away", {{"highMidGain", 12.0}, {"highMidFreq", 5000.0}, {"highMidQ", 4.0}}, 200.0, 0.0, 0.05},
        {"low shelf corner", {{"lowGain", 10.0}, {"lowFreq", 200.0}}, 200.0, 5.0, 0.05},
        {"low shelf bottom", {{"lowGain", 10.0}, {"lowFreq", 400.0}}, 20.0, 10.0, 0.1},
        {"low shelf top", {{"lowGain", 10.0}, {"lowFreq", 100.0}}, 8000.0, 0.0, 0.05},
        {"high shelf corner", {{"highGain", -8.0}, {"highFreq", 4000.0}}, 4000.0, -4.0, 0.05},
        {"high shelf top", {{"highGain", -8.0}, {"highFreq", 2000.0}}, 20000.0, -8.0, 0.1},
    };
    for (const auto& c : cases) {
        ParametricEQEffect eq;
        eq.Prepare(48000.0, 256);
        for (const auto& [key, value] : c.settings) {
            eq.SetParameter(key, value);
        }
        EXPECT_NEAR(testing::MeasuredGainDb(eq, c.frequency, 48000.0), c.expectedDb, c.toleranceDb) << c.name;
    }
}

// Two repairs are told apart here. A finite value outside its range moves to the nearer bound,
// while NaN or an infinity gives the default: lowFreq 1000 becomes 500, but lowFreq infinity
// becomes 100. Frequencies are also held to 0.49 of the sample rate, and that limit has the last
// word: at 1000 Hz, highFreq 8000 ends at 490 although its range starts at 2000.
TEST(ParametricEQEffectTest, SettingsAreRepairedAgainstTheirRangesAndTheSampleRate) {
    struct Case {
        double sampleRate;
        const char* key;
        double value;
        double stored;
    };
    const Case cases[] = {
        {44100.0, "lowFreq", 1000.0, 500.0},
        {44100.0, "lowFreq", 5.0, 20.0},
        {44100.0, "lowFreq", kInf, 100.0},
        {44100.0, "lowMidQ", 0.0, 0.1},
        {44100.0, "highMidQ", -kInf, 1.0},
        {44100.0, "highMidQ", 25.0, 10.0},
        {44100.0, "highGain", kNaN, 0.0},
        {44100.0, "lowGain", -40.0, -12.0},
        {44100.0, "lowMidGain", 13.0, 12.0},
        {44100.0, "lowMidFreq", kNaN, 400.0},
        {44100.0, "highMidFreq", 9000.0, 8000.0},
        {44100.0, "highFreq", 20000.0, 16000.0},
        {22050.0, "highFreq", 16000.0, 10804.5}, // 0.49 × 22050
        {16000.0, "highFreq", 12000.0, 7840.0},
        {16000.0, "highMidFreq", 8000.0, 7840.0},
        {1000.0, "highFreq", 8000.0, 490.0}, // the limit wins over the lower bound
    };
    for (const auto& c : cases) {
        ParametricEQEffect eq;
        // The rate has to be known before the setting arrives, since the expected stored value
        // depends on it.
        eq.Prepare(c.sampleRate, 512);
        eq.SetParameter(c.key, c.value);
        EXPECT_DOUBLE_EQ(eq.GetParameter(c.key), c.stored) << c.key << " " << c.value << " at " << c.sampleRate;
        // The bands that were not touched are checked too. At a rate of 1000 Hz the default
        // highMidFreq of 2000 lies above half the rate, so defaults can be out of reach as well.
        for (int band = 0; band < ParametricEQEffect::BandCount; ++band) {
            EXPECT_TRUE(eq.GetBand(band).coefficients.IsFinite());
        }
    }
    // Defaults can be read before Prepare, and an unknown key reads as 0 instead of failing.
    ParametricEQEffect eq;
    EXPECT_EQ(eq.GetParameter("lowFreq"), 100.0);
    EXPECT_EQ(eq.GetParameter("lowMidQ"), 1.0);
    EXPECT_EQ(eq.GetParameter("highFreq"), 8000.0);
    EXPECT_EQ(eq.GetParameter("unknown"), 0.0);
    // Unprepared, the base rate of 44100 Hz sets the limit.
    eq.SetParameter("highFreq", 30000.0);
    // 0.49 × 44100 is 21609, which is above the top of the range, so here the range decides and
    // 16000 is stored.
    EXPECT_EQ(eq.GetParameter("highFreq"), 16000.0);
}

// The magnitude of the gain decides, so both signs are tried. The edge itself counts as a real
// gain: 0.001 and -0.001 give a working filter, while 0.0009 and -0.0009 leave the exact identity
// that passes samples unrounded.
TEST(ParametricEQEffectTest, GainsBelowAThousandthOfADecibelLeaveTheBandFlat) {
    struct Case {
        const char* key;
        int band;
        double gain;
        bool flat;
    };
    const Case cases[] = {
        {"lowGain", ParametricEQEffect::Low, 0.0005, true},
        {"lowGain", ParametricEQEffect::Low, 0.001, false},
        {"lowMidGain", ParametricEQEffect::LowMid, -0.0009, true},
        {"highMidGain", ParametricEQEffect::HighMid, 0.001, false},
        {"highGain", ParametricEQEffect::High, 0.0009, true},
        {"highGain", ParametricEQEffect::High, -0.001, false},
    };
    for (const auto& c : cases) {
        ParametricEQEffect eq;
        eq.Prepare(48000.0, 512);
        eq.SetParameter(c.key, c.gain);
        EXPECT_EQ(IsIdentity(eq.GetBand(c.band).coefficients), c.flat) << c.key << " " << c.gain;
    }
}

// The restart does not depend on a value really changing: lowMidGain is set to the 6.0 it already
// has, and notAKey matches no parameter, yet both must clear the history.
TEST(ParametricEQEffectTest, EveryChangeRestartsTheFilterHistory) {
    // At 48 kHz a 100 Hz cycle takes 480 samples, so the burst stops after about an eighth of a
    // cycle and leaves the low bands with energy to release.
    const auto burst = StereoSignal::Sine(64, 100.0, 48000.0, 0.8);
    const StereoSignal silence(256);
    for (const char* key : {"lowMidGain", "notAKey"}) {
        ParametricEQEffect eq;
        eq.Prepare(48000.0, 256);
        eq.SetParameter("lowGain", 12.0);
        eq.SetParameter("lowMidGain", 6.0);
        RunBlocks(eq, burst);
        // This is the control run: with no setting in between, the tail is audible. Without it,
        // the zeros expected below could just mean that the burst was too weak to ring.
        const auto ringing = RunBlocks(eq, silence);
        EXPECT_GT(testing::PeakOf(ringing.left), 1e-4f) << "the bands ring after a burst";

        // The silence above has let the tail run down, so the history is filled again before the
        // setting arrives.
        RunBlocks(eq, burst);
        eq.SetParameter(key, 6.0);
        const auto after = RunBlocks(eq, silence);
        // Exact zero is the right test: a linear filter with empty history and zero input gives
        // zero, while any leftover history would show.
        EXPECT_EQ(testing::PeakOf(after.left), 0.0f) << key;
        EXPECT_EQ(testing::PeakOf(after.right), 0.0f) << key;
    }
    ParametricEQEffect eq;
    eq.Prepare(48000.0, 256);
    eq.SetParameter("highMidGain", 12.0);
    RunBlocks(eq, burst);
    // Reset must empty the history too, without any setting being written.
    eq.Reset();
    EXPECT_EQ(testing::PeakOf(RunBlocks(eq, silence).left), 0.0f);
}

// Samples so large that a band's result overflows: the band passes its input for that sample and
// restarts its history, so nothing non-finite ever leaves the EQ.
TEST(ParametricEQEffectTest, OverflowingBandsNeverLetNonFiniteValuesOut) {
    ParametricEQEffect eq;
    eq.Prepare(48000.0, 64);
    eq.SetParameter("lowGain", 12.0);
    eq.SetParameter("lowMidGain", 12.0);
    eq.SetParameter("highMidGain", -12.0);
    eq.SetParameter("highGain", 12.0);
    // The largest finite float overflows as soon as a gain above one is applied, so finite input
    // alone can produce an infinity inside a band.
    const float huge = std::numeric_limits<float>::max();
    StereoSignal input = StereoSignal::Sine(512, 440.0, 48000.0, 0.5);
    const float specials[] = {huge, -huge, huge, std::numeric_limits<float>::quiet_NaN(), huge,
                              std::numeric_limits<float>::infinity()};
    // The left channel gets its special samples at 100 to 105 and the right at 300 to 305, so each
    // channel is disturbed while the other carries the plain sine.
    for (int i = 0; i < 6; ++i) {
        input.left[100 + i] = specials[i];
        input.right[300 + i] = specials[i];
    }
    const auto output = RunBlocks(eq, input, 64);
    for (int i = 0; i < 512; ++i) {
        ASSERT_TRUE(std::isfinite(output.left[i])) << i;
        ASSERT_TRUE(std::isfinite(output.right[i])) << i;
    }
    // Once the special samples are past, the EQ carries on filtering normally.
    EXPECT_LT(testing::PeakOf(output.left, 480), 4.0f);
    // The lower bound rules out an EQ that falls silent for good. Sample 480 is 375 samples after
    // the last special one on the left, and the sine has amplitude 0.5 at the input.
    EXPECT_GT(testing::PeakOf(output.left, 480), 0.1f);
}

// The two gaps are crossed: left has an input but no output, and right has an output but no input.
// The left sine must therefore reach neither a null pointer nor the right channel.
TEST(ParametricEQEffectTest, MissingChannelsReadAsSilenceAndAreNotWritten) {
    ParametricEQEffect eq;
    eq.Prepare(48000.0, 64);
    eq.SetParameter("lowMidGain", 6.0);
    auto input = StereoSignal::Sine(64, 400.0, 48000.0, 0.5);
    // Filled with 3.0 so that the zeros expected below can only come from Process writing silence,
    // not from a buffer left alone.
    std::vector<float> right(64, 3.0f);
    const ChannelPair in{input.left.data(), nullptr};
    ChannelPair out{nullptr, right.data()};
    eq.Process(&in, &out, 64);
    EXPECT_EQ(testing::PeakOf(right), 0.0f);
}

TEST(ParametricEQEffectTest, ProcessDoesNotAllocateEvenAfterAChange) {
    ParametricEQEffect eq;
    eq.Prepare(48000.0, 128);
    eq.SetParameter("highMidGain", 4.0);
    StereoSignal input = StereoSignal::Sine(128, 1000.0, 48000.0, 0.5);
    StereoSignal output(128);
    const ChannelPair in = input.PairAt(0);
    ChannelPair out = output.PairAt(0);
    // Opened after the effect, the signals and the setting are in place, so that their own
    // allocations are not counted. The first Process call is the one that follows the change.
    testing::AllocationScope scope;
    eq.Process(&in, &out, 128);
    eq.Process(&in, &out, 128);
    EXPECT_EQ(scope.Count(), 0u);
}

// A refused call must leave both values alone, not just the bad one: the last call has a usable
// rate of 96000 with a block size of 0, and the rate still stays at 48000.
TEST(ParametricEQEffectTest, PrepareRefusesNonPositiveValues) {
    ParametricEQEffect eq;
    eq.Prepare(48000.0, 256);
    eq.Prepare(0.0, 256);
    eq.Prepare(-1.0, 256);
    eq.Prepare(96000.0, 0);
    EXPECT_EQ(eq.sampleRate, 48000.0);
    EXPECT_EQ(eq.maxBlockSize, 256);
}

TEST(ParametricEQEffectTest, Definition) {
    RegisterParametricEQEffect();
    const auto definition = EffectRegistry::Instance().GetDefinition("eq_parametric");
    // Stops the test here if the lookup fails, because the lines below dereference the result.
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition->type, "4b4025ca-64cd-4180-be79-81873b618dba");
    EXPECT_EQ(definition->name, "Parametric EQ");
    EXPECT_EQ(definition->category, "eq");
    EXPECT_EQ(definition->description, "4-band parametric equalizer");
    EXPECT_FALSE(definition->requiresResource);
    EXPECT_FALSE(definition->requiresTempo);
    struct Row {
        const char* key;
        const char* name;
        double defaultValue, min, max;
        const char* unit;
        const char* group;
    };
    // Order matters: rows are compared with the definition's parameters by index, so a parameter
    // added or moved there needs the same change here.
    const Row rows[] = {
        {"lowGain", "Low Gain", 0.0, -12.0, 12.0, "dB", "Low"},
        {"lowFreq", "Low Freq", 100.0, 20.0, 500.0, "Hz", "Low"},
        {"lowMidGain", "Low-Mid Gain", 0.0, -12.0, 12.0, "dB", "Low Mid"},
        {"lowMidFreq", "Low-Mid Freq", 400.0, 100.0, 2000.0, "Hz", "Low Mid"},
        {"lowMidQ", "Low-Mid Q", 1.0, 0.1, 10.0, "amount", "Low Mid"},
        {"highMidGain", "High-Mid Gain", 0.0, -12.0, 12.0, "dB", "High Mid"},
        {"highMidFreq", "High-Mid Freq", 2000.0, 500.0, 8000.0, "Hz", "High Mid"},
        {"highMidQ", "High-Mid Q", 1.0, 0.1, 10.0, "amount", "High Mid"},
        {"highGain", "High Gain", 0.0, -12.0, 12.0, "dB", "High"},
        {"highFreq", "High Freq", 8000.0, 2000.0, 16000.0, "Hz", "High"},
    };
    ASSERT_EQ(definition->parameters.size(), std::size(rows));
    ParametricEQEffect eq;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto& p = definition->parameters[i];
        EXPECT_EQ(p.key, rows[i].key);
        EXPECT_EQ(p.name, rows[i].name);
        EXPECT_EQ(p.defaultValue, rows[i].defaultValue);
        EXPECT_EQ(p.min, rows[i].min);
        EXPECT_EQ(p.max, rows[i].max);
        EXPECT_EQ(p.unit, rows[i].unit);
        EXPECT_EQ(p.group, rows[i].group);
        EXPECT_FALSE(p.advanced);
        EXPECT_EQ(p.step, 0.0);
        // The defaults exist both in the definition and in a newly built effect; this keeps the
        // two from drifting apart.
        EXPECT_EQ(eq.GetParameter(p.key), p.defaultValue) << p.key << ": construction matches the definition";
    }
    const auto made = EffectRegistry::Instance().CreateProcessor("eq_parametric");
    EXPECT_EQ(made->GetTypeId(), "eq_parametric");
    EXPECT_EQ(made->GetCategory(), "eq");
}

} // namespace
} // namespace guitarfx
