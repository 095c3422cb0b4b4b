/*
 * Tests the octave effect from its registry entry to its audio output: published parameters,
 * clamping, the tone filter's coefficient, the pitch of both voices, the level of a one-channel
 * input and the cases where input passes through. The pitch and level tests cut their signal into
 * blocks of at most the size given to Prepare, since samples beyond it are not written. They also
 * call SeedRandom with a fixed number before Prepare, which the level test needs in order to
 * compare two runs sample by sample.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "effects/pitch/OctaveEffect.h"
#include "engine/EffectRegistry.h"
#include "tests/effects/PitchTestSignals.h"

namespace guitarfx {
namespace {

using testing::PeakFrequency;
using testing::Rms;
using testing::SeededNoise;
using testing::Sine;

// Works out 1 - exp(-2π · cutoff / rate), the usual coefficient of a one-pole low-pass, with the
// cutoff running linearly from 400 Hz at tone 0 to 4000 Hz at tone 1. The exponent is narrowed to
// float before exp. At tone 0 and 48 kHz it is about -0.0524, which gives a coefficient of about
// 0.051.
float ExpectedToneCoefficient(double tone, double rate) {
    return 1.0f - std::exp(static_cast<float>(-2.0 * std::numbers::pi * (400.0 + 3600.0 * tone) / rate));
}

TEST(OctaveEffectTest, Definition) {
    RegisterOctaveEffect();
    // Looks the effect up by its short name, while the definition found carries a UUID as its
    // type.
    const auto definition = EffectRegistry::Instance().GetDefinition("octave");
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition->type, "2e4d5380-5a79-412f-bfc0-bf84ef74d561");
    EXPECT_EQ(definition->name, "Octave");
    EXPECT_EQ(definition->category, "pitch");
    EXPECT_EQ(definition->description, "High-quality octave up/down blend");
    EXPECT_FALSE(definition->requiresResource);
    EXPECT_FALSE(definition->requiresTempo);
    struct Expected {
        const char* key;
        const char* name;
        double defaultValue;
    };
    const Expected expected[] = {{"octaveUp", "Oct Up", 0.6}, {"octaveDown", "Oct Down", 0.6}, {"tone", "Tone", 0.5},
                                 {"mix", "Mix", 1.0}};
    // Fatal because the loop below reads four entries by index.
    ASSERT_EQ(definition->parameters.size(), 4u);
    auto processor = EffectRegistry::Instance().CreateProcessor("octave");
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& p = definition->parameters[i];
        EXPECT_EQ(p.key, expected[i].key);
        EXPECT_EQ(p.name, expected[i].name);
        EXPECT_EQ(p.defaultValue, expected[i].defaultValue);
        EXPECT_EQ(p.min, 0.0);
        EXPECT_EQ(p.max, 1.0);
        EXPECT_EQ(p.unit, "amount");
        EXPECT_EQ(p.step, 0.0);
        EXPECT_FLOAT_EQ(processor->GetParameter(p.key), p.defaultValue);
    }
    EXPECT_EQ(processor->GetTypeId(), "octave");
    // The definition and the processor give different categories, "pitch" and "modulation", so
    // code that needs the category has to choose its source with care.
    EXPECT_EQ(processor->GetCategory(), "modulation");
}

TEST(OctaveEffectTest, SettingsAreClampedAndToneSetsTheFilterCutoff) {
    struct Case {
        const char* key;
        double value;
        double stored;
    };
    const Case cases[] = {{"octaveUp", 1.5, 1.0},  {"octaveDown", -0.5, 0.0},
                          {"tone", 0.25, 0.25},    {"mix", std::numeric_limits<double>::quiet_NaN(), 0.0},
                          {"octaveUp", 0.3, 0.3}};
    for (const auto& c : cases) {
        OctaveEffect effect;
        effect.SetParameter(c.key, c.value);
        EXPECT_FLOAT_EQ(effect.GetParameter(c.key), c.stored) << c.key << " " << c.value;
    }
    OctaveEffect effect;
    // A new effect reports 0 although its tone already has a default: the coefficient is first
    // computed when the tone is set or Prepare runs.
    EXPECT_EQ(effect.ToneCoefficient(), 0.0f);
    // Before Prepare the filter is computed for 48 kHz; tone 0 … 1 gives 400 … 4000 Hz.
    effect.SetParameter("tone", 0.0);
    EXPECT_FLOAT_EQ(effect.ToneCoefficient(), ExpectedToneCoefficient(0.0, 48000.0));
    effect.SetParameter("tone", 1.0);
    EXPECT_FLOAT_EQ(effect.ToneCoefficient(), ExpectedToneCoefficient(1.0, 48000.0));
    effect.SetParameter("tone", 0.5);
    // The tone was set while 48 kHz was assumed, so Prepare has to recompute the coefficient for
    // the new rate. At 2200 Hz it is about 0.250 for 48 kHz and 0.269 for 44.1 kHz, far enough
    // apart to expose a stale value.
    effect.Prepare(44100.0, 256);
    EXPECT_FLOAT_EQ(effect.ToneCoefficient(), ExpectedToneCoefficient(0.5, 44100.0)); // 2200 Hz
    effect.SetParameter("mystery", 1.0);
    EXPECT_EQ(effect.GetParameter("mystery"), 0.0);
}

TEST(OctaveEffectTest, EachVoiceSitsAnOctaveAwayFromTheInput) {
    struct Case {
        double up;
        double down;
        double expectedHz;
    };
    const double rate = 44100.0;
    // This is 25832 samples: 17640, or 0.4 s, that are left out of the frequency and level checks,
    // then the window of 8192 that they examine.
    const std::size_t length = 4 * 4410 + 8192;
    const auto sine = Sine(220.0, rate, length);
    // One voice is turned up at a time and mix stays at its default of 1.0, so that voice has to
    // be the strongest peak, not the 220 Hz input.
    for (const Case c : {Case{1.0, 0.0, 440.0}, Case{0.0, 1.0, 110.0}}) {
        OctaveEffect effect;
        effect.SeedRandom(2);
        effect.Prepare(rate, 512);
        effect.SetParameter("octaveUp", c.up);
        effect.SetParameter("octaveDown", c.down);
        effect.SetParameter("tone", 1.0);
        std::vector<float> left(length);
        std::vector<float> right(length);
        for (std::size_t start = 0; start < length; start += 512) {
            // The last block is shorter: 25832 is 50 blocks of 512 plus 232.
            const int n = static_cast<int>(std::min<std::size_t>(512, length - start));
            // ChannelPair holds non-const pointers even when it describes an input, hence the cast
            // on the constant signal.
            const ChannelPair in{const_cast<float*>(sine.data()) + start, const_cast<float*>(sine.data()) + start};
            ChannelPair out{left.data() + start, right.data() + start};
            effect.Process(&in, &out, n);
        }
        // A spectrum of 8192 samples at 44.1 kHz has bins about 5.4 Hz apart, and neither 440 nor
        // 110 Hz falls on one, so the tolerance is just over one bin. That is still less than a
        // semitone at 110 Hz, about 6.5 Hz.
        EXPECT_NEAR(PeakFrequency(left, length - 8192, 8192, rate, 1500.0), c.expectedHz, rate / 8192 * 1.01);
        EXPECT_EQ(left, right);
        // A faint output could also peak at the right frequency, so the level is checked
        // separately.
        EXPECT_GT(Rms(left, length - 8192, length), 0.1);
    }
}

// A left-only input enters the voices at half level; the right output still gets the wet signal.
TEST(OctaveEffectTest, MonoInputFoldsAtHalfLevel) {
    const std::size_t length = 3 * 4410;
    const auto signal = SeededNoise(length, 8);
    // The two runs differ only in whether the right input is present. Settings, block sizes and
    // seed are the same, so their outputs can be compared sample by sample.
    const auto run = [&](bool stereoInput) {
        OctaveEffect effect;
        effect.SeedRandom(4);
        effect.Prepare(44100.0, 512);
        effect.SetParameter("mix", 0.5);
        std::vector<float> left(length);
        std::vector<float> right(length);
        for (std::size_t start = 0; start < length; start += 512) {
            const int n = static_cast<int>(std::min<std::size_t>(512, length - start));
            const ChannelPair in{const_cast<float*>(signal.data()) + start,
                                 stereoInput ? const_cast<float*>(signal.data()) + start : nullptr};
            ChannelPair out{left.data() + start, right.data() + start};
            effect.Process(&in, &out, n);
        }
        return std::pair{left, right};
    };
    const auto [stereoLeft, stereoRight] = run(true);
    const auto [monoLeft, monoRight] = run(false);
    for (std::size_t i = 0; i < length; ++i) {
        // At mix 0.5 the left output is half the input plus the wet part, so subtracting half the
        // input leaves the wet part. Two equal channels average to the signal itself, while one
        // channel averaged with silence gives half of it. The right output of the mono run has no
        // dry part, so nothing is subtracted there.
        const float stereoWet = stereoLeft[i] - 0.5f * signal[i];
        ASSERT_NEAR(monoLeft[i] - 0.5f * signal[i], 0.5f * stereoWet, 1e-4f) << i;
        ASSERT_NEAR(monoRight[i], 0.5f * stereoWet, 1e-4f) << i;
    }
}

TEST(OctaveEffectTest, PassThroughAndBlockLimit) {
    const auto input = SeededNoise(300, 6);
    struct Case {
        double up;
        double down;
        double mix;
    };
    // Two separate routes to an unchanged signal: both voices at 0 although mix is 1.0, and mix at
    // 0 although both voices are up.
    for (const Case c : {Case{0.0, 0.0, 1.0}, Case{0.7, 0.2, 0.0}}) {
        OctaveEffect effect;
        effect.Prepare(44100.0, 256);
        effect.SetParameter("octaveUp", c.up);
        effect.SetParameter("octaveDown", c.down);
        effect.SetParameter("mix", c.mix);
        EXPECT_EQ(effect.GetLatencySamples(), 0);
        // The fill value serves as a marker: a sample that was not written still reads 4.0, while
        // written silence reads 0.0.
        std::vector<float> left(300, 4.0f);
        std::vector<float> right(300, 4.0f);
        // A missing input channel passes through as silence; samples beyond the prepared block
        // are not written.
        const ChannelPair in{const_cast<float*>(input.data()), nullptr};
        ChannelPair out{left.data(), right.data()};
        effect.Process(&in, &out, 300);
        // Compared exactly, without a tolerance, and only up to 256, the prepared block size,
        // although 300 samples are requested.
        EXPECT_TRUE(std::equal(input.begin(), input.begin() + 256, left.begin()));
        EXPECT_EQ(right[0], 0.0f);
        EXPECT_EQ(right[255], 0.0f);
        EXPECT_EQ(left[256], 4.0f);
        EXPECT_EQ(right[299], 4.0f);
    }
    // Before the first Prepare the input passes through.
    OctaveEffect unprepared;
    std::vector<float> out(64, 4.0f);
    const ChannelPair in{const_cast<float*>(input.data()), const_cast<float*>(input.data())};
    // Leaving out the right output also checks that Process accepts a missing output channel.
    ChannelPair output{out.data(), nullptr};
    unprepared.Process(&in, &output, 64);
    // The range comes from out, which has 64 samples, because std::equal takes its length from the
    // first range and input holds 300.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), input.begin()));
}

} // namespace
} // namespace guitarfx
