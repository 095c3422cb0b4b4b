/*
 * Drives a MultiPresetMixer with generated tones and constant blocks and checks what it reports:
 * tuner results, signal levels and processing times. The tuner tests refill a block, run it
 * through ProcessInPlace and gather results in the tuner callback. They read those results
 * straight after the last block, with no waiting, so the callback must have run by then. The last
 * test takes one mixer from unprepared, to prepared, to one processed block, and checks the
 * figures at each stage.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "engine/MultiPresetMixer.h"
#include "tests/engine/MixerTestSupport.h"

namespace guitarfx {
namespace {

using testing::AddLeftPassThrough;
using testing::MakeNode;
using testing::SerialPreset;
using testing::StereoBlock;

using Signal = float (*)(double hz, double sr, int i);

// The phase comes from the absolute sample index i, so a caller that keeps counting across blocks
// gets an unbroken wave.
float Sine(double hz, double sr, int i) {
    return static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * hz * i / sr));
}

// A plucked string: six harmonics, the higher ones weaker and dying away faster.
float Pluck(double hz, double sr, int i) {
    const double t = i / sr;
    double value = 0.0;
    for (int h = 1; h <= 6; ++h) {
        // Harmonic h starts at 0.4 / h and decays at 0.8 + 0.6 * h per second: 1.4 for the
        // fundamental, 4.4 for the sixth. The 0.9 * h offset keeps the partials from all starting
        // at zero phase. The highest partial used here, 6 * 1318.5 = 7911 Hz, stays far below half
        // of either sample rate.
        value += 0.4 / h * std::exp(-t * (0.8 + 0.6 * h)) * std::sin(2.0 * std::numbers::pi * hz * h * t + 0.9 * h);
    }
    return static_cast<float>(value);
}

// Three rings' worth of the signal on the left input, through Process in blocks of 128: six
// analyses, all but the first of a window that holds only the signal.
std::vector<MultiPresetMixer::TunerResult> TuneThroughMixer(Signal signal, double hz, double sr) {
    MultiPresetMixer mixer;
    mixer.Prepare(sr, 128);
    AddLeftPassThrough(mixer);
    std::vector<MultiPresetMixer::TunerResult> results;
    results.reserve(16);
    mixer.SetTunerCallback([&results](const MultiPresetMixer::TunerResult& r) { results.push_back(r); });
    mixer.SetTunerEnabled(true);
    StereoBlock block(128, 0.0f, 0.0f);
    // 3 * 4096 / 128 is 96 blocks, or 12288 samples. Six analyses in that span means one per 2048
    // samples, so the first one sees only half a ring of signal.
    for (int b = 0; b < 3 * 4096 / 128; ++b) {
        for (int i = 0; i < 128; ++i) {
            // Both channels are refilled each round because processing leaves the mixer's output
            // in the block. The index b * 128 + i carries the phase over; restarting at i would
            // put a jump into the tone every 128 samples.
            block.left[i] = signal(hz, sr, b * 128 + i);
            block.right[i] = 0.0f;
        }
        testing::ProcessInPlace(mixer, block);
    }
    return results;
}

TEST(MultiPresetMixerTunerTest, SinesThroughTheMixerAreTunedWithinOneCent) {
    for (double sr : {44100.0, 48000.0}) {
        for (double hz : {55.0, 82.41, 110.0, 196.0, 246.94, 440.0, 659.26, 987.77, 1174.66}) {
            const auto results = TuneThroughMixer(Sine, hz, sr);
            // The count is asserted first because back() on an empty vector is undefined.
            ASSERT_EQ(results.size(), 6u);
            ASSERT_TRUE(results.back().detected) << sr << " " << hz;
            // The error is in cents, 1200 * log2(measured / true), so the tolerance scales with
            // pitch: one cent is about 0.03 Hz at 55 Hz and 0.25 Hz at 440 Hz. Reading an octave
            // off would give 1200.
            EXPECT_NEAR(1200.0 * std::log2(results.back().frequency / hz), 0.0, 1.0) << sr << " " << hz;
        }
    }
}

// From a bass's low E to the top of a 24-fret guitar: every analysis of a full window names the
// note in the right octave and lands within one cent.
TEST(MultiPresetMixerTunerTest, PluckedNotesReadInTheRightOctaveWithinOneCent) {
    struct Note {
        double hz;
        const char* name;
        int octave;
    };
    const Note notes[] = {{41.2, "E", 1}, {82.4, "E", 2}, {329.6, "E", 4}, {1318.5, "E", 6}};
    for (double sr : {44100.0, 48000.0}) {
        for (const Note& note : notes) {
            SCOPED_TRACE(std::to_string(sr) + " Hz, note at " + std::to_string(note.hz));
            const auto results = TuneThroughMixer(Pluck, note.hz, sr);
            ASSERT_EQ(results.size(), 6u);
            // Analysis 0 is skipped: its 2048 samples hold fewer than two periods of the 41.2 Hz
            // note at 48000 Hz (about 1165 samples each).
            for (std::size_t k = 1; k < results.size(); ++k) {
                const auto& result = results[k];
                ASSERT_TRUE(result.detected) << "analysis " << k;
                EXPECT_EQ(result.noteName, note.name) << "analysis " << k;
                EXPECT_EQ(result.octave, note.octave) << "analysis " << k;
                EXPECT_NEAR(1200.0 * std::log2(result.frequency / note.hz), 0.0, 1.0) << "analysis " << k;
            }
        }
    }
}

TEST(MultiPresetMixerTunerTest, TunerFollowsInputSelectionAndMutesOutsideLiveMode) {
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 256);
    AddLeftPassThrough(mixer);
    MultiPresetMixer::TunerResult last;
    int analyses = 0;
    mixer.SetTunerCallback([&](const MultiPresetMixer::TunerResult& r) {
        last = r;
        ++analyses;
    });
    mixer.SetTunerEnabled(true);
    // With the tuner on and live mode off the output must be exactly zero, while the analysis goes
    // on.
    mixer.tunerLiveMode = false;
    mixer.monoMode = true;
    mixer.inputChannel = 1; // the right input, a tone; the left is silent
    StereoBlock block(256, 0.0f, 0.0f);
    for (int b = 0; b < 16; ++b) {
        for (int i = 0; i < 256; ++i) {
            block.left[i] = 0.0f;
            block.right[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * (b * 256 + i) / 48000.0));
        }
        testing::ProcessInPlace(mixer, block);
        for (int i = 0; i < 256; ++i) {
            ASSERT_EQ(block.left[i], 0.0f);
            ASSERT_EQ(block.right[i], 0.0f);
        }
    }
    // 16 * 256 = 4096 samples, at one analysis per 2048, gives two. The second one has a full
    // window, and its result is what last holds.
    EXPECT_EQ(analyses, 2);
    EXPECT_EQ(last.noteName, "A");
    EXPECT_EQ(last.octave, 4);
    EXPECT_GT(mixer.GetInputLevels().peak, 0.4) << "the meters keep running while muted";

    // Live mode: the tone passes (the right input, selected onto both sides, panned hard left).
    mixer.tunerLiveMode = true;
    // The muted run left silence in the block, so the tone has to be written again. 256 samples
    // hold about 2.3 cycles of 440 Hz, enough to reach the 0.5 peak.
    for (int i = 0; i < 256; ++i) {
        block.right[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 48000.0));
    }
    testing::ProcessInPlace(mixer, block);
    EXPECT_GT(mixer.GetOutputLevels().peak, 0.4);

    // A reference above the upper limit is clamped to 480 rather than refused.
    mixer.SetTunerReferenceFrequency(500.0);
    EXPECT_EQ(mixer.GetTunerReferenceFrequency(), 480.0);
}

TEST(MultiPresetMixerDiagnosticsTest, SnapshotListsPreSlotsPostAndSharedIdsAddUp) {
    testing::RegisterAffine(testing::kAffineKey);
    MultiPresetMixer mixer;
    // Nothing has been prepared yet, so the load must come out as 0 without a real block duration
    // to divide by.
    const auto before = mixer.GetPerformanceStats();
    EXPECT_EQ(before.totalProcessingTimeUs, 0.0);
    EXPECT_EQ(before.realTimeUs, 0.0);
    EXPECT_EQ(before.dspLoadPercent, 0.0);
    const auto levelsBefore = mixer.GetSignalLevels();
    EXPECT_EQ(levelsBefore.output.peak, 0.0);
    EXPECT_EQ(levelsBefore.input.rms, 0.0);

    mixer.Prepare(48000.0, 128);
    // Both presets use the node id "amp" on purpose, so the timing checks below can tell the
    // summed entry from the per-preset ones.
    mixer.AddActivePreset(SerialPreset({MakeNode("amp", testing::kAffineKey, {{"scale", 1.0}})}), "lead", "Lead");
    mixer.AddActivePreset(SerialPreset({MakeNode("amp", testing::kAffineKey, {{"scale", 0.5}})}), "clean", "Clean");

    const auto fresh = mixer.GetPerformanceStats();
    EXPECT_EQ(fresh.totalProcessingTimeUs, 0.0) << "no block yet";
    EXPECT_EQ(fresh.dspLoadPercent, 0.0);

    StereoBlock block(128, 0.25f, 0.25f);
    testing::ProcessInPlace(mixer, block);

    const SignalLevelSnapshot levels = mixer.GetSignalLevels();
    ASSERT_FALSE(levels.nodes.empty());
    std::vector<std::string> scopes;
    for (const NodeLevelEntry& node : levels.nodes) {
        // Only a change of scope adds an entry, so neighbouring nodes of one scope collapse into
        // one. A scope that came back later would be added a second time, which makes the
        // comparison check grouping as well as order.
        if (scopes.empty() || scopes.back() != node.scope + ":" + node.presetId) {
            scopes.push_back(node.scope + ":" + node.presetId);
        }
        EXPECT_EQ(node.presetId.empty(), node.scope != "preset");
    }
    // The "pre:" scope is expected only if the pre chain reports node levels at all.
    const std::vector<std::string> expectedScopes = mixer.GetPreChain().GetNodeLevels().empty()
                                                        ? std::vector<std::string>{"preset:lead", "preset:clean", "post:"}
                                                        : std::vector<std::string>{"pre:", "preset:lead", "preset:clean", "post:"};
    EXPECT_EQ(scopes, expectedScopes);
    EXPECT_NEAR(levels.rawInput.peak, 0.25, 1e-6);

    const PerformanceStats figures = mixer.GetPerformanceStats();
    ASSERT_EQ(figures.nodeProcessingTimesUs.count("amp"), 1u);
    ASSERT_EQ(figures.scopedNodeProcessingTimesUs.count("lead::amp"), 1u);
    ASSERT_EQ(figures.scopedNodeProcessingTimesUs.count("clean::amp"), 1u);
    // The plain id holds the sum over the presets that share it, while "preset::node" keeps each
    // share apart.
    EXPECT_DOUBLE_EQ(figures.nodeProcessingTimesUs.at("amp"),
                     figures.scopedNodeProcessingTimesUs.at("lead::amp") +
                         figures.scopedNodeProcessingTimesUs.at("clean::amp"));
    // The real time is the block's duration: 128 / 48000 s is about 2666.7 microseconds. A total
    // of 26.67 microseconds would therefore be a load of 1 percent.
    EXPECT_NEAR(figures.realTimeUs, 128.0 / 48000.0 * 1e6, 1e-6);
    EXPECT_GT(figures.totalProcessingTimeUs, 0.0);
    EXPECT_NEAR(figures.dspLoadPercent, figures.totalProcessingTimeUs / figures.realTimeUs * 100.0, 1e-9);
}

} // namespace
} // namespace guitarfx
