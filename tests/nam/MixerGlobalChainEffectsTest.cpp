#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/EffectRegistry.h"
#include "engine/MultiPresetMixer.h"
#include "nam/RegisterAllEffects.h"

namespace guitarfx {
namespace {

constexpr int kBlock = 128;

// The global chains with the registered gate, transpose, EQ and doubler.
class MixerGlobalChainEffectsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RegisterAllEffects(); }

    void SetUp() override {
        mixer.Prepare(48000.0, kBlock);
        Preset preset;
        preset.graph.edges.push_back({.from = kInputNodeId, .to = kOutputNodeId});
        mixer.AddActivePreset(preset, "dry", "Dry");
        mixer.SetPresetPan("dry", -1.0); // the left side passes at unity
    }

    // Runs `blocks` blocks of a steady left input; returns the peak of the last output block.
    float Run(float level, int blocks) {
        float peak = 0.0f;
        for (int b = 0; b < blocks; ++b) {
            std::vector<float> left(kBlock, level), right(kBlock, 0.0f);
            // Alternate signs so the signal is a tone, not a constant.
            for (int i = 0; i < kBlock; i += 2) {
                left[static_cast<std::size_t>(i)] = -level;
            }
            ChannelPair pair{left.data(), right.data()};
            mixer.Process(&pair, &pair, kBlock);
            peak = 0.0f;
            for (float x : left) {
                peak = std::max(peak, std::fabs(x));
            }
        }
        return peak;
    }

    MultiPresetMixer mixer;
};

TEST_F(MixerGlobalChainEffectsTest, DefaultChainsTakeTheRegisteredDefaultsAndPassTheSignal) {
    const GraphNode* gate = mixer.GetGlobalChainConfig().preChainGraph.FindNode(kGlobalGateNodeId);
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(gate->params.at("thresholdDb"), -60.0);
    const GraphNode* eq = mixer.GetGlobalChainConfig().postChainGraph.FindNode(kGlobalEqNodeId);
    ASSERT_NE(eq, nullptr);
    EXPECT_EQ(eq->params.size(), 10u);
    EXPECT_FLOAT_EQ(Run(0.01f, 4), 0.01f);
}

TEST_F(MixerGlobalChainEffectsTest, GateThresholdSetThroughTheSetterHoldsAfterTheNextPrepare) {
    mixer.SetGlobalGateEnabled(true);
    mixer.SetGlobalGateThreshold(-30.0);
    EXPECT_EQ(Run(0.01f, 40), 0.0f); // -40 dB stays below the threshold

    mixer.Prepare(48000.0, kBlock);
    EXPECT_EQ(mixer.GetPreChain().GetNodeProcessor(kGlobalGateNodeId)->GetParameter("thresholdDb"), -30.0);
    EXPECT_EQ(Run(0.01f, 40), 0.0f);
    EXPECT_FLOAT_EQ(Run(0.1f, 4), 0.1f); // -20 dB opens it

    // Installing the saved configuration again keeps it too.
    mixer.SetGlobalChainConfig(GlobalChainConfig(mixer.GetGlobalChainConfig()));
    EXPECT_EQ(mixer.GetPreChain().GetNodeProcessor(kGlobalGateNodeId)->GetParameter("thresholdDb"), -30.0);
}

} // namespace
} // namespace guitarfx
