#include <gtest/gtest.h>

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
    // The gain of the incoming side after `done` samples of the fade.
    static float FadeIn(int done) {
        return static_cast<float>(std::sin(std::numbers::pi / 2.0 * done / static_cast<double>(FadeLength())));
    }

    MultiPresetMixer mixer;
    std::vector<float> left = std::vector<float>(kBlock);
    std::vector<float> right = std::vector<float>(kBlock);
};

TEST_F(MultiPresetMixerSwitchTest, OutgoingAndIncomingCrossFadeWithEqualPowerThenOnlyTheNewPlays) {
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
        const float in = FadeIn(i);
        const float outgoing = FadeIn(length - i);
        ASSERT_NEAR(out[static_cast<std::size_t>(i)], kCenter * (3.0f * in + 1.0f * outgoing), 1e-6f) << i;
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
// level it had reached, and the one that was still fading out is handed back at once.
TEST_F(MultiPresetMixerSwitchTest, ASwitchDuringAFadeContinuesFromTheLevelReached) {
    MultiPresetMixer::Lineup toB = LineupOf(3.0, "b");
    MultiPresetMixer::Lineup toC = LineupOf(5.0, "c");
    mixer.SwapIn(toB);
    std::vector<float> out;
    const int reached = 200;
    Run(out, reached);

    mixer.SwapIn(toC);
    ASSERT_EQ(toC.slots.size(), 1u);
    EXPECT_EQ(toC.slots.front()->presetId, "a") << "the preset still fading out is dropped";
    EXPECT_EQ(mixer.GetActivePresetIds(), std::vector<std::string>{"c"});

    const int length = FadeLength();
    Run(out, length);
    // B leaves from the gain it had reached; C enters at the gain A left with.
    EXPECT_NEAR(out.front(), kCenter * (5.0f * FadeIn(length - reached) + 3.0f * FadeIn(reached)), 1e-6f);
    for (int i = 0; i < reached; ++i) {
        const int done = length - reached + i;
        ASSERT_NEAR(out[static_cast<std::size_t>(i)], kCenter * (5.0f * FadeIn(done) + 3.0f * FadeIn(length - done)),
                    1e-6f)
            << i;
    }
    EXPECT_EQ(out[static_cast<std::size_t>(reached)], kCenter * 5.0f);
    MultiPresetMixer::Lineup released;
    ASSERT_TRUE(mixer.ReleaseFinishedFade(released));
    EXPECT_EQ(released.slots.front()->presetId, "b");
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
    mixer.SetOutputGainDb(0.0);
    mixer.SwapIn(withChain);
    EXPECT_EQ(mixer.GetGlobalChainConfig().postChainGraph, doubled.postChainGraph);
    EXPECT_NEAR(mixer.masterGain.load(), 0.501187, 1e-6) << "the configuration's levels come with it";
    mixer.SetOutputGainDb(0.0);

    const int length = FadeLength();
    Run(out, length + kBlock);
    for (int i = 0; i < length; i += 37) {
        ASSERT_NEAR(out[static_cast<std::size_t>(i)],
                    2.0f * kCenter * 3.0f * FadeIn(i) + kCenter * 1.0f * FadeIn(length - i), 1e-5f)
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
