#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "effects/pitch/AutoArpEffect.h"
#include "tests/effects/PitchTestSignals.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

using testing::Sine;
using Settings = std::vector<std::pair<std::string, double>>;

constexpr double kRate = 48000.0;
// 300 bpm in "1/32 Triplet" steps: 0.2 s / 12 = 800 samples a step at 48 kHz.
constexpr int kFastStep = 800;

void Apply(AutoArpEffect& effect, const Settings& settings) {
    for (const auto& [key, value] : settings) {
        effect.SetParameter(key, value);
    }
}

// Runs n samples of input (silence when the signal is empty) in blocks; returns the left output.
std::vector<float> Play(AutoArpEffect& effect, const std::vector<float>& signal, int n, int blockSize = 100) {
    std::vector<float> in = signal.empty() ? std::vector<float>(static_cast<std::size_t>(n), 0.0f) : signal;
    std::vector<float> left(in.size());
    std::vector<float> right(in.size());
    for (int start = 0; start < n; start += blockSize) {
        const int count = std::min(blockSize, n - start);
        const ChannelPair input{in.data() + start, in.data() + start};
        ChannelPair output{left.data() + start, right.data() + start};
        effect.Process(&input, &output, count);
    }
    return left;
}

// The offsets the arpeggio plays, read in the middle of each of its next `steps` steps.
std::vector<int> PlayedOffsets(AutoArpEffect& effect, int steps) {
    effect.SetParameter("bpm", 300.0);
    effect.SetParameter("stepRate", 6.0);
    effect.Reset();
    std::vector<int> played;
    Play(effect, {}, kFastStep / 2);
    for (int i = 0; i < steps; ++i) {
        played.push_back(effect.CurrentSemitones());
        Play(effect, {}, kFastStep);
    }
    return played;
}

TEST(AutoArpEffectTest, StepLengthFollowsTempoStepRateAndSampleRate) {
    struct Case {
        double bpm;
        double stepRate;
        double sampleRate;
        double stepSamples;
    };
    const Case cases[] = {
        {120.0, 2.0, 48000.0, 6000.0},  // "1/16 Note": 0.5 s × 0.25 × 48000
        {120.0, 1.0, 48000.0, 12000.0}, // the default "1/8 Note"
        {60.0, 0.0, 44100.0, 44100.0},  // "1/4 Note" at 60 bpm is one second
        {300.0, 6.0, 48000.0, 800.0},   // "1/32 Triplet"
        {90.0, 4.0, 48000.0, 32000.0 / 3.0 * 1.0}, // "1/8 Triplet": 2/3 s / 2
        {10.0, 1.0, 48000.0, 48000.0},  // tempo limited to 30 bpm
        {std::numeric_limits<double>::quiet_NaN(), 0.0, 48000.0, 96000.0},
    };
    for (const auto& c : cases) {
        AutoArpEffect effect;
        effect.Prepare(c.sampleRate, 256);
        effect.SetParameter("bpm", c.bpm);
        effect.SetParameter("stepRate", c.stepRate);
        EXPECT_NEAR(effect.StepIncrement(), 1.0 / c.stepSamples, 1e-15) << c.bpm << " bpm, rate " << c.stepRate;
    }
}

TEST(AutoArpEffectTest, SettingsAreRoundedAndClampedAndUnknownStepKeysIgnored) {
    AutoArpEffect effect;
    const struct {
        const char* key;
        double value;
        double stored;
    } cases[] = {
        {"stepRate", 6.6, 6.0},     {"stepRate", 1.5, 2.0},       {"numSteps", 1.0, 2.0},
        {"pattern", 4.5, 5.0},      {"direction", -3.0, 0.0},     {"step3", 30.0, 24.0},
        {"step0", -2.5, -3.0},      {"step7", 5.4, 5.0},          {"gate", 0.0, 0.05},
        {"attack", 0.7, 0.5},       {"release", 0.25, 0.25},      {"pitchThreshold", 10.0, 50.0},
        {"pitchMode", 1.6, 2.0},    {"bpm", 400.0, 300.0},
        {"mix", std::numeric_limits<double>::quiet_NaN(), 0.0},
    };
    for (const auto& c : cases) {
        effect.SetParameter(c.key, c.value);
        EXPECT_NEAR(effect.GetParameter(c.key), c.stored, 1e-6) << c.key << " = " << c.value;
    }
    // Keys that only begin with "step" are not settings: nothing is stored and nothing is thrown.
    for (const char* key : {"steps", "step8", "stepX", "step", "step 3", "step03", "step-1", "step3x"}) {
        EXPECT_NO_THROW(effect.SetParameter(key, 9.0)) << key;
        EXPECT_EQ(effect.GetParameter(key), 0.0) << key;
    }
    EXPECT_EQ(effect.GetParameter("step3"), 24.0);
}

TEST(AutoArpEffectTest, PatternsAndDirectionsPlayTheirOffsetsInOrder) {
    struct Case {
        const char* name;
        Settings settings;
        std::vector<int> played;
    };
    const Case cases[] = {
        {"major up", {}, {0, 4, 7, 12, 0, 4}},
        {"minor down", {{"pattern", 1}, {"direction", 1}}, {12, 7, 3, 0, 12}},
        {"power chord up-down", {{"pattern", 2}, {"direction", 2}}, {0, 7, 12, 7, 0, 7, 12, 7}},
        {"octaves up-down", {{"pattern", 3}, {"direction", 2}}, {0, 12, 0, 12}},
        {"major up-down", {{"direction", 2}}, {0, 4, 7, 12, 7, 4, 0}},
        {"custom, three steps, up-down",
         {{"pattern", 4}, {"numSteps", 3}, {"step0", -5}, {"step1", 2}, {"step2", 9}, {"direction", 2}},
         {-5, 2, 9, 2, -5}},
        {"custom, eight steps, down",
         {{"pattern", 4}, {"numSteps", 8}, {"step4", 24}, {"step5", -24}, {"step6", 1}, {"step7", 2}, {"direction", 1}},
         {2, 1, -24, 24, 12, 7, 4, 0, 2}},
    };
    for (const auto& c : cases) {
        AutoArpEffect effect;
        effect.Prepare(kRate, 100);
        Apply(effect, c.settings);
        EXPECT_EQ(PlayedOffsets(effect, static_cast<int>(c.played.size())), c.played) << c.name;
    }
}

TEST(AutoArpEffectTest, CustomStepsOnlyMatterToTheCustomPattern) {
    AutoArpEffect effect;
    effect.Prepare(kRate, 100);
    effect.SetParameter("step1", 5.0);
    EXPECT_EQ(PlayedOffsets(effect, 4), (std::vector<int>{0, 4, 7, 12}));
    effect.SetParameter("pattern", 4.0);
    EXPECT_EQ(PlayedOffsets(effect, 4), (std::vector<int>{0, 5, 7, 12}));
}

TEST(AutoArpEffectTest, RandomPatternDrawsNewOffsetsInRandomOrderWhateverTheDirection) {
    AutoArpEffect effect;
    effect.Prepare(kRate, 100);
    effect.SeedRandom(11);
    Apply(effect, {{"direction", 2}, {"numSteps", 3}, {"pattern", 5}});
    const auto played = PlayedOffsets(effect, 300);
    const std::set<int> distinct(played.begin(), played.end());
    EXPECT_GT(distinct.size(), 15u);
    EXPECT_GE(*distinct.begin(), -12);
    EXPECT_LE(*distinct.rbegin(), 12);
}

// With mix 1 and a 0-semitone step the output is the input times the step envelope.
TEST(AutoArpEffectTest, StepEnvelopeRisesHoldsAndFallsWithinTheStep) {
    AutoArpEffect effect;
    effect.Prepare(kRate, 512);
    effect.SetParameter("mix", 1.0);
    const int step = 12000; // defaults: "1/8 Note" at 120 bpm
    const std::vector<float> ones(step, 1.0f);
    const auto out = Play(effect, ones, step, 512);
    const std::pair<int, float> levels[] = {
        {0, 0.0f},    {300, 0.5f},   {600, 1.0f},  {5000, 1.0f}, {9599, 1.0f},
        {10080, 0.5f}, {10560, 0.0f}, {11999, 0.0f},
    };
    for (const auto& [index, level] : levels) {
        EXPECT_NEAR(out[static_cast<std::size_t>(index)], level, 2e-3f) << "sample " << index;
    }
}

// A step that changed only at the next block boundary made the sound depend on the host.
TEST(AutoArpEffectTest, StepsFallOnTheirOwnSampleWhateverTheBlockSize) {
    const int length = 6 * kFastStep + 123;
    const auto guitar = Sine(220.0, kRate, length);
    std::vector<std::vector<float>> outputs;
    for (const int blockSize : {64, 1024, 1000, 1}) {
        AutoArpEffect effect;
        effect.Prepare(kRate, 1024);
        Apply(effect, {{"mix", 1.0}, {"bpm", 300.0}, {"stepRate", 6.0}, {"pattern", 0.0}});
        outputs.push_back(Play(effect, guitar, length, blockSize));
    }
    for (std::size_t k = 1; k < outputs.size(); ++k) {
        for (int i = 0; i < length; ++i) {
            ASSERT_NEAR(outputs[k][static_cast<std::size_t>(i)], outputs[0][static_cast<std::size_t>(i)], 1e-4f)
                << "block size case " << k << ", sample " << i;
        }
    }
}

TEST(AutoArpEffectTest, UnshiftedStepsAreUndelayedAndShiftedStepsCarryTheEngineLatency) {
    AutoArpEffect effect;
    EXPECT_EQ(effect.GetLatencySamples(), 0);
    effect.Prepare(44100.0, 512);
    EXPECT_EQ(effect.GetLatencySamples(), 0) << "the first step of the triad is unshifted";

    // First step 0 semitones: a click at sample 1000 comes out at sample 1000.
    effect.SetParameter("mix", 1.0);
    std::vector<float> click(4096, 0.0f);
    click[1000] = 1.0f;
    const auto out = Play(effect, click, 4096, 512);
    EXPECT_NEAR(out[1000], 1.0f, 1e-6f);
    EXPECT_EQ(effect.GetLatencySamples(), 0);

    Apply(effect, {{"pattern", 3}, {"direction", 1}}); // octaves, down: 12 first
    effect.Reset();
    EXPECT_EQ(effect.GetLatencySamples(), 4410);
}

// While the arpeggio passes audio through unshifted the engine hears nothing; when shifting
// resumes, what it held from before must not play again.
TEST(AutoArpEffectTest, ShiftingResumesFromACleanEngine) {
    const int step = 12000; // "1/8 Note" at 120 bpm
    const auto tone = Sine(220.0, kRate, 4 * step);
    struct Case {
        const char* name;
        Settings settings;
        std::vector<float> input;
        // Runs what comes after the tone and before the resume; returns the latency seen meanwhile.
        int (*betweenTones)(AutoArpEffect&);
    };
    const Case cases[] = {
        {"an unshifted step between shifted ones",
         {{"pattern", 4}, {"numSteps", 2}, {"step0", 12}, {"step1", 0}},
         std::vector<float>(tone.begin(), tone.begin() + step),
         [](AutoArpEffect& effect) {
             Play(effect, {}, step); // the whole 0-semitone step, silent
             return effect.GetLatencySamples();
         }},
        {"the pitch trigger going back to Always",
         {{"pattern", 4}, {"numSteps", 2}, {"step0", 12}, {"step1", 12}, {"pitchMode", 2}, {"pitchThreshold", 330}},
         // Low enough to start the arpeggio, then high enough for five windows to stop it.
         [&] {
             auto input = Sine(110.0, kRate, 3 * AutoArpEffect::kAnalysisSize);
             const auto high = Sine(1200.0, kRate, 6 * AutoArpEffect::kAnalysisSize);
             input.insert(input.end(), high.begin(), high.end());
             return input;
         }(),
         [](AutoArpEffect& effect) {
             EXPECT_FALSE(effect.IsArpeggioActive());
             const int latency = effect.GetLatencySamples();
             Play(effect, {}, step);
             effect.SetParameter("pitchMode", 0);
             return latency;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AutoArpEffect effect;
        effect.Prepare(kRate, 512);
        effect.SeedRandom(3);
        Apply(effect, c.settings);
        effect.SetParameter("mix", 1.0);
        effect.Reset();
        const auto heard = Play(effect, c.input, static_cast<int>(c.input.size()));
        EXPECT_GT(testing::Rms(heard, 0, heard.size()), 0.05) << "the tone was heard";
        EXPECT_EQ(c.betweenTones(effect), 0) << "no latency while unshifted";

        const auto resumed = Play(effect, {}, step);
        EXPECT_TRUE(effect.IsArpeggioActive());
        EXPECT_GT(effect.GetLatencySamples(), 0);
        float peak = 0.0f;
        for (float v : resumed) {
            peak = std::max(peak, std::fabs(v));
        }
        EXPECT_LT(peak, 1e-4f) << "old audio came back";
    }
}

TEST(AutoArpEffectTest, PitchTriggerNeedsTwoWindowsToStartAndFiveToStop) {
    AutoArpEffect effect;
    effect.Prepare(kRate, 512);
    Apply(effect, {{"pitchMode", 2}, {"pitchThreshold", 330}});
    effect.Reset();
    EXPECT_FALSE(effect.IsArpeggioActive());

    const int window = AutoArpEffect::kAnalysisSize;
    const auto low = Sine(100.0, kRate, 20 * window);
    const auto high = Sine(1200.0, kRate, 20 * window);
    const auto runWindow = [&](const std::vector<float>& signal, int index) {
        const std::vector<float> part(signal.begin() + index * window, signal.begin() + (index + 1) * window);
        return Play(effect, part, window, 512);
    };

    // 100 Hz is below the threshold: the first window counts, the second starts the arpeggio.
    const auto passed = runWindow(low, 0);
    EXPECT_FALSE(effect.IsArpeggioActive());
    EXPECT_EQ(passed, std::vector<float>(low.begin(), low.begin() + window)) << "inactive means a plain copy";
    runWindow(low, 1);
    EXPECT_TRUE(effect.IsArpeggioActive());

    // 1200 Hz is above it: four windows against keep it running, the fifth stops it.
    for (int i = 0; i < 4; ++i) {
        runWindow(high, i);
        EXPECT_TRUE(effect.IsArpeggioActive()) << "window " << i + 1;
    }
    runWindow(high, 4);
    EXPECT_FALSE(effect.IsArpeggioActive());

    // Back to "Always": running again at once.
    effect.SetParameter("pitchMode", 0);
    runWindow(high, 5);
    EXPECT_TRUE(effect.IsArpeggioActive());
}

TEST(AutoArpEffectTest, PitchTriggerWorksAtHighSampleRates) {
    AutoArpEffect effect;
    effect.Prepare(96000.0, 512);
    Apply(effect, {{"pitchMode", 1}, {"pitchThreshold", 330}});
    effect.Reset();
    Play(effect, Sine(1000.0, 96000.0, 2 * AutoArpEffect::kAnalysisSize), 2 * AutoArpEffect::kAnalysisSize, 512);
    EXPECT_TRUE(effect.IsArpeggioActive());
}

// The estimate takes the first lag whose normalised difference falls below 0.15, on the way down
// into the period's dip: for a pure tone that lands at, or up to about 12 % above, the true pitch.
TEST(AutoArpEffectTest, EstimatePitchFindsThePeriodOrNothing) {
    struct Case {
        double rate;
        double frequency;
        float amplitude;
        bool found;
    };
    const Case cases[] = {
        {48000.0, 100.0, 0.5f, true},  {48000.0, 440.0, 0.5f, true}, {44100.0, 1000.0, 0.5f, true},
        {96000.0, 440.0, 0.5f, true},  {192000.0, 330.0, 0.5f, true},
        {48000.0, 440.0, 0.002f, false}, // below the level floor
        {2000.0, 100.0, 0.5f, false},    // too slow a rate for the shortest lag
    };
    for (const auto& c : cases) {
        const auto signal = Sine(c.frequency, c.rate, AutoArpEffect::kAnalysisSize, c.amplitude);
        const double found = AutoArpEffect::EstimatePitch(signal.data(), c.rate);
        if (c.found) {
            EXPECT_GE(found, c.frequency) << c.frequency << " Hz at " << c.rate;
            EXPECT_LE(found, 1.12 * c.frequency) << c.frequency << " Hz at " << c.rate;
        } else {
            EXPECT_EQ(found, 0.0) << c.frequency << " Hz at " << c.rate;
        }
    }
}

TEST(AutoArpEffectTest, OddCallsAreHarmless) {
    AutoArpEffect effect;
    std::vector<float> in(1024, 0.25f);
    std::vector<float> out(1024, 7.0f);
    const ChannelPair input{in.data(), nullptr};
    ChannelPair output{out.data(), nullptr};
    effect.Process(&input, &output, 256); // not prepared: passed through
    EXPECT_EQ(out[255], 0.25f);
    out.assign(out.size(), 7.0f);
    effect.Prepare(0.0, 256);
    effect.Prepare(48000.0, 0);
    effect.Process(&input, &output, 256);
    EXPECT_EQ(out[255], 0.25f);

    effect.Prepare(kRate, 256);
    effect.Process(nullptr, &output, 256);
    effect.Process(&input, nullptr, 256);
    effect.Process(&input, &output, 1024); // cut to the prepared block
    EXPECT_NE(out[255], 7.0f);
    EXPECT_EQ(out[256], 7.0f);
}

TEST(AutoArpEffectTest, ProcessAllocatesNothingWhileSequencesChange) {
    AutoArpEffect effect;
    effect.Prepare(kRate, 256);
    Apply(effect, {{"pitchMode", 1}, {"pitchThreshold", 50}, {"bpm", 300}, {"stepRate", 6}});
    const auto signal = Sine(440.0, kRate, 256);
    std::vector<float> left(256);
    std::vector<float> right(256);
    const ChannelPair input{const_cast<float*>(signal.data()), const_cast<float*>(signal.data())};
    ChannelPair output{left.data(), right.data()};
    for (int block = 0; block < 400; ++block) {
        effect.SetParameter("pattern", block % 6);
        effect.SetParameter("direction", block % 3);
        testing::AllocationScope scope;
        effect.Process(&input, &output, 256);
        ASSERT_EQ(scope.Count(), 0u) << "block " << block;
    }
}

// The message thread rebuilds the sequence while the audio thread plays it and sets the tempo.
// Under ThreadSanitizer this shows the hand-over is clean; in any build the last settings win.
TEST(AutoArpEffectTest, PatternAndStepChangesFromAnotherThreadWhileProcessing) {
    AutoArpEffect effect;
    effect.Prepare(kRate, 100); // blocks of 64 here, of 100 when the offsets are read
    effect.SetParameter("stepRate", 6.0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        const char* keys[] = {"pattern", "direction", "numSteps", "step0", "step1", "step2", "step3", "step4",
                              "step5",   "step6",     "step7",    "mix",   "gate",  "attack", "release", "pitchMode",
                              "pitchThreshold", "stepRate"};
        for (int i = 0; i < 4000; ++i) {
            const char* key = keys[i % std::size(keys)];
            effect.SetParameter(key, (i % 13) - 4.0);
        }
        Apply(effect, {{"pitchMode", 0}, {"pattern", 2}, {"direction", 2}, {"mix", 1}});
        done.store(true);
    });
    const auto signal = Sine(220.0, kRate, 64);
    std::vector<float> left(64);
    std::vector<float> right(64);
    const ChannelPair input{const_cast<float*>(signal.data()), const_cast<float*>(signal.data())};
    ChannelPair output{left.data(), right.data()};
    bool finite = true;
    int blocks = 0;
    while (!done.load() || blocks < 20) {
        effect.SetParameter("bpm", 300.0 - blocks % 50);
        effect.Process(&input, &output, 64);
        for (int i = 0; i < 64; ++i) {
            finite = finite && std::isfinite(left[i]) && std::fabs(left[i]) < 10.0f;
        }
        ++blocks;
    }
    writer.join();
    EXPECT_TRUE(finite);
    EXPECT_EQ(PlayedOffsets(effect, 4), (std::vector<int>{0, 7, 12, 7}));
}

} // namespace
} // namespace guitarfx
