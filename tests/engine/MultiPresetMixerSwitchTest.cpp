#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "engine/EffectRegistry.h"
#include "engine/MultiPresetMixer.h"
#include "tests/engine/MixerTestSupport.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

using testing::ConstantPreset;
using testing::kAffineKey;

constexpr double kRate = 48000.0;
constexpr int kBlock = 64;
constexpr float kCenter = 0.70710677f; // cos(pi/4) as float

// Switching what the mixer plays: a lineup built aside, swapped in, the old one faded out.
class MultiPresetMixerSwitchTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::RegisterAffine(kAffineKey);
        // Stand-ins for the chain stages, so that a chain change has something to run.
        for (const char* key : {kNoiseGateTypeKey, kTransposeTypeKey, kParametricEqTypeKey, kDoublerTypeKey}) {
            testing::RegisterAffine(key);
        }
        mixer.Prepare(kRate, kBlock);
        mixer.StopWorkers();
        mixer.AddActivePreset(ConstantPreset(1.0), "a", "a");
    }
    void TearDown() override {
        for (const char* key : {kAffineKey, kNoiseGateTypeKey, kTransposeTypeKey, kParametricEqTypeKey, kDoublerTypeKey}) {
            EffectRegistry::Instance().Unregister(key);
        }
    }

    MultiPresetMixer::Lineup LineupOf(double value, const std::string& id) {
        MultiPresetMixer::Lineup lineup;
        lineup.slots.push_back(mixer.BuildSlot(ConstantPreset(value), id, id));
        return lineup;
    }

    // The left output of `samples` samples of silence, block by block; allocates only `out`.
    void Run(std::vector<float>& out, int samples) {
        out.assign(static_cast<std::size_t>(samples), 0.0f);
        RunInto(out.data(), samples);
    }
    void RunInto(float* out, int samples) {
        for (int done = 0; done < samples; done += kBlock) {
            const int n = std::min(kBlock, samples - done);
            std::fill_n(left.begin(), n, 0.0f);
            std::fill_n(right.begin(), n, 0.0f);
            ChannelPair pair{left.data(), right.data()};
            mixer.Process(&pair, &pair, n);
            std::copy_n(left.begin(), n, out + done);
        }
    }

    static int FadeLength() { return static_cast<int>(std::lround(MultiPresetMixer::kSwitchFadeSeconds * kRate)); }
    // The gain of a side leaving from full level after `done` samples of its fade, and of the side
    // coming in against it.
    static float FadeOut(int done) {
        const int clamped = std::min(done, FadeLength());
        return static_cast<float>(0.5 + 0.5 * std::cos(std::numbers::pi * clamped / static_cast<double>(FadeLength())));
    }
    static float FadeIn(int done) { return 1.0f - FadeOut(done); }

    // A lineup of one slot that scales its input.
    MultiPresetMixer::Lineup GainLineup(double gain, const std::string& id) {
        MultiPresetMixer::Lineup lineup;
        lineup.slots.push_back(
            mixer.BuildSlot(testing::SerialPreset({testing::MakeNode("gain", kAffineKey, {{"scale", gain}})}), id, id));
        return lineup;
    }
    static float SineAt(std::size_t sample) {
        return static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 110.0 * static_cast<double>(sample) / kRate));
    }
    // The left output of `blocks` blocks of a 110 Hz sine of peak 0.3 from sample `start` on.
    void PlaySine(std::size_t& start, int blocks, std::vector<float>& out) {
        for (int block = 0; block < blocks; ++block, start += kBlock) {
            for (std::size_t i = 0; i < static_cast<std::size_t>(kBlock); ++i) {
                left[i] = right[i] = SineAt(start + i);
            }
            ChannelPair pair{left.data(), right.data()};
            mixer.Process(&pair, &pair, kBlock);
            out.insert(out.end(), left.begin(), left.end());
        }
    }
    // Switches to a gain lineup and plays the sine until it plays alone; returns the position reached.
    std::size_t PlayAlone(double gain) {
        MultiPresetMixer::Lineup lineup = GainLineup(gain, "alone");
        mixer.SwapIn(lineup);
        std::size_t position = 0;
        std::vector<float> out;
        PlaySine(position, 2 * FadeLength() / kBlock, out);
        EXPECT_FALSE(mixer.IsFading());
        return position;
    }
    static float LargestStep(const std::vector<float>& out) {
        float step = 0.0f;
        for (std::size_t i = 1; i < out.size(); ++i) {
            step = std::max(step, std::abs(out[i] - out[i - 1]));
        }
        return step;
    }

    MultiPresetMixer mixer;
    std::vector<float> left = std::vector<float>(kBlock);
    std::vector<float> right = std::vector<float>(kBlock);
};

TEST_F(MultiPresetMixerSwitchTest, OutgoingAndIncomingCrossFadeWithGainsSummingToOneThenOnlyTheNewPlays) {
    std::vector<float> out;
    Run(out, kBlock);
    EXPECT_EQ(out.front(), kCenter * 1.0f);

    MultiPresetMixer::Lineup lineup = LineupOf(3.0, "b");
    mixer.SwapIn(lineup);
    EXPECT_TRUE(lineup.slots.empty()) << "nothing was fading out before";
    EXPECT_EQ(mixer.GetActivePresetIds(), std::vector<std::string>{"b"});
    EXPECT_TRUE(mixer.IsFading());

    const int length = FadeLength();
    ASSERT_EQ(length, 720);
    Run(out, length - 16);
    EXPECT_FALSE(mixer.HasFinishedFade());
    std::vector<float> rest;
    Run(rest, 16 + 2 * kBlock);
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_TRUE(mixer.HasFinishedFade());
    for (int i = 0; i < length; ++i) {
        ASSERT_NEAR(out[static_cast<std::size_t>(i)], kCenter * (3.0f * FadeIn(i) + 1.0f * FadeOut(i)), 1e-6f) << i;
    }
    for (std::size_t i = static_cast<std::size_t>(length); i < out.size(); ++i) {
        ASSERT_EQ(out[i], kCenter * 3.0f) << "after the fade, exactly what the new preset alone gives: " << i;
    }

    // The old slot comes back to be freed by the caller, once.
    MultiPresetMixer::Lineup released;
    ASSERT_TRUE(mixer.ReleaseFinishedFade(released));
    ASSERT_EQ(released.slots.size(), 1u);
    EXPECT_EQ(released.slots.front()->presetId, "a");
    EXPECT_FALSE(mixer.HasFinishedFade());
    EXPECT_FALSE(mixer.ReleaseFinishedFade(released));
}

// Rapid switching: the preset that is fading in when the next switch comes fades out from the
// level it had reached, and the one still fading out fades on; none stops while it is heard.
TEST_F(MultiPresetMixerSwitchTest, ASwitchDuringAFadeLetsEveryLeavingPresetFadeOn) {
    MultiPresetMixer::Lineup toB = LineupOf(3.0, "b");
    MultiPresetMixer::Lineup toC = LineupOf(5.0, "c");
    mixer.SwapIn(toB);
    std::vector<float> out;
    const int reached = 200;
    Run(out, reached);

    mixer.SwapIn(toC);
    EXPECT_TRUE(toC.slots.empty()) << "nothing is dropped while it is heard";
    EXPECT_EQ(mixer.GetActivePresetIds(), std::vector<std::string>{"c"});

    const int length = FadeLength();
    Run(out, length + kBlock);
    const float bShare = FadeIn(reached);
    for (int i = 0; i < length; ++i) {
        const float a = FadeOut(reached + i);
        const float b = bShare * FadeOut(i);
        ASSERT_NEAR(out[static_cast<std::size_t>(i)], kCenter * (1.0f * a + 3.0f * b + 5.0f * (1.0f - a - b)), 1e-5f)
            << i;
    }
    EXPECT_EQ(out[static_cast<std::size_t>(length)], kCenter * 5.0f);
    MultiPresetMixer::Lineup released;
    ASSERT_TRUE(mixer.ReleaseFinishedFade(released));
    EXPECT_EQ(released.slots.front()->presetId, "a") << "the oldest first";
    ASSERT_TRUE(mixer.ReleaseFinishedFade(released));
    EXPECT_EQ(released.slots.front()->presetId, "b");
    EXPECT_FALSE(mixer.ReleaseFinishedFade(released));
}

// What was measured: a preset change every 5 ms among three gains of a 110 Hz sine gave sample
// steps of up to 85% of the peak at block starts, where the preset still fading out was dropped.
// Now the largest step stays within a few times the largest step of steady play, also with every
// leaving place taken.
TEST_F(MultiPresetMixerSwitchTest, RapidSwitchingBetweenGainsLeavesNoStep) {
    std::size_t position = PlayAlone(1.0);
    std::vector<float> steady;
    PlaySine(position, 40, steady);
    const float steadyStep = LargestStep(steady);
    ASSERT_GT(steadyStep, 0.0f);

    float lastHeard = steady.back();
    const double gains[] = {0.25, 1.0, 0.6};
    // Every 5 ms (every 3 or 4 blocks), and every 3 blocks: as often as the leaving places allow.
    static_assert(3 * kBlock * MultiPresetMixer::kMaxLeavingLineups > 720);
    for (const std::size_t interval : {std::size_t{240}, std::size_t{3 * kBlock}}) {
        SCOPED_TRACE(::testing::Message() << "a switch every " << interval << " samples");
        std::vector<float> switching{lastHeard};
        std::size_t nextSwitch = position;
        for (int turn = 0; turn < 36; ++turn) {
            MultiPresetMixer::Lineup next = GainLineup(gains[turn % 3], "g" + std::to_string(turn));
            mixer.SwapIn(next);
            for (nextSwitch += interval; position < nextSwitch;) {
                PlaySine(position, 1, switching);
            }
            for (MultiPresetMixer::Lineup released; mixer.ReleaseFinishedFade(released);) {
                released = {};
            }
        }
        EXPECT_LE(LargestStep(switching), 3.0f * steadyStep);
        lastHeard = switching.back();
    }
}

// What was measured: the equal-power fade of two copies of one sound peaked at 1.414 times its
// level, so every edit that changes little swelled by 3 dB for 15 ms. A switch to the same sound,
// also one during a fade, keeps the level.
TEST_F(MultiPresetMixerSwitchTest, ASwitchToTheSameSoundKeepsItsLevel) {
    std::size_t position = PlayAlone(1.0);
    std::vector<float> out;
    const std::size_t from = position;
    MultiPresetMixer::Lineup same = GainLineup(1.0, "x1");
    mixer.SwapIn(same);
    PlaySine(position, 4, out);
    MultiPresetMixer::Lineup again = GainLineup(1.0, "x2");
    mixer.SwapIn(again);
    PlaySine(position, FadeLength() / kBlock + 2, out);

    float peak = 0.0f;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const float alone = kCenter * SineAt(from + i);
        ASSERT_NEAR(out[i], alone, 1e-5f) << i;
        peak = std::max(peak, std::abs(out[i]));
    }
    EXPECT_LE(peak, kCenter * 0.3f * std::pow(10.0f, 0.5f / 20.0f));
    EXPECT_GE(peak, kCenter * 0.3f * std::pow(10.0f, -0.5f / 20.0f));
}

// The swap happens while the audio thread is held off, and the blocks of the fade run on it:
// neither may allocate or free. Both paths of the slots, with the chains kept and replaced.
TEST_F(MultiPresetMixerSwitchTest, SwapFadeAndReleaseNeitherAllocateNorFree) {
    for (const bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel" : "serial");
        if (parallel) {
            mixer.StartWorkers(2);
            mixer.SetSlotScheduling(MultiPresetMixer::SlotScheduling::Parallel);
        }
        GlobalChainConfig changed = mixer.GetGlobalChainConfig();
        changed.postChainGraph.FindNode(kGlobalEqNodeId)->enabled = !changed.postChainGraph.FindNode(kGlobalEqNodeId)->enabled;
        MultiPresetMixer::Lineup first = LineupOf(2.0, "b");
        mixer.BuildGlobalChains(changed, first);
        ASSERT_NE(first.postChain, nullptr);
        MultiPresetMixer::Lineup second = LineupOf(4.0, "c");
        mixer.BuildGlobalChains(mixer.GetGlobalChainConfig(), second);
        if (parallel) { // two playing slots to spread
            first.slots.push_back(mixer.BuildSlot(ConstantPreset(1.0), "b2", "b2"));
            second.slots.push_back(mixer.BuildSlot(ConstantPreset(1.0), "c2", "c2"));
        }
        MultiPresetMixer::Lineup released;
        std::vector<float> out(static_cast<std::size_t>(3 * FadeLength()));
        {
            testing::AllocationScope scope;
            mixer.SwapIn(first);
            RunInto(out.data(), 100);
            mixer.SwapIn(second); // during the fade
            RunInto(out.data() + 100, 2 * FadeLength());
            ASSERT_TRUE(mixer.ReleaseFinishedFade(released));
            EXPECT_EQ(scope.Count(), 0u);
            EXPECT_EQ(scope.Frees(), 0u);
        }
        for (const float sample : out) {
            ASSERT_TRUE(std::isfinite(sample));
        }
    }
}

TEST_F(MultiPresetMixerSwitchTest, UnchangedChainsKeepRunningAndAChangedOneFadesWithItsLineup) {
    MultiPresetMixer::Lineup same = LineupOf(1.0, "b");
    mixer.BuildGlobalChains(mixer.GetGlobalChainConfig(), same);
    EXPECT_EQ(same.preChain, nullptr);
    EXPECT_EQ(same.postChain, nullptr);
    ASSERT_TRUE(same.chainConfig.has_value());
    const SignalGraph* runningPost = &mixer.GetPostChain();
    mixer.SwapIn(same);
    EXPECT_EQ(&mixer.GetPostChain(), runningPost);

    // The post chain's EQ stand-in, switched on, doubles the sum.
    GlobalChainConfig doubled = mixer.GetGlobalChainConfig();
    doubled.postChainGraph.FindNode(kGlobalEqNodeId)->enabled = true;
    doubled.outputGain = -6.0;
    MultiPresetMixer::Lineup withChain = LineupOf(3.0, "c");
    mixer.BuildGlobalChains(doubled, withChain);
    EXPECT_EQ(withChain.preChain, nullptr) << "the pre chain did not change";
    ASSERT_NE(withChain.postChain, nullptr);
    std::vector<float> out;
    Run(out, FadeLength()); // the first fade ends
    MultiPresetMixer::Lineup first;
    ASSERT_TRUE(mixer.ReleaseFinishedFade(first));
    EXPECT_EQ(first.postChain, nullptr) << "it played through the chain that still runs";
    mixer.SetOutputGainDb(0.0);
    mixer.SwapIn(withChain);
    EXPECT_EQ(mixer.GetGlobalChainConfig().postChainGraph, doubled.postChainGraph);
    EXPECT_NEAR(mixer.masterGain.load(), 0.501187, 1e-6) << "the configuration's levels come with it";
    mixer.SetOutputGainDb(0.0);

    const int length = FadeLength();
    Run(out, length + kBlock);
    for (int i = 0; i < length; i += 37) {
        ASSERT_NEAR(out[static_cast<std::size_t>(i)], 2.0f * kCenter * 3.0f * FadeIn(i) + kCenter * 1.0f * FadeOut(i),
                    1e-5f)
            << "each lineup through its own post chain: " << i;
    }
    EXPECT_EQ(out.back(), 2.0f * (kCenter * 3.0f));
    MultiPresetMixer::Lineup released;
    ASSERT_TRUE(mixer.ReleaseFinishedFade(released));
    EXPECT_NE(released.postChain, nullptr) << "the old post chain is freed by the caller";
}

TEST_F(MultiPresetMixerSwitchTest, PrepareOrResetEndsAFadeAndAnUnpreparedMixerSwapsAtOnce) {
    for (const bool reset : {false, true}) {
        MultiPresetMixer::Lineup lineup = LineupOf(3.0, reset ? "r" : "p");
        mixer.SwapIn(lineup);
        ASSERT_TRUE(mixer.IsFading());
        if (reset) {
            mixer.Reset();
        } else {
            mixer.Prepare(kRate, kBlock);
        }
        EXPECT_FALSE(mixer.IsFading());
        std::vector<float> out;
        Run(out, kBlock);
        EXPECT_EQ(out.front(), kCenter * 3.0f);
        MultiPresetMixer::Lineup released;
        EXPECT_TRUE(mixer.ReleaseFinishedFade(released));
    }

    MultiPresetMixer unprepared;
    unprepared.AddActivePreset(ConstantPreset(1.0), "a", "a");
    MultiPresetMixer::Lineup lineup;
    lineup.slots.push_back(unprepared.BuildSlot(ConstantPreset(3.0), "b", "b"));
    unprepared.BuildGlobalChains(unprepared.GetGlobalChainConfig(), lineup);
    EXPECT_EQ(lineup.preChain, nullptr) << "nothing is built before Prepare";
    unprepared.SwapIn(lineup);
    EXPECT_FALSE(unprepared.IsFading());
    ASSERT_EQ(lineup.slots.size(), 1u);
    EXPECT_EQ(lineup.slots.front()->presetId, "a");
    unprepared.Prepare(kRate, kBlock);
    unprepared.StopWorkers();
    std::vector<float> blockLeft(kBlock, 0.0f);
    std::vector<float> blockRight(kBlock, 0.0f);
    ChannelPair pair{blockLeft.data(), blockRight.data()};
    unprepared.Process(&pair, &pair, kBlock);
    EXPECT_EQ(blockLeft.front(), kCenter * 3.0f);
}

} // namespace
} // namespace guitarfx
