/*
 * Tests two related pitch effects, a transpose in whole semitones and a pitch shift that keeps
 * fractions, from their registry entries to the sound they make. Signals are sent through Process
 * in blocks of the prepared size, or deliberately longer ones, and the output is judged by its
 * spectral peak or by comparing samples. Prepare decides much of the behaviour: before it the
 * effects copy their input and report no latency, after it the transpose delays its wet signal.
 * Semitones may be set on either side of that call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "effects/pitch/PitchShiftEffect.h"
#include "effects/pitch/TransposeEffect.h"
#include "engine/EffectRegistry.h"
#include "tests/effects/PitchTestSignals.h"

namespace guitarfx {
namespace {

using testing::PeakFrequency;
using testing::SeededNoise;
using testing::Sine;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Looks the effect up by alias and compares the whole definition, then a processor created from
// it. The ASSERT checks end this helper early, before a missing definition or parameter is read,
// but they do not stop the calling test.
void ExpectDefinition(const char* alias, const char* type, const char* name, const char* description,
                      double semitoneMin, double semitoneMax) {
    const auto definition = EffectRegistry::Instance().GetDefinition(alias);
    ASSERT_TRUE(definition) << alias;
    EXPECT_EQ(definition->type, type);
    EXPECT_EQ(definition->name, name);
    EXPECT_EQ(definition->category, "pitch");
    EXPECT_EQ(definition->description, description);
    EXPECT_FALSE(definition->requiresResource);
    EXPECT_FALSE(definition->requiresTempo);
    EXPECT_TRUE(definition->resourceType.empty());
    ASSERT_EQ(definition->parameters.size(), 2u);
    // Parameters are read by position, so their order is part of what is checked: semitones first,
    // mix second.
    const auto& semitones = definition->parameters[0];
    EXPECT_EQ(semitones.key, "semitones");
    EXPECT_EQ(semitones.name, "Semitones");
    EXPECT_EQ(semitones.defaultValue, 0.0);
    EXPECT_EQ(semitones.min, semitoneMin);
    EXPECT_EQ(semitones.max, semitoneMax);
    EXPECT_EQ(semitones.unit, "st");
    EXPECT_EQ(semitones.step, 1.0);
    const auto& mix = definition->parameters[1];
    EXPECT_EQ(mix.key, "mix");
    EXPECT_EQ(mix.name, "Mix");
    EXPECT_EQ(mix.defaultValue, 1.0);
    EXPECT_EQ(mix.min, 0.0);
    EXPECT_EQ(mix.max, 1.0);
    EXPECT_EQ(mix.unit, "amount");
    EXPECT_EQ(mix.step, 0.0);

    auto processor = EffectRegistry::Instance().CreateProcessor(alias);
    // The processor identifies itself by the alias and not by the definition's type string, and
    // its category differs from the definition's as well.
    EXPECT_EQ(processor->GetTypeId(), alias);
    EXPECT_EQ(processor->GetCategory(), "modulation");
    EXPECT_EQ(processor->GetParameter("semitones"), 0.0);
    EXPECT_EQ(processor->GetParameter("mix"), 1.0);
    // The processor has not been prepared, so there is no delay to report yet.
    EXPECT_EQ(processor->GetLatencySamples(), 0);
}

TEST(TransposeEffectTest, DefinitionsOfTransposeAndPitchShift) {
    // Registration has to come first, because the helper finds both effects through the shared
    // registry.
    RegisterTransposeEffect();
    RegisterPitchShiftEffect();
    ExpectDefinition("transpose", "9b89cc46-e05b-4f06-981e-1d74d1f628cf", "Transpose", "High-quality transpose effect",
                     -36.0, 12.0);
    ExpectDefinition("pitch_shift", "0c15f065-8335-4932-9d2f-366d436ec30a", "Pitch Shift",
                     "Pitch shift with a direct semitone control", -12.0, 12.0);
}

TEST(TransposeEffectTest, SettingsAreClampedAndTheTransposeRoundsToWholeSemitones) {
    struct Case {
        const char* key;
        double value;
        double transposeStores;
        double pitchShiftStores;
    };
    // Halves round away from zero in the transpose: 2.5 becomes 3 and -2.5 becomes -3. The limits
    // differ below zero, so -40 ends at -36 in one effect and at -12 in the other. NaN is stored
    // as the lower limit, which for mix is 0.
    const Case cases[] = {
        {"semitones", 7.4, 7.0, 7.4},    {"semitones", 7.5, 8.0, 7.5},   {"semitones", 2.5, 3.0, 2.5},
        {"semitones", -2.5, -3.0, -2.5}, {"semitones", -40.0, -36.0, -12.0}, {"semitones", 20.0, 12.0, 12.0},
        {"semitones", kNaN, -36.0, -12.0}, {"mix", 0.3, 0.3, 0.3},     {"mix", -1.0, 0.0, 0.0},
        {"mix", 2.0, 1.0, 1.0},          {"mix", kNaN, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        TransposeEffect transpose;
        PitchShiftEffect pitchShift;
        transpose.SetParameter(c.key, c.value);
        pitchShift.SetParameter(c.key, c.value);
        // Exact comparison of 0.3 holds only while the mix is kept as a double; a detour through
        // float would change it.
        EXPECT_EQ(transpose.GetParameter(c.key), c.transposeStores) << c.key << " " << c.value;
        EXPECT_DOUBLE_EQ(pitchShift.GetParameter(c.key), c.pitchShiftStores) << c.key << " " << c.value;
    }
    TransposeEffect transpose;
    transpose.SetParameter("semitone", 5.0);
    // A key that is off by one letter is ignored: the real setting keeps its 0 and the unknown key
    // reads as 0.
    EXPECT_EQ(transpose.GetParameter("semitones"), 0.0);
    EXPECT_EQ(transpose.GetParameter("semitone"), 0.0);
}

// Settings made before Prepare reach the engine when it is prepared; later ones reach the running
// engine at once.
TEST(TransposeEffectTest, SemitonesSetBeforeOrAfterPrepareShiftTheSignal) {
    const double rate = 48000.0;
    // 19200 samples let the shifter get going, and the 8192 after them are the part that is
    // analysed.
    const std::size_t length = 4 * 4800 + 8192;
    const auto sine = Sine(440.0, rate, length);
    struct Case {
        bool before;
        double semitones;
        double expectedHz;
    };
    // The expected pitch is 440 * 2^(semitones / 12), so 7 semitones give 659.26 Hz.
    for (const Case c : {Case{true, 12.0, 880.0}, Case{false, -12.0, 220.0}, Case{true, 7.0, 659.26}}) {
        TransposeEffect effect;
        effect.SeedRandom(3);
        if (c.before) {
            effect.SetParameter("semitones", c.semitones);
        }
        effect.Prepare(rate, 480);
        if (!c.before) {
            effect.SetParameter("semitones", c.semitones);
        }
        std::vector<float> left(length);
        std::vector<float> right(length);
        for (std::size_t start = 0; start < length; start += 480) {
            // The length is not a multiple of 480: after 57 full blocks 32 samples remain. The
            // template argument is spelled out because the literal and the difference have
            // different types.
            const int n = static_cast<int>(std::min<std::size_t>(480, length - start));
            const ChannelPair in{const_cast<float*>(sine.data()) + start, const_cast<float*>(sine.data()) + start};
            ChannelPair out{left.data() + start, right.data() + start};
            effect.Process(&in, &out, n);
        }
        const double peak = PeakFrequency(left, length - 8192, 8192, rate, 2000.0);
        // The spectrum can't resolve less than one bin, 48000 / 8192 = 5.86 Hz, so the tolerance
        // is one bin and a little more.
        EXPECT_NEAR(peak, c.expectedHz, rate / 8192 * 1.01) << c.semitones;
    }
}

// Half wet, unshifted: the dry half is undelayed and the wet half arrives one block later.
TEST(TransposeEffectTest, MixBlendsUndelayedDryWithDelayedWet) {
    TransposeEffect effect;
    effect.SeedRandom(5);
    effect.Prepare(44100.0, 512);
    effect.SetParameter("mix", 0.25);
    const std::size_t length = 4 * 4410;
    const auto input = SeededNoise(length, 9);
    std::vector<float> left(length);
    std::vector<float> right(length);
    for (std::size_t start = 0; start < length; start += 512) {
        const int n = static_cast<int>(std::min<std::size_t>(512, length - start));
        // Mono input: the right output carries only the wet share of silence.
        const ChannelPair in{const_cast<float*>(input.data()) + start, nullptr};
        ChannelPair out{left.data() + start, right.data() + start};
        effect.Process(&in, &out, n);
    }
    const int delay = effect.GetLatencySamples();
    // The latency is a tenth of a second at 44100 Hz. The comparison below relies on the exact
    // value.
    ASSERT_EQ(delay, 4410);
    // Starting at 8820 skips the stretch in which the delayed part is still filling, and keeps i -
    // delay from going below zero.
    for (std::size_t i = 2 * 4410; i < length; ++i) {
        // A mix of 0.25 weighs the present sample by 0.75 and the one 4410 samples earlier by
        // 0.25.
        ASSERT_NEAR(left[i], 0.75f * input[i] + 0.25f * input[i - delay], 2e-4f) << i;
        ASSERT_NEAR(right[i], 0.0f, 1e-6f) << i;
    }
}

// The transpose takes any block length, in pieces of the prepared size; the pitch shift writes
// at most the prepared size.
TEST(TransposeEffectTest, BlocksLongerThanPreparedAreSplitOrCut) {
    const std::size_t length = 70 * 256;
    const auto input = SeededNoise(length, 4);
    TransposeEffect pieces;
    TransposeEffect whole;
    // Both get the same seed, since their outputs are later compared for exact equality.
    pieces.SeedRandom(1);
    whole.SeedRandom(1);
    pieces.Prepare(44100.0, 64);
    whole.Prepare(44100.0, 256);
    for (auto* effect : {&pieces, &whole}) {
        effect->SetParameter("semitones", 4.0);
    }
    std::vector<float> a(length);
    std::vector<float> b(length);
    std::vector<float> unused(length);
    for (std::size_t start = 0; start < length; start += 256) {
        const ChannelPair in{const_cast<float*>(input.data()) + start, const_cast<float*>(input.data()) + start};
        ChannelPair outA{a.data() + start, unused.data() + start};
        ChannelPair outB{b.data() + start, unused.data() + start};
        // Prepared for 64, this effect has to work through 256 samples in four pieces, and the
        // joins may not change a single sample. Both right outputs go to one scratch buffer that
        // is not read.
        pieces.Process(&in, &outA, 256);
        whole.Process(&in, &outB, 256);
    }
    EXPECT_EQ(a, b);

    PitchShiftEffect cut;
    cut.Prepare(44100.0, 64);
    cut.SetParameter("semitones", 3.0);
    // The fill value 5 marks samples that were not written. With 64 prepared, index 63 is the last
    // to change, and 64 to 99 must keep the mark.
    std::vector<float> out(100, 5.0f);
    const ChannelPair in{const_cast<float*>(input.data()), nullptr};
    ChannelPair output{out.data(), nullptr};
    cut.Process(&in, &output, 100);
    EXPECT_NE(out[63], 5.0f);
    EXPECT_EQ(out[64], 5.0f);
    EXPECT_EQ(out[99], 5.0f);
}

TEST(TransposeEffectTest, UnpreparedEffectsOnlyBypass) {
    const auto input = SeededNoise(64, 2);
    // The shift of 5 shows that the bypass comes from the missing Prepare and not from a setting
    // that would change nothing anyway.
    for (const double semitones : {0.0, 5.0}) {
        TransposeEffect transpose;
        PitchShiftEffect pitchShift;
        // The casts give both pointers one common type, without which the list could not be
        // deduced.
        for (EffectProcessor* effect : {static_cast<EffectProcessor*>(&transpose), static_cast<EffectProcessor*>(&pitchShift)}) {
            effect->SetParameter("semitones", semitones);
            std::vector<float> out(64, 3.0f);
            const ChannelPair in{const_cast<float*>(input.data()), nullptr};
            ChannelPair output{out.data(), nullptr};
            effect->Process(&in, &output, 64);
            EXPECT_EQ(effect->GetLatencySamples(), 0);
            EXPECT_EQ(out, input) << effect->GetTypeId();
        }
    }
}

} // namespace
} // namespace guitarfx
