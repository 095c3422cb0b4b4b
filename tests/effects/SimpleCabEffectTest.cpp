/*
 * Tests the filter-based cabinet effect, from its three filter sections to its registry entry.
 * Settings are checked by comparing the effect's coefficients with ones designed directly from the
 * expected frequency, Q and gain. Sound is checked by running signals through it and comparing the
 * output with the input or with a second instance. Filter state carries over from one run to the
 * next, so the tests that compare runs use separate objects and depend on the order of the calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "effects/cab/SimpleCabEffect.h"
#include "effects/dsp/FilterDesign.h"
#include "engine/EffectRegistry.h"
#include "tests/effects/StereoSignal.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

using testing::RunBlocks;
using testing::StereoSignal;
using Cab = SimpleCabEffect;

// Compares coefficients and not sound, so a wrong corner, Q or gain shows directly. `what` names
// the section in a failure message.
void ExpectSameFilter(const BiquadCoefficients& actual, const BiquadCoefficients& expected, const char* what) {
    EXPECT_NEAR(actual.b0, expected.b0, 1e-12) << what;
    EXPECT_NEAR(actual.b1, expected.b1, 1e-12) << what;
    EXPECT_NEAR(actual.b2, expected.b2, 1e-12) << what;
    EXPECT_NEAR(actual.a1, expected.a1, 1e-12) << what;
    EXPECT_NEAR(actual.a2, expected.a2, 1e-12) << what;
}

TEST(SimpleCabEffectTest, DefaultsAreAHundredHertzHighPassSixKilohertzLowPassAndFourDecibelPresence) {
    Cab cab;
    cab.Prepare(44100.0, 512);
    const auto& s = cab.GetSections();
    // The default settings of 0.5 sit midway in each range that the next test shows: bass runs
    // from 140 down to 60 Hz, brightness from 4000 to 8000 Hz, and presence from 2000 to 3500 Hz
    // and 2 to 6 dB. That gives 100 Hz, 6000 Hz, 2750 Hz and 4 dB.
    ExpectSameFilter(s[Cab::HighPass], filters::HighPass(44100.0, 100.0, 0.707), "high-pass");
    ExpectSameFilter(s[Cab::LowPass], filters::LowPass(44100.0, 6000.0, 0.707), "low-pass");
    ExpectSameFilter(s[Cab::PresencePeak], filters::Peak(44100.0, 2750.0, 1.5, 4.0), "presence");
    // At its centre a peak filter has exactly its design gain. The 4 dB equal a factor of
    // 10^(4/20) = 10^0.2, about 1.585, which the measured check below multiplies in.
    EXPECT_NEAR(20.0 * std::log10(s[Cab::PresencePeak].MagnitudeAt(2750.0, 44100.0)), 4.0, 1e-9);

    // The processed signal follows the three sections: the peak lifts 2750 Hz, the filters cut
    // both ends.
    EXPECT_NEAR(testing::MeasuredGainDb(cab, 2750.0, 44100.0),
                20.0 * std::log10(s[Cab::HighPass].MagnitudeAt(2750.0, 44100.0) *
                                  s[Cab::LowPass].MagnitudeAt(2750.0, 44100.0) * std::pow(10.0, 0.2)),
                0.02);
    // The bounds are loose on purpose of scale only: a second-order high-pass at 100 Hz is already
    // about 21 dB down at 30 Hz.
    EXPECT_LT(testing::MeasuredGainDb(cab, 30.0, 44100.0), -9.0);
    EXPECT_LT(testing::MeasuredGainDb(cab, 15000.0, 44100.0), -12.0);
}

TEST(SimpleCabEffectTest, SettingsMoveTheFiltersWithinTheirRanges) {
    struct Case {
        const char* key;
        double value;
        // What GetParameter must return afterwards: the value limited to 0..1, with NaN stored as
        // 0. A stored NaN would fail the check, because NaN does not equal itself.
        double stored;
        int section;
        BiquadCoefficients expected;
    };
    const double fs = 48000.0;
    // Bass works in reverse: raising it lowers the high-pass corner, so 1 gives 60 Hz and 0 gives
    // 140 Hz. The NaN row therefore expects 140 Hz, not the corner of the default.
    const Case cases[] = {
        {"bass", 2.0, 1.0, Cab::HighPass, filters::HighPass(fs, 60.0, 0.707)},
        {"bass", 0.0, 0.0, Cab::HighPass, filters::HighPass(fs, 140.0, 0.707)},
        {"bass", std::numeric_limits<double>::quiet_NaN(), 0.0, Cab::HighPass, filters::HighPass(fs, 140.0, 0.707)},
        {"brightness", -1.0, 0.0, Cab::LowPass, filters::LowPass(fs, 4000.0, 0.707)},
        {"brightness", 1.0, 1.0, Cab::LowPass, filters::LowPass(fs, 8000.0, 0.707)},
        {"presence", 1.0, 1.0, Cab::PresencePeak, filters::Peak(fs, 3500.0, 1.5, 6.0)},
        {"presence", 0.0, 0.0, Cab::PresencePeak, filters::Peak(fs, 2000.0, 1.5, 2.0)},
    };
    for (const auto& c : cases) {
        // A new effect for each row, so that no row passes thanks to a value left by the one
        // before.
        Cab cab;
        cab.Prepare(fs, 256);
        cab.SetParameter(c.key, c.value);
        EXPECT_EQ(cab.GetParameter(c.key), c.stored) << c.key;
        ExpectSameFilter(cab.GetSections()[c.section], c.expected, c.key);
    }
    Cab cab;
    // Limits apply without Prepare as well.
    cab.SetParameter("mix", 1.5);
    EXPECT_EQ(cab.GetParameter("mix"), 1.0);
    cab.SetParameter("mix", -0.5);
    EXPECT_EQ(cab.GetParameter("mix"), 0.0);
    // A key the effect does not know is ignored, and reading it gives 0.
    cab.SetParameter("level", 1.0);
    EXPECT_EQ(cab.GetParameter("level"), 0.0);
    EXPECT_EQ(cab.GetTypeId(), "cab_simple");
    EXPECT_EQ(cab.GetCategory(), "cab");
}

TEST(SimpleCabEffectTest, TheInputPassesThroughBeforePrepare) {
    const auto input = StereoSignal::Sine(512, 440.0, 48000.0, 0.8);
    for (const double mix : {1.0, 0.25, 0.0}) {
        Cab cab;
        cab.SetParameter("mix", mix);
        const auto output = RunBlocks(cab, input);
        for (int i = 0; i < input.Length(); ++i) {
            // Equality is exact for every mix, so an unprepared effect must copy the samples and
            // not blend them through arithmetic that rounds.
            ASSERT_EQ(output.left[i], input.left[i]) << mix << " at " << i;
            ASSERT_EQ(output.right[i], input.right[i]);
        }
    }
}

TEST(SimpleCabEffectTest, MixBlendsDryAndFilteredSignals) {
    const auto input = StereoSignal::Sine(1024, 3000.0, 48000.0, 0.5);
    // Mix stays at its default of 1, so the output is the filtered signal alone and can serve as
    // reference for the half blend.
    Cab wet;
    wet.Prepare(48000.0, 256);
    const auto filtered = RunBlocks(wet, input);

    Cab dry;
    dry.Prepare(48000.0, 256);
    dry.SetParameter("mix", 0.0);
    // With mix at 0 the dry signal must come through bit for bit, without a trace of the filters.
    EXPECT_EQ(RunBlocks(dry, input).left, input.left);

    Cab half;
    half.Prepare(48000.0, 256);
    half.SetParameter("mix", 0.5);
    const auto blended = RunBlocks(half, input);
    for (int i = 0; i < input.Length(); ++i) {
        // Both instances start from the same state and see the same input, so their filtered parts
        // agree and the blend must be the mean of input and filtered signal.
        ASSERT_NEAR(blended.left[i], 0.5f * (input.left[i] + filtered.left[i]), 1e-6f) << i;
    }
}

TEST(SimpleCabEffectTest, ItsOwnSwitchBypassesAndKeepsTheStates) {
    const auto first = StereoSignal::Sine(256, 200.0, 48000.0, 0.5);
    const auto during = StereoSignal::Sine(256, 900.0, 48000.0, 0.5);
    const auto last = StereoSignal::Sine(256, 450.0, 48000.0, 0.5);

    Cab uninterrupted;
    uninterrupted.Prepare(48000.0, 256);
    // The output is dropped; the run is needed for the filter state it leaves behind, from which
    // `last` then starts.
    RunBlocks(uninterrupted, first);
    const auto expected = RunBlocks(uninterrupted, last);

    Cab switched;
    switched.Prepare(48000.0, 256);
    RunBlocks(switched, first);
    switched.SetParameter("enabled", 0.5); // not above 0.5: off
    EXPECT_EQ(switched.GetParameter("enabled"), 0.0);
    // Uses a different frequency from the other two signals. Had it reached the filters, their
    // states would have moved and the exact comparison at the end would fail.
    const auto bypassed = RunBlocks(switched, during);
    EXPECT_EQ(bypassed.left, during.left);
    EXPECT_EQ(bypassed.right, during.right);
    switched.SetParameter("enabled", 0.6);
    EXPECT_EQ(switched.GetParameter("enabled"), 1.0);
    const auto output = RunBlocks(switched, last);
    // Exact equality shows that the states stood still while switched off: the effect resumes as
    // if `first` and `last` had followed each other directly.
    EXPECT_EQ(output.left, expected.left);
    EXPECT_TRUE(switched.enabled) << "the base flag is a different switch";
}

TEST(SimpleCabEffectTest, PrepareWithoutARateKeepsTheEarlierPreparation) {
    Cab cab;
    cab.Prepare(48000.0, 256);
    const auto before = cab.GetSections();
    RunBlocks(cab, StereoSignal::Sine(256, 200.0, 48000.0, 0.5));
    // A rate of zero makes the whole call void, including its block size, so 1024 must not replace
    // the earlier 256.
    cab.Prepare(0.0, 1024);
    EXPECT_EQ(cab.sampleRate, 48000.0);
    EXPECT_EQ(cab.maxBlockSize, 256);
    EXPECT_EQ(cab.GetSections()[Cab::HighPass].b0, before[Cab::HighPass].b0);
    EXPECT_EQ(cab.GetSections()[Cab::LowPass].a1, before[Cab::LowPass].a1);
    // With silence going in, any output can only come from the state the sine run left in the
    // filters.
    const auto tail = RunBlocks(cab, StereoSignal(256));
    EXPECT_GT(testing::PeakOf(tail.left), 0.0f) << "the running state was kept too";
}

TEST(SimpleCabEffectTest, MissingChannelsAreLeftAlone) {
    Cab cab;
    cab.Prepare(48000.0, 64);
    auto input = StereoSignal::Sine(64, 300.0, 48000.0, 0.5);
    // The value 5 marks samples that were never written, as it lies far above anything the
    // half-level sine could produce.
    std::vector<float> left(64, 5.0f), right(64, 5.0f);
    // Only the right input is missing. The left channel must still be processed, and the right
    // output must keep its marker although its buffer exists.
    const ChannelPair in{input.left.data(), nullptr};
    ChannelPair out{left.data(), right.data()};
    cab.Process(&in, &out, 64);
    EXPECT_NE(left, std::vector<float>(64, 5.0f));
    EXPECT_EQ(right, std::vector<float>(64, 5.0f));
}

TEST(SimpleCabEffectTest, ProcessDoesNotAllocate) {
    Cab cab;
    cab.Prepare(48000.0, 128);
    cab.SetParameter("presence", 0.9);
    StereoSignal input = StereoSignal::Sine(128, 440.0, 48000.0, 0.5);
    StereoSignal output(128);
    const ChannelPair in = input.PairAt(0);
    ChannelPair out = output.PairAt(0);
    // Counting starts here, after Prepare, the setting change and the signal buffers, all of which
    // are free to allocate.
    testing::AllocationScope scope;
    cab.Process(&in, &out, 128);
    EXPECT_EQ(scope.Count(), 0u);
}

TEST(SimpleCabEffectTest, Definition) {
    RegisterSimpleCabEffect();
    // Looked up by alias; the definition's `type` is the separate id checked below.
    const auto definition = EffectRegistry::Instance().GetDefinition("cab_simple");
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition->type, "27e0eaa3-b023-4b5a-b783-cce65254c0d3");
    EXPECT_EQ(definition->name, "Simple Cabinet");
    EXPECT_EQ(definition->category, "cab");
    EXPECT_EQ(definition->description, "Filter-based cabinet simulation (no IR required)");
    EXPECT_FALSE(definition->requiresResource);
    EXPECT_TRUE(definition->resourceType.empty());
    const char* keys[] = {"bass", "presence", "brightness", "mix"};
    const char* names[] = {"Bass", "Presence", "Brightness", "Mix"};
    const double defaults[] = {0.5, 0.5, 0.5, 1.0};
    // ASSERT and not EXPECT, because the loop indexes four entries and must not run on a shorter
    // list.
    ASSERT_EQ(definition->parameters.size(), 4u); // "enabled" has no descriptor
    for (int i = 0; i < 4; ++i) {
        const auto& p = definition->parameters[i];
        EXPECT_EQ(p.key, keys[i]);
        EXPECT_EQ(p.name, names[i]);
        EXPECT_EQ(p.defaultValue, defaults[i]);
        EXPECT_EQ(p.min, 0.0);
        EXPECT_EQ(p.max, 1.0);
        EXPECT_EQ(p.unit, "amount");
        EXPECT_TRUE(p.group.empty());
        EXPECT_FALSE(p.advanced);
    }
    EXPECT_EQ(EffectRegistry::Instance().CreateProcessor("cab_simple")->GetTypeId(), "cab_simple");
}

} // namespace
} // namespace guitarfx
