/*
 * Runs the overdrive, distortion and fuzz through one shared set of checks, driven by a table
 * holding each pedal's expected constants. Two states matter: after a full Prepare the filters
 * work at the given rate, while a freshly made Ready object processes audio with its filter
 * factors still at zero, which exposes the bare waveshaper. Expected values come from formulas
 * restated here or from fixed numbers, so a changed constant in an effect shows up as a mismatch.
 * Most cases build a new effect for each combination because filter state carries over between
 * calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>

#include "effects/drive/DistortionEffect.h"
#include "effects/drive/FuzzEffect.h"
#include "effects/drive/OverdriveEffect.h"
#include "engine/EffectRegistry.h"
#include "tests/effects/StereoSignal.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

using testing::RunBlocks;
using testing::StereoSignal;

// Accepted as prepared at the default rate, with the filter factors still as the constructor left
// them: the curves below are read from that clear state.
template <typename Effect>
struct Ready : Effect {
    // The explicit this-> is needed because the base class depends on the template parameter. The
    // rate given here is also the one a later tone change uses to compute its factor.
    Ready() { this->AcceptPreparation(44100.0, 512); }
};

// What sets one pedal apart from the others. The corner of the tone filter is toneBaseHz + tone ×
// toneSpanHz, and trebleLift is the strength of the boost above tone 0.5.
struct Pedal {
    const char* typeId;
    // Returns a new instance on each call, so no filter state passes from one check to the next.
    std::function<std::unique_ptr<DriveEffect>()> make;
    double defaultDrive;
    double bassCornerHz;
    double toneBaseHz;
    double toneSpanHz;
    double trebleLift;
};

// The overdrive's tone corner, for example, runs from 650 Hz at tone 0 to 650 + 2950 = 3600 Hz at
// tone 1.
const Pedal kPedals[] = {
    {"overdrive", [] { return std::make_unique<Ready<OverdriveEffect>>(); }, 0.5, 180.0, 650.0, 2950.0, 0.9},
    {"distortion", [] { return std::make_unique<Ready<DistortionEffect>>(); }, 0.6, 140.0, 900.0, 4300.0, 0.5},
    {"fuzz", [] { return std::make_unique<Ready<FuzzEffect>>(); }, 0.7, 220.0, 500.0, 3700.0, 0.4},
};

// Share of the distance to the input that a one-pole low-pass covers in one sample. At 650 Hz and
// 48 kHz it is 1 - exp(-0.0851), about 0.0816.
double OnePole(double cornerHz, double rate) { return 1.0 - std::exp(-2.0 * std::numbers::pi * cornerHz / rate); }

float ProcessOne(DriveEffect& effect, float x) {
    float left = x, right = x, outLeft = 0.0f, outRight = 0.0f;
    const ChannelPair in{&left, &right};
    ChannelPair out{&outLeft, &outRight};
    effect.Process(&in, &out, 1);
    // Equal inputs must give equal outputs. This holds only while both channels have the same
    // history, so callers must not mix this helper with stereo runs on one effect.
    EXPECT_EQ(outLeft, outRight);
    return outLeft;
}

TEST(DriveEffectTest, SilenceInGivesExactSilenceOut) {
    for (const auto& pedal : kPedals) {
        for (const double drive : {0.0, 0.3, 1.0}) {
            for (const double tone : {0.0, 0.5, 1.0}) {
                auto effect = pedal.make();
                effect->Prepare(48000.0, 64);
                effect->SetParameter("drive", drive);
                effect->SetParameter("tone", tone);
                // The highest level would magnify any constant offset that an asymmetric curve
                // leaves at zero input, and the comparisons below allow none.
                effect->SetParameter("level", 12.0);
                const auto output = RunBlocks(*effect, StereoSignal(1000));
                EXPECT_EQ(testing::PeakOf(output.left), 0.0f) << pedal.typeId << " " << drive << " " << tone;
                EXPECT_EQ(testing::PeakOf(output.right), 0.0f) << pedal.typeId;
            }
        }
    }
}

TEST(DriveEffectTest, NoOutputPassesFullScaleAtTheHighestLevel) {
    auto input = StereoSignal::Sine(4800, 110.0, 48000.0, 6.0);
    // Single spikes far above the sine test the ceiling against sudden jumps, one per channel and
    // with opposite signs.
    input.left[100] = 1000.0f;
    input.right[200] = -1000.0f;
    for (const auto& pedal : kPedals) {
        for (const double drive : {0.0, 0.5, 1.0}) {
            for (const double mix : {0.0, 0.5, 1.0}) {
                for (const double tone : {0.0, 1.0}) {
                    auto effect = pedal.make();
                    effect->Prepare(48000.0, 128);
                    // 12 dB is a gain of about 4, applied before the final clipper has to hold the
                    // result to 1.
                    effect->SetParameter("level", 12.0);
                    effect->SetParameter("drive", drive);
                    effect->SetParameter("mix", mix);
                    effect->SetParameter("tone", tone);
                    const auto output = RunBlocks(*effect, input, 128);
                    EXPECT_LE(testing::PeakOf(output.left), 1.0f) << pedal.typeId << " " << drive << " " << mix;
                    EXPECT_LE(testing::PeakOf(output.right), 1.0f) << pedal.typeId;
                    // Without a lower bound, an effect that muted its output would pass the
                    // ceiling checks.
                    EXPECT_GT(testing::PeakOf(output.left), 0.9f) << pedal.typeId; // it does get loud
                }
            }
        }
    }
}

TEST(DriveEffectTest, FilterFactorsFollowTheSampleRateAndTone) {
    for (const auto& pedal : kPedals) {
        auto effect = pedal.make();
        // Being accepted as prepared does not compute the factors; a real Prepare or, for the
        // tone, a parameter change does.
        EXPECT_EQ(effect->GetLowCoefficient(), 0.0f) << "no factor before Prepare";
        EXPECT_EQ(effect->GetToneCoefficient(), 0.0f);
        effect->Prepare(44100.0, 512);
        EXPECT_NEAR(effect->GetLowCoefficient(), OnePole(pedal.bassCornerHz, 44100.0), 1e-6) << pedal.typeId;
        // Tone has not been set, so its default of 0.5 applies: 650 + 1475 = 2125 Hz for the
        // overdrive.
        EXPECT_NEAR(effect->GetToneCoefficient(), OnePole(pedal.toneBaseHz + 0.5 * pedal.toneSpanHz, 44100.0),
                    1e-6);
        effect->Prepare(48000.0, 512);
        for (const double tone : {0.0, 0.25, 1.0}) {
            // Changing the tone updates the factor straight away at the current rate.
            effect->SetParameter("tone", tone);
            EXPECT_NEAR(effect->GetToneCoefficient(),
                        OnePole(pedal.toneBaseHz + tone * pedal.toneSpanHz, 48000.0), 1e-6)
                << pedal.typeId << " tone " << tone;
        }
    }
    // Uses fixed numbers instead of OnePole, so an error in that helper cannot hide one in the
    // effect.
    OverdriveEffect overdrive;
    overdrive.Prepare(48000.0, 512);
    overdrive.SetParameter("tone", 0.0);
    EXPECT_NEAR(overdrive.GetToneCoefficient(), 0.0816, 5e-5);
    overdrive.Prepare(44100.0, 512);
    EXPECT_NEAR(overdrive.GetLowCoefficient(), 0.02532, 1e-5);
    // A refused Prepare changes nothing.
    overdrive.Prepare(0.0, 512);
    // A block size of 0 is refused as a whole: the valid 48000 beside it must not replace the
    // stored rate or alter a factor.
    overdrive.Prepare(48000.0, 0);
    EXPECT_EQ(overdrive.sampleRate, 44100.0);
    EXPECT_NEAR(overdrive.GetLowCoefficient(), 0.02532, 1e-5);
}

TEST(DriveEffectTest, SettingsAreClampedAndUnknownKeysIgnored) {
    struct Case {
        const char* key;
        double value;
        double stored;
    };
    // Level is limited to ±12 dB and the rest to 0 to 1, with NaN going to the lower limit. The
    // in-range samples, 0.25 and 0.75, are exact in binary, so they survive storage as float.
    const Case cases[] = {
        {"level", 20.0, 12.0},
        {"level", -100.0, -12.0},
        {"level", std::numeric_limits<double>::quiet_NaN(), -12.0},
        {"drive", -1.0, 0.0},
        {"drive", 0.25, 0.25},
        {"tone", 3.0, 1.0},
        {"mix", std::numeric_limits<double>::quiet_NaN(), 0.0},
        {"mix", 0.75, 0.75},
    };
    for (const auto& pedal : kPedals) {
        for (const auto& c : cases) {
            auto effect = pedal.make();
            effect->SetParameter(c.key, c.value);
            EXPECT_DOUBLE_EQ(effect->GetParameter(c.key), c.stored) << pedal.typeId << " " << c.key;
        }
        auto effect = pedal.make();
        // The tolerance allows for a default such as 0.7 being rounded when held as float.
        EXPECT_NEAR(effect->GetParameter("drive"), pedal.defaultDrive, 1e-7);
        // Neither a different case nor an unknown name may change the drive.
        effect->SetParameter("Drive", 0.0);
        effect->SetParameter("gain", 1.0);
        EXPECT_NEAR(effect->GetParameter("drive"), pedal.defaultDrive, 1e-7);
        EXPECT_EQ(effect->GetParameter("gain"), 0.0);
        EXPECT_EQ(effect->GetTypeId(), pedal.typeId);
        EXPECT_EQ(effect->GetCategory(), "drive");
        EXPECT_EQ(effect->GetLatencySamples(), 0);
    }
}

// Before Prepare the filter states never move, so the shaper's output can be read directly
// (tone 0.5 makes the tone stage transparent, level 0 and mix 1 pass it on).
TEST(DriveEffectTest, WaveshapersGiveTheirCurves) {
    struct Case {
        const char* typeId;
        float x;
        float expected;
    };
    // No parameter is set, so each value includes the pedal's own default drive. The overdrive is
    // stronger on the positive side, the fuzz on the negative, and the fuzz gives exactly 0 for
    // very small inputs.
    const Case cases[] = {
        {"overdrive", 0.1f, 0.5804941f},  {"overdrive", -0.1f, -0.4731550f}, // asymmetric
        {"overdrive", 0.02f, 0.1420172f}, {"distortion", 0.02f, 0.4496278f},
        {"fuzz", 0.1f, 0.3793114f},       {"fuzz", -0.1f, -0.6526780f},
        {"fuzz", 0.02f, 0.0243057f},      {"fuzz", 0.003f, 0.0f}, // inside the dead zone
        {"fuzz", -0.0001f, 0.0f},
    };
    for (const auto& c : cases) {
        for (const auto& pedal : kPedals) {
            if (std::string(pedal.typeId) != c.typeId) {
                continue;
            }
            auto effect = pedal.make();
            EXPECT_NEAR(ProcessOne(*effect, c.x), c.expected, 2e-6) << c.typeId << " x " << c.x;
        }
    }
    // The distortion's clamp rescales to just under full scale; the output clipper bends it.
    Ready<DistortionEffect> distortion;
    const float loud = ProcessOne(distortion, 0.5f);
    // Below 0.92 the clipper passes samples unchanged; above it the excess is bent towards 1. Here
    // 0.948 becomes 0.92 + 0.08 × tanh(0.35), about 0.947.
    EXPECT_NEAR(loud, 0.92f + 0.08f * std::tanh((0.948f - 0.92f) / 0.08f), 1e-5);
}

TEST(DriveEffectTest, ToneBlendsFromDarkToTrebleLift) {
    // Unprepared, the bass low-pass stays at 0; from a clear state one sample moves the tone
    // low-pass to k·y. Tone t ≤ 0.5 gives k·y + 2t(y − k·y), above 0.5 y + β(t − 0.5)(y − k·y).
    for (const auto& pedal : kPedals) {
        // The lowest level, a gain of about 0.25, keeps results under the clipper's knee at 0.92.
        // There the output is proportional to the blend, so a ratio to the reference is
        // meaningful.
        auto reference = pedal.make();
        reference->SetParameter("level", -12.0);
        const float shaped = ProcessOne(*reference, 0.05f); // tone 0.5, factor still 0: exactly y
        // A zero reference would make the comparisons below hold for nearly any tone stage.
        ASSERT_NE(shaped, 0.0f);
        for (const double tone : {0.0, 0.25, 0.75, 1.0}) {
            auto effect = pedal.make();
            effect->SetParameter("level", -12.0);
            effect->SetParameter("tone", tone);
            const double k = effect->GetToneCoefficient();
            ASSERT_GT(k, 0.0) << "a tone change computes the factor at the base rate";
            // At tone 0 the factor is k, the darkest setting; at 0.25 it is halfway between k and
            // 1. At tone 1 the overdrive gives 1 + 0.45 × (1 - k), a lift above the plain curve.
            const double factor = tone <= 0.5 ? k + 2.0 * tone * (1.0 - k)
                                              : 1.0 + pedal.trebleLift * (tone - 0.5) * (1.0 - k);
            EXPECT_NEAR(ProcessOne(*effect, 0.05f), shaped * factor, 1e-6) << pedal.typeId << " " << tone;
        }
    }
}

TEST(DriveEffectTest, ZeroMixPassesTheDryInputThroughTheClipper) {
    for (const auto& pedal : kPedals) {
        auto effect = pedal.make();
        effect->Prepare(48000.0, 16);
        effect->SetParameter("mix", 0.0);
        effect->SetParameter("level", 12.0);
        // Level is at 12 dB and yet 0.5 comes out unchanged, so the gain applies to the wet path
        // and not to the dry one.
        EXPECT_EQ(ProcessOne(*effect, 0.5f), 0.5f) << pedal.typeId;
        // Over the knee: 0.92 + 0.08 × tanh(0.03 / 0.08) is about 0.94867. The calls can share one
        // effect because the wet path and its filter state have no weight at mix 0.
        EXPECT_NEAR(ProcessOne(*effect, 0.95f), 0.94867f, 1e-5) << pedal.typeId;
        EXPECT_NEAR(ProcessOne(*effect, -0.95f), -0.94867f, 1e-5) << pedal.typeId;
        // Far above the knee tanh reaches 1 in float precision, so the result is exactly 0.92 +
        // 0.08 = 1.
        EXPECT_EQ(ProcessOne(*effect, 30.0f), 1.0f) << pedal.typeId;
    }
}

TEST(DriveEffectTest, ChannelsKeepTheirOwnStateAndMissingChannelsAreSafe) {
    for (const auto& pedal : kPedals) {
        auto effect = pedal.make();
        effect->Prepare(48000.0, 256);
        auto input = StereoSignal::Sine(256, 200.0, 48000.0, 0.4);
        // One channel stays silent while the other is loud, so state shared between them would
        // show up as sound on the right.
        std::fill(input.right.begin(), input.right.end(), 0.0f);
        const auto output = RunBlocks(*effect, input);
        EXPECT_GT(testing::PeakOf(output.left), 0.1f) << pedal.typeId;
        EXPECT_EQ(testing::PeakOf(output.right), 0.0f) << pedal.typeId << ": left leaked into right";

        // A missing input channel reads as silence; a missing output channel is skipped.
        std::vector<float> out(256, 7.0f);
        // The effect is deliberately not reset: the left filters still hold sound and the right
        // ones do not. The buffer starts at 7, so a zero peak proves that the right output was
        // written.
        const ChannelPair monoIn{input.left.data(), nullptr};
        ChannelPair rightOnly{nullptr, out.data()};
        effect->Process(&monoIn, &rightOnly, 256);
        EXPECT_EQ(testing::PeakOf(out), 0.0f) << pedal.typeId;
    }
}

TEST(DriveEffectTest, ResetClearsTheFilterStates) {
    const auto input = StereoSignal::Sine(512, 150.0, 48000.0, 0.7);
    for (const auto& pedal : kPedals) {
        auto fresh = pedal.make();
        fresh->Prepare(48000.0, 512);
        const auto expected = RunBlocks(*fresh, input);

        auto used = pedal.make();
        used->Prepare(48000.0, 512);
        // The output is dropped; this run is there to leave the filters in a state unlike a fresh
        // one.
        RunBlocks(*used, StereoSignal::Sine(300, 90.0, 48000.0, 0.9));
        used->Reset();
        const auto output = RunBlocks(*used, input);
        // Exact equality, since identical state and input must repeat the same arithmetic.
        EXPECT_EQ(output.left, expected.left) << pedal.typeId;
        EXPECT_EQ(output.right, expected.right) << pedal.typeId;
    }
}

TEST(DriveEffectTest, ProcessDoesNotAllocate) {
    for (const auto& pedal : kPedals) {
        auto effect = pedal.make();
        effect->Prepare(48000.0, 256);
        StereoSignal input = StereoSignal::Sine(256, 300.0, 48000.0, 0.5);
        StereoSignal output(256);
        // Buffers and channel pointers are set up before the counting scope opens, so their own
        // allocations are not charged to Process.
        const ChannelPair in = input.PairAt(0);
        ChannelPair out = output.PairAt(0);
        testing::AllocationScope scope;
        effect->Process(&in, &out, 256);
        EXPECT_EQ(scope.Count(), 0u) << pedal.typeId;
    }
}

TEST(DriveEffectTest, DefinitionsDifferOnlyInIdentityAndDefaultDrive) {
    // Registration has to come before the lookups, because the definitions are read back from the
    // shared registry.
    RegisterOverdriveEffect();
    RegisterDistortionEffect();
    RegisterFuzzEffect();
    auto& registry = EffectRegistry::Instance();
    struct Expected {
        const char* alias;
        const char* key;
        const char* name;
        const char* description;
        double defaultDrive;
    };
    const Expected expected[] = {
        {"overdrive", "fa9e05a8-168a-4293-aa91-6b770de3da1d", "Overdrive", "Soft clipping overdrive", 0.5},
        {"distortion", "686773c9-30ac-4f33-b0f8-9222146d45b1", "Distortion", "Hard clipping distortion", 0.6},
        {"fuzz", "3a38b19c-1d97-4989-b5bb-12bcc59d1e6b", "Fuzz", "Aggressive fuzz distortion", 0.7},
    };
    for (const auto& e : expected) {
        // Looked up by alias, while the definition's type is the long key.
        const auto definition = registry.GetDefinition(e.alias);
        // Fatal on failure, because the definition is dereferenced right after; the size check
        // further down likewise protects the indexed loop.
        ASSERT_TRUE(definition) << e.alias;
        EXPECT_EQ(definition->type, e.key);
        EXPECT_EQ(definition->aliases, std::vector<std::string>{e.alias});
        EXPECT_EQ(definition->name, e.name);
        EXPECT_EQ(definition->category, "drive");
        EXPECT_EQ(definition->description, e.description);
        EXPECT_FALSE(definition->requiresResource);
        EXPECT_FALSE(definition->requiresTempo);
        EXPECT_TRUE(definition->resourceType.empty());
        ASSERT_EQ(definition->parameters.size(), 4u);
        const char* keys[] = {"drive", "tone", "level", "mix"};
        const char* names[] = {"Drive", "Tone", "Level", "Mix"};
        // The drive default is the one entry that varies between pedals; ranges, units and the
        // other defaults are common to them.
        const double defaults[] = {e.defaultDrive, 0.5, 0.0, 1.0};
        const double mins[] = {0.0, 0.0, -12.0, 0.0};
        const double maxes[] = {1.0, 1.0, 12.0, 1.0};
        const char* units[] = {"amount", "amount", "dB", "amount"};
        for (int i = 0; i < 4; ++i) {
            const auto& p = definition->parameters[i];
            EXPECT_EQ(p.key, keys[i]);
            EXPECT_EQ(p.name, names[i]);
            // Exact comparison works even for 0.6 and 0.7, unlike the value read back from an
            // effect.
            EXPECT_EQ(p.defaultValue, defaults[i]);
            EXPECT_EQ(p.min, mins[i]);
            EXPECT_EQ(p.max, maxes[i]);
            EXPECT_EQ(p.unit, units[i]);
            EXPECT_TRUE(p.group.empty());
            EXPECT_FALSE(p.advanced);
            EXPECT_EQ(p.step, 0.0);
        }
        // Created by the long key, the processor still reports the short alias as its type id.
        EXPECT_EQ(registry.CreateProcessor(e.key)->GetTypeId(), e.alias);
    }
}

} // namespace
} // namespace guitarfx
