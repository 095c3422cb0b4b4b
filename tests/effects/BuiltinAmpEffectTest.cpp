/*
 * Drives the amp effect through its string-keyed parameters and checks it from two sides: the
 * filter coefficients it designs, read as magnitudes per section, and the audio it renders through
 * RunBlocks. Each test builds its own Amp, since filter states and the voice glide carry over from
 * one run to the next. Tests of frequency response or sound call Prepare first, because an
 * unprepared amp holds identity sections and passes its input through. The last test goes through
 * the process-wide registry and ties the published parameter table to the values a new amp starts
 * with.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "effects/amp/BuiltinAmpEffect.h"
#include "effects/dsp/FilterDesign.h"
#include "engine/EffectRegistry.h"
#include "tests/effects/StereoSignal.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

using testing::RunBlocks;
using testing::StereoSignal;
using Amp = BuiltinAmpEffect;

// Fed to the setters to pin what an unordered value does: in the tables below NaN ends at the
// lower bound, such as 1 for "stageCount" and -1 for "bias", and not at the default.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double Db(double gain) { return 20.0 * std::log10(gain); }

// Evaluates the designed coefficients at one frequency and renders no audio. The rate has to be
// the one given to Prepare, because the same coefficients describe another curve at another rate;
// the default fits the tests here that prepare at 48 kHz.
double SectionDb(const Amp& amp, int section, double frequency, double rate = 48000.0) {
    return Db(amp.GetSections()[section].MagnitudeAt(frequency, rate));
}

// The comparison with 0.0f is exact, so not even a tiny residue may remain with drive, sag and
// gains at their ends. "bias" is left out of the settings on purpose: a non-zero bias does produce
// output from silence, as the next test shows.
TEST(BuiltinAmpEffectTest, SilenceInGivesExactSilenceOut) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, double>> settings;
    };
    const Case cases[] = {
        {"defaults", {}},
        {"everything up",
         {{"gain", 1.0}, {"voice", 1.0}, {"stageCount", 4.0}, {"stageGain", 24.0}, {"sag", 1.0},
          {"powerDrive", 1.0}, {"bright", 1.0}, {"preEmphasis", 1.0}, {"output", 24.0}}},
        {"one stage, everything down",
         {{"gain", 0.0}, {"stageCount", 1.0}, {"stageGain", -24.0}, {"bass", 0.0}, {"treble", 0.0}}},
    };
    for (const auto& c : cases) {
        Amp amp;
        amp.Prepare(48000.0, 256);
        for (const auto& [key, value] : c.settings) {
            amp.SetParameter(key, value);
        }
        const auto output = RunBlocks(amp, StereoSignal(4096));
        EXPECT_EQ(testing::PeakOf(output.left), 0.0f) << c.name;
        EXPECT_EQ(testing::PeakOf(output.right), 0.0f) << c.name;
    }
}

// Silence goes in, so whatever comes out stems from the bias alone. The start must show the
// offset, which proves the setting acts. The second check begins at sample 24000, half a second
// in, which is many times the roughly 6 ms of 1 / (2 pi 25 Hz), so the step has died away by then.
TEST(BuiltinAmpEffectTest, BiasOffsetIsRemovedByTheOutputHighPass) {
    Amp amp;
    amp.Prepare(48000.0, 256);
    amp.SetParameter("bias", 0.8);
    const auto output = RunBlocks(amp, StereoSignal(48000));
    EXPECT_GT(testing::PeakOf(output.left), 0.01f) << "the offset passes the power stage";
    EXPECT_LT(testing::PeakOf(output.left, 24000), 1e-4f) << "and decays behind the 25 Hz high-pass";
}

// Halves round away from zero: 2.5 gives 3, where rounding to even would give 2. 0.2 rounds to 0
// and is then lifted to 1. The limits have to apply before any conversion to an integer, since
// 1e30 and infinity fit in no int and such a conversion is undefined in C++.
TEST(BuiltinAmpEffectTest, StageCountIsRoundedAndLimitedWithoutOverflow) {
    struct Case {
        double value;
        double stored;
    };
    const Case cases[] = {{2.5, 3}, {0.2, 1}, {0.4, 1}, {9, 4}, {3.49, 3}, {1.5, 2}, {kNaN, 1},
                          {1e30, 4}, {-1e30, 1}, {std::numeric_limits<double>::infinity(), 4}};
    for (const auto& c : cases) {
        Amp amp;
        amp.SetParameter("stageCount", c.value);
        EXPECT_EQ(amp.GetParameter("stageCount"), c.stored) << c.value;
    }
}

TEST(BuiltinAmpEffectTest, SettingsAreClamped) {
    struct Case {
        const char* key;
        double value;
        // May differ from the key written, which shows that several keys share one value: 6.0
        // written to "stage3Gain" is read back from "stage1Gain". For a key that is not known, it
        // names a setting that must have kept its default.
        const char* readKey;
        double stored;
    };
    const Case cases[] = {
        {"output", -40.0, "output", -24.0},
        {"output", 30.0, "output", 24.0},
        {"stage5Gain", -30.0, "stageGain", -24.0},
        {"stage3Gain", 6.0, "stage1Gain", 6.0},
        {"stage6Gain", 6.0, "stage4Gain", 6.0},
        {"bias", -3.0, "bias", -1.0},
        {"bias", kNaN, "bias", -1.0},
        {"bright", 0.49, "bright", 0.0},
        {"bright", 0.5, "bright", 1.0},
        {"bright", kNaN, "bright", 0.0},
        {"voice", 2.0, "voice", 1.0},
        {"gain", -1.0, "gain", 0.0},
        {"contour", 0.75, "contour", 0.75},
        {"damping", kNaN, "damping", 0.0},
        {"Gain", 0.9, "gain", 0.45}, // keys are case-sensitive
        {"stage7Gain", 6.0, "stageGain", 0.0},
    };
    for (const auto& c : cases) {
        Amp amp;
        amp.SetParameter(c.key, c.value);
        // The tolerance leaves room for a value held as float: 0.45 as a float is about 1.2e-8
        // away from the double.
        EXPECT_NEAR(amp.GetParameter(c.readKey), c.stored, 1e-7) << c.key << " " << c.value;
    }
    Amp amp;
    EXPECT_EQ(amp.GetParameter("stage7Gain"), 0.0);
    EXPECT_EQ(amp.GetTypeId(), "amp_builtin");
    EXPECT_EQ(amp.GetCategory(), "amp");
}

// Neutral is the middle position for the four cut-and-boost controls but 0 for "contour", which
// only cuts and has a default of 0.2. A new amp is therefore not flat until contour is turned
// down.
TEST(BuiltinAmpEffectTest, NeutralToneStackIsFlat) {
    Amp amp;
    amp.Prepare(48000.0, 256);
    for (const char* key : {"bass", "middle", "treble", "presence"}) {
        amp.SetParameter(key, 0.5);
    }
    amp.SetParameter("contour", 0.0);
    // Walks the section indices as a range, so the tone sections must stay next to each other in
    // the enumeration, with BassShelf first and PresencePeak last. A section placed between them
    // is tested for flatness too.
    for (int section = Amp::BassShelf; section <= Amp::PresencePeak; ++section) {
        // Steps by a constant ratio, which spreads the 75 points evenly over the octaves, and
        // stops below 24 kHz, half the sample rate.
        for (double f = 20.0; f < 24000.0; f *= 1.1) {
            EXPECT_NEAR(SectionDb(amp, section, f), 0.0, 0.01) << section << " at " << f;
        }
    }
}

// Peaks are measured at their centre, where the gain is met exactly, so their tolerances are
// tight. Shelves reach their full gain only far from the corner, hence readings at 10 Hz or 20 kHz
// with more room. The defaults follow from the full-scale rows further down: contour 0.2 of -12 dB
// is -2.4, depth 0.4 of 6 dB is 2.4, damping 0.5 of -6 dB is -3. The corner value -3.01 dB is a
// gain of 1 / sqrt(2).
TEST(BuiltinAmpEffectTest, SectionsHaveTheirVoicing) {
    Amp amp;
    amp.Prepare(48000.0, 256);
    struct Case {
        const char* name;
        int section;
        double frequency;
        double expectedDb;
        double toleranceDb;
    };
    const Case defaults[] = {
        {"input high-pass corner", Amp::InputHighPass, 90.0, -3.01, 0.02},
        {"output high-pass corner", Amp::OutputHighPass, 25.0, -3.01, 0.02},
        {"bright shelf off", Amp::BrightShelf, 10000.0, 0.0, 1e-6},
        {"default contour", Amp::ContourPeak, 600.0, -2.4, 0.01},
        {"depth shelf", Amp::DepthShelf, 10.0, 2.4, 0.05},
        {"resonance peak", Amp::ResonancePeak, 120.0, 2.4, 0.01},
        {"damping shelf", Amp::DampingShelf, 20000.0, -3.0, 0.1},
        {"middle flat", Amp::MiddlePeak, 750.0, 0.0, 1e-9},
    };
    for (const auto& c : defaults) {
        EXPECT_NEAR(SectionDb(amp, c.section, c.frequency), c.expectedDb, c.toleranceDb) << c.name;
    }

    struct Change {
        const char* key;
        double value;
        int section;
        double frequency;
        double expectedDb;
        double toleranceDb;
    };
    const Change changes[] = {
        {"bass", 1.0, Amp::BassShelf, 10.0, 9.0, 0.15},
        {"middle", 0.0, Amp::MiddlePeak, 750.0, -9.0, 0.01},
        {"treble", 1.0, Amp::TrebleShelf, 22000.0, 9.0, 0.3},
        {"presence", 1.0, Amp::PresencePeak, 4000.0, 6.0, 0.01},
        {"contour", 1.0, Amp::ContourPeak, 600.0, -12.0, 0.01},
        {"bright", 1.0, Amp::BrightShelf, 20000.0, 3.0, 0.15},
        {"preEmphasis", 1.0, Amp::BrightShelf, 20000.0, 6.0, 0.3},
        {"depth", 1.0, Amp::DepthShelf, 10.0, 6.0, 0.1},
        {"resonance", 0.0, Amp::ResonancePeak, 120.0, 0.0, 1e-9},
        {"damping", 1.0, Amp::DampingShelf, 20000.0, -6.0, 0.2},
    };
    // A new amp for each row keeps the changes apart; "bright" and "preEmphasis" act on the same
    // section and would otherwise add up.
    for (const auto& c : changes) {
        Amp changed;
        changed.Prepare(48000.0, 256);
        changed.SetParameter(c.key, c.value);
        EXPECT_NEAR(SectionDb(changed, c.section, c.frequency), c.expectedDb, c.toleranceDb) << c.key;
    }

    // Both controls feed one shelf and their gains add in dB: 3 for "bright" plus 0.5 * 6 for
    // "preEmphasis" makes 6.
    Amp bright;
    bright.Prepare(48000.0, 256);
    bright.SetParameter("bright", 1.0);
    bright.SetParameter("preEmphasis", 0.5);
    // Comparing coefficients also pins the 2500 Hz corner and the 0.8 slope, which a single
    // reading near the top of the band would hardly notice.
    const auto expected = filters::HighShelf(48000.0, 2500.0, filters::ShelfSlopeToQ(6.0, 0.8), 6.0);
    EXPECT_NEAR(bright.GetSections()[Amp::BrightShelf].b0, expected.b0, 1e-12);
    EXPECT_NEAR(bright.GetSections()[Amp::BrightShelf].a1, expected.a1, 1e-12);
}

TEST(BuiltinAmpEffectTest, EverySectionIsTheIdentityBeforePrepare) {
    Amp amp;
    for (const auto& section : amp.GetSections()) {
        EXPECT_EQ(section.b0, 1.0);
        EXPECT_EQ(section.b1, 0.0);
        EXPECT_EQ(section.b2, 0.0);
        EXPECT_EQ(section.a1, 0.0);
        EXPECT_EQ(section.a2, 0.0);
    }
    // A refused rate leaves the amp unprepared: it passes its input through.
    amp.Prepare(0.0, 256);
    EXPECT_FALSE(amp.IsPrepared());
    const auto input = StereoSignal::Sine(256, 220.0, 48000.0, 0.5);
    // The match is exact although "gain" and "contour" have defaults that shape the sound, so an
    // unprepared amp has to skip its gain stages as well as its filters.
    const auto output = RunBlocks(amp, input);
    EXPECT_EQ(output.left, input.left);
}

// The one-pole coefficient is exp(-1 / (0.03 * 44100)) = exp(-1 / 1323), which is 0.000756 below
// 1. Starting from 0 with a target of 1, one sample therefore moves the voice to 0.000756, and
// 1323 samples bring it to 1 - 1/e, about 0.632. The second run continues from the state the first
// one left. Reset jumps to the target and not back to 0.
TEST(BuiltinAmpEffectTest, VoiceGlidesWithAThirtyMillisecondTimeConstant) {
    Amp amp;
    amp.Prepare(44100.0, 256);
    EXPECT_NEAR(1.0 - amp.GetVoiceSmoothing(), 0.000756, 1e-6);
    amp.SetParameter("voice", 1.0);
    RunBlocks(amp, StereoSignal(1));
    EXPECT_NEAR(amp.GetSmoothedVoice(), 0.000756, 1e-6);
    RunBlocks(amp, StereoSignal(1323 - 1)); // 30 ms in all
    EXPECT_NEAR(amp.GetSmoothedVoice(), 1.0 - std::exp(-1.0), 1e-3);
    amp.Reset();
    EXPECT_EQ(amp.GetSmoothedVoice(), 1.0f) << "no glide after a reset";
}

TEST(BuiltinAmpEffectTest, StageCountAndVoiceShapeTheSound) {
    const auto input = StereoSignal::Sine(2048, 196.0, 48000.0, 0.3);
    std::vector<std::vector<float>> outputs;
    for (const double stages : {1.0, 2.0, 3.0, 4.0}) {
        for (const double voice : {0.0, 1.0}) {
            Amp amp;
            amp.Prepare(48000.0, 256);
            amp.SetParameter("stageCount", stages);
            amp.SetParameter("voice", voice);
            // Ends the voice glide at once. Without it the rows with voice 1 would spend the 2048
            // samples, about 43 ms, mostly on the way there.
            amp.Reset();
            const auto output = RunBlocks(amp, input);
            EXPECT_EQ(output.left, output.right);
            // Compares with every earlier rendering, so all eight combinations have to differ
            // pairwise, not just from their neighbour.
            for (const auto& earlier : outputs) {
                EXPECT_NE(earlier, output.left) << stages << " stages, voice " << voice;
            }
            outputs.push_back(output.left);
        }
    }
}

TEST(BuiltinAmpEffectTest, PowerStageSettingsMoveTheLevelTheRightWay) {
    const auto input = StereoSignal::Sine(9600, 110.0, 48000.0, 0.5);
    // Sets "gain" first and the tested key second, so the row that tests "gain" itself replaces
    // the 0.2. The level is taken from sample 4800 on, which leaves out the first 100 ms of
    // settling.
    auto levelWith = [&](const char* key, double value) {
        Amp amp;
        amp.Prepare(48000.0, 256);
        amp.SetParameter("gain", 0.2);
        amp.SetParameter(key, value);
        return testing::RmsOf(RunBlocks(amp, input).left, 4800);
    };
    struct Case {
        const char* key;
        double value;
        bool louder;
    };
    const Case cases[] = {
        {"sag", 1.0, false},        {"powerDrive", 1.0, true}, {"output", 6.0, true},
        {"output", -6.0, false},    {"stageGain", 12.0, true}, {"gain", 1.0, true},
    };
    const double reference = levelWith("sag", 0.0);
    for (const auto& c : cases) {
        const double level = levelWith(c.key, c.value);
        // The two checks together demand a move of more than 2% in the stated direction. A level
        // that stays within 2% of the reference fails the first check if it should be louder and
        // the second if it should be quieter.
        EXPECT_EQ(level > reference * 1.02, c.louder) << c.key << " " << c.value << ": " << level << " vs " << reference;
        EXPECT_EQ(level < reference * 0.98, !c.louder) << c.key << " " << c.value;
    }
    // 6 dB is a factor of 10^(6/20) = 10^0.3, about 1.995. Hitting it this closely means "output"
    // scales the finished signal and does not drive a nonlinear stage harder.
    EXPECT_NEAR(levelWith("output", 6.0) / reference, std::pow(10.0, 0.3), 1e-3);
}

// One amp hears first and last; the other also gets a middle block whose right output is null. Its
// right channel must then continue bit for bit as if that block had never come, while the left
// one, which did process it, must differ.
TEST(BuiltinAmpEffectTest, AMissingRightOutputLeavesTheRightStatesAlone) {
    const auto first = StereoSignal::Sine(256, 300.0, 48000.0, 0.4);
    const auto middle = StereoSignal::Sine(256, 700.0, 48000.0, 0.6);
    const auto last = StereoSignal::Sine(256, 500.0, 48000.0, 0.5);

    Amp direct;
    direct.Prepare(48000.0, 256);
    RunBlocks(direct, first);
    const auto expected = RunBlocks(direct, last);

    Amp skipping;
    skipping.Prepare(48000.0, 256);
    RunBlocks(skipping, first);
    auto middleInput = middle;
    std::vector<float> left(256);
    const ChannelPair in = middleInput.PairAt(0);
    ChannelPair leftOnly{left.data(), nullptr};
    skipping.Process(&in, &leftOnly, 256);
    const auto output = RunBlocks(skipping, last);
    EXPECT_EQ(output.right, expected.right);
    EXPECT_NE(output.left, expected.left);
}

// Signals and buffers are built before the counting scope opens, since their vectors allocate. Two
// calls cover the first block after the parameter changes as well as a following one.
TEST(BuiltinAmpEffectTest, ProcessDoesNotAllocate) {
    Amp amp;
    amp.Prepare(48000.0, 128);
    amp.SetParameter("treble", 0.8);
    amp.SetParameter("sag", 0.5);
    StereoSignal input = StereoSignal::Sine(128, 440.0, 48000.0, 0.5);
    StereoSignal output(128);
    const ChannelPair in = input.PairAt(0);
    ChannelPair out = output.PairAt(0);
    testing::AllocationScope scope;
    amp.Process(&in, &out, 128);
    amp.Process(&in, &out, 128);
    EXPECT_EQ(scope.Count(), 0u);
}

// The rows must match the definition in order as well as in content, as they are compared by
// index. The size is asserted first, because a shorter list would be read past its end. Of all
// rows only "stageCount" has a step, in line with its rounding to whole stages.
TEST(BuiltinAmpEffectTest, Definition) {
    RegisterBuiltinAmpEffect();
    const auto definition = EffectRegistry::Instance().GetDefinition("amp_builtin");
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition->type, "1460a632-6690-4fef-ac6d-6432e3b983f8");
    EXPECT_EQ(definition->name, "Heavy American");
    EXPECT_EQ(definition->category, "amp");
    EXPECT_EQ(definition->description, "Built-in amp with smooth Clean/Drive voice and modern tone controls");
    struct Row {
        const char* key;
        const char* name;
        double defaultValue, min, max;
        const char* unit;
        const char* group;
        bool advanced;
        double step;
    };
    const Row rows[] = {
        {"voice", "Voice", 0.0, 0.0, 1.0, "toggle", "Input", false, 0.0},
        {"gain", "Gain", 0.45, 0.0, 1.0, "amount", "Input", false, 0.0},
        {"bright", "Bright", 0.0, 0.0, 1.0, "toggle", "Input", false, 0.0},
        {"preEmphasis", "Pre Emphasis", 0.0, 0.0, 1.0, "amount", "Input", true, 0.0},
        {"stageCount", "Preamp Stages", 2.0, 1.0, 4.0, "amount", "Input", false, 1.0},
        {"stageGain", "Stage Gain", 0.0, -24.0, 24.0, "dB", "Input", false, 0.0},
        {"bass", "Bass", 0.5, 0.0, 1.0, "amount", "Tone", false, 0.0},
        {"middle", "Middle", 0.5, 0.0, 1.0, "amount", "Tone", false, 0.0},
        {"treble", "Treble", 0.5, 0.0, 1.0, "amount", "Tone", false, 0.0},
        {"contour", "Contour", 0.2, 0.0, 1.0, "amount", "Tone", false, 0.0},
        {"presence", "Presence", 0.5, 0.0, 1.0, "amount", "Tone", false, 0.0},
        {"output", "Output", 0.0, -24.0, 24.0, "dB", "Output", false, 0.0},
        {"powerDrive", "Power Drive", 0.0, 0.0, 1.0, "amount", "Power", true, 0.0},
        {"sag", "Sag", 0.0, 0.0, 1.0, "amount", "Power", true, 0.0},
        {"bias", "Bias", 0.0, -1.0, 1.0, "amount", "Power", true, 0.0},
        {"depth", "Depth", 0.4, 0.0, 1.0, "amount", "Speaker", true, 0.0},
        {"resonance", "Resonance", 0.4, 0.0, 1.0, "amount", "Speaker", true, 0.0},
        {"damping", "Damping", 0.5, 0.0, 1.0, "amount", "Speaker", true, 0.0},
    };
    ASSERT_EQ(definition->parameters.size(), std::size(rows));
    Amp amp;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto& p = definition->parameters[i];
        EXPECT_EQ(p.key, rows[i].key);
        EXPECT_EQ(p.name, rows[i].name);
        EXPECT_EQ(p.defaultValue, rows[i].defaultValue);
        EXPECT_EQ(p.min, rows[i].min);
        EXPECT_EQ(p.max, rows[i].max);
        EXPECT_EQ(p.unit, rows[i].unit);
        EXPECT_EQ(p.group, rows[i].group);
        EXPECT_EQ(p.advanced, rows[i].advanced) << p.key;
        EXPECT_EQ(p.step, rows[i].step);
        // Defaults exist twice, in the definition and in a newly built amp; this keeps the two
        // from drifting apart.
        EXPECT_NEAR(amp.GetParameter(p.key), p.defaultValue, 1e-7) << p.key << ": construction matches";
    }
    EXPECT_EQ(EffectRegistry::Instance().CreateProcessor("amp_builtin")->GetTypeId(), "amp_builtin");
}

} // namespace
} // namespace guitarfx
