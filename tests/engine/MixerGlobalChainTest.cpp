#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/CompositeEffectLibrary.h"
#include "engine/EffectRegistry.h"
#include "engine/MultiPresetMixer.h"
#include "engine/Numeric.h"
#include "tests/engine/MixerTestSupport.h"

namespace guitarfx {
namespace {

using testing::AffineEffect;
using testing::MakeNode;
using testing::AddLeftPassThrough;
using testing::ProcessInPlace;
using testing::SerialPreset;
using testing::StereoBlock;

// "nest1" holds one affine stage and "nestK" one "nest(K-1)": a "nestK" node nests K levels deep.
void AddNestedComposites(CompositeEffectLibrary& library, int levels) {
    // Levels are added from the bottom up, so a definition refers only to one already in the
    // library. Calling this again with a smaller count rewrites just the lowest definitions and
    // leaves the others.
    for (int level = 1; level <= levels; ++level) {
        CompositeEffectDefinition definition;
        definition.id = "nest" + std::to_string(level);
        definition.name = definition.id;
        const std::string inner =
            level == 1 ? std::string(testing::kAffineKey) : std::string(kCompositeTypePrefix) + "nest" + std::to_string(level - 1);
        definition.innerGraph = SerialPreset({MakeNode("n", inner)}).graph;
        library.AddOrUpdateDefinition(definition);
    }
}

// "nest1" gains a level below it, "nest0": every "nestK" nests one level deeper.
void NestOneLevelDeeper(CompositeEffectLibrary& library) {
    CompositeEffectDefinition bottom;
    bottom.id = "nest0";
    bottom.name = "nest0";
    bottom.innerGraph = SerialPreset({MakeNode("n", testing::kAffineKey)}).graph;
    // Added before "nest1" is pointed at it, so that the reference has a target. The definitions
    // from "nest2" up are not touched, yet "nest16" becomes 17 levels deep.
    library.AddOrUpdateDefinition(bottom);
    CompositeEffectDefinition deeper = bottom;
    deeper.id = "nest1";
    deeper.innerGraph = SerialPreset({MakeNode("n", kCompositeTypePrefix + std::string("nest0"))}).graph;
    library.AddOrUpdateDefinition(deeper);
}

// The default chains with one more node, "extra", of `type` after the post chain's stages.
GlobalChainConfig ChainWithExtra(const std::string& type) {
    GlobalChainConfig config;
    config.preChainGraph = MakeDefaultPreChain();
    config.postChainGraph = MakeDefaultPostChain();
    // Edges into the output are turned towards "extra" first. The edge from "extra" to the output
    // has to be added after this loop, or it would be redirected too and become a self loop.
    for (GraphEdge& edge : config.postChainGraph.edges) {
        if (edge.to == kOutputNodeId) {
            edge.to = "extra";
        }
    }
    config.postChainGraph.nodes.push_back(MakeNode("extra", type));
    config.postChainGraph.edges.push_back({.from = "extra", .to = kOutputNodeId});
    return config;
}

// Gives whole configurations a form that one assertion can compare.
nlohmann::json ChainJson(const GlobalChainConfig& config) {
    nlohmann::json document;
    to_json(document, config);
    return document;
}

// Stand-ins for the four stage effects with the parameters their real definitions carry.
class MixerGlobalChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::RegisterAffine(kNoiseGateTypeKey, 0.0, {{"thresholdDb", -60.0}, {"attackMs", 1.0}, {"releaseMs", 50.0}});
        testing::RegisterAffine(kTransposeTypeKey, 0.0, {{"semitones", 0.0}, {"mix", 1.0}});
        testing::RegisterAffine(kParametricEqTypeKey, 0.0, {{"lowGain", 0.0}, {"lowMidQ", 1.0}});
        testing::RegisterAffine(kDoublerTypeKey, 0.0, {{"time", 6.0}, {"mix", 0.3}});
        testing::RegisterAffine(testing::kAffineKey);
    }
    void TearDown() override {
        for (const char* key :
             {kNoiseGateTypeKey, kTransposeTypeKey, kParametricEqTypeKey, kDoublerTypeKey, testing::kAffineKey}) {
            EffectRegistry::Instance().Unregister(key);
        }
    }

    static AffineEffect& Running(const SignalGraph& chain, const std::string& nodeId) {
        auto* effect = dynamic_cast<AffineEffect*>(chain.GetNodeProcessor(nodeId));
        if (effect == nullptr) {
            throw std::logic_error("no stage at " + nodeId);
        }
        return *effect;
    }

    // The reference points into the given graph, so it shows later changes to that node and must
    // not be used once the graph's nodes are replaced.
    static const GraphNode& Stored(const GraphDefinition& graph, const std::string& nodeId) {
        const GraphNode* node = graph.FindNode(nodeId);
        if (node == nullptr) {
            throw std::logic_error("no stored node " + nodeId);
        }
        return *node;
    }
};

TEST_F(MixerGlobalChainTest, ConfigurationBeforePrepareSetsScalarsNowAndChainsAtPrepare) {
    MultiPresetMixer mixer;
    GlobalChainConfig config;
    config.inputGain = 6.0;
    config.outputGain = -6.0;
    config.monoMode = true;
    config.inputChannel = 1;
    config.autoLevelInput = true;
    config.autoLevelOutput = true;
    config.limiterEnabled = true;
    mixer.SetGlobalChainConfig(config);

    EXPECT_TRUE(mixer.monoMode.load());
    EXPECT_EQ(mixer.inputChannel.load(), 1);
    EXPECT_TRUE(mixer.autoLevelInput.load());
    EXPECT_TRUE(mixer.autoLevelOutput.load());
    EXPECT_TRUE(mixer.limiterEnabled.load());
    // The stored output gain is -6 dB by now, but unlike the flags above it does not reach the
    // master gain until Prepare, which turns it into 10^(-6/20), about 0.501.
    EXPECT_EQ(mixer.masterGain.load(), 1.0);
    EXPECT_TRUE(mixer.GetPreChain().GetDefinition().nodes.empty());
    // Empty stored chains were replaced by the defaults.
    EXPECT_NE(mixer.GetGlobalChainConfig().preChainGraph.FindNode(kGlobalGateNodeId), nullptr);
    EXPECT_NE(mixer.GetGlobalChainConfig().postChainGraph.FindNode(kGlobalDoublerNodeId), nullptr);

    mixer.Prepare(48000.0, 64);
    EXPECT_EQ(mixer.GetPreChain().inputTrimDb.load(), 6.0);
    EXPECT_NEAR(mixer.masterGain.load(), 0.501187, 1e-6);
    EXPECT_TRUE(mixer.GetPreChain().IsPrepared());
    EXPECT_NE(mixer.GetPostChain().GetNodeProcessor(kGlobalEqNodeId), nullptr);
}

TEST_F(MixerGlobalChainTest, StoredChainsWithoutBothStagesAreReplacedByDefaults) {
    struct Case {
        const char* name;
        std::vector<GraphNode> nodes;
        bool kept;
    };
    // The stages are recognised by their exact type string, whatever their ids are. A gate named
    // by its alias therefore counts as missing, and the whole chain is replaced.
    const Case cases[] = {
        {"both stages under other ids", {MakeNode("myGate", kNoiseGateTypeKey), MakeNode("myShift", kTransposeTypeKey)},
         true},
        {"no transpose", {MakeNode("myGate", kNoiseGateTypeKey)}, false},
        {"gate under its alias", {MakeNode("myGate", "dynamics_gate"), MakeNode("myShift", kTransposeTypeKey)}, false},
    };
    for (const Case& c : cases) {
        MultiPresetMixer mixer;
        mixer.Prepare(48000.0, 16);
        GlobalChainConfig config;
        config.preChainGraph.nodes = c.nodes;
        // The first node is the gate in each of the cases. Its -20 differs from the default -60,
        // so the value read at the end tells a kept chain from a replaced one.
        config.preChainGraph.nodes[0].params["thresholdDb"] = -20.0;
        mixer.SetGlobalChainConfig(config);
        // Bound to the mixer's own configuration and not to a copy, so the check after the setter
        // sees the new value.
        const GraphDefinition& stored = mixer.GetGlobalChainConfig().preChainGraph;
        EXPECT_EQ(stored.FindNode("myGate") != nullptr, c.kept) << c.name;
        EXPECT_EQ(mixer.GetPreChain().GetNodeProcessor("myGate") != nullptr, c.kept) << c.name;
        if (c.kept) {
            // The setter finds the gate by its type.
            mixer.SetGlobalGateThreshold(-35.0);
            EXPECT_EQ(Stored(stored, "myGate").params.at("thresholdDb"), -35.0);
            EXPECT_EQ(Running(mixer.GetPreChain(), "myGate").GetParameter("thresholdDb"), -35.0);
        } else {
            EXPECT_EQ(Stored(stored, kGlobalGateNodeId).params.at("thresholdDb"), -60.0) << c.name;
        }
    }
}

TEST_F(MixerGlobalChainTest, GateSettingsSurviveTheNextRebuild) {
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 64);
    mixer.SetGlobalGateThreshold(-30.0);
    mixer.SetGlobalGateAttack(5.0);
    mixer.SetGlobalGateHold(20.0);
    mixer.SetGlobalGateRelease(200.0);

    const GraphNode& gate = Stored(mixer.GetGlobalChainConfig().preChainGraph, kGlobalGateNodeId);
    // Comparing the whole map also shows that the setters add no second spelling of a key.
    EXPECT_EQ(gate.params, (std::map<std::string, double>{
                               {"thresholdDb", -30.0}, {"attackMs", 5.0}, {"hold", 20.0}, {"releaseMs", 200.0}}));

    mixer.Prepare(48000.0, 128);
    // Looked up after Prepare, because the new block size rebuilds the chain and a processor
    // fetched earlier may be gone.
    const AffineEffect& running = Running(mixer.GetPreChain(), kGlobalGateNodeId);
    EXPECT_EQ(running.GetParameter("thresholdDb"), -30.0);
    EXPECT_EQ(running.GetParameter("attackMs"), 5.0);
    EXPECT_EQ(running.GetParameter("releaseMs"), 200.0);

    // A configuration saved with the short keys loses them at the next setter call.
    GlobalChainConfig config = mixer.GetGlobalChainConfig();
    // The gate now holds two thresholds, -50 under the short key and -30 under "thresholdDb". The
    // setter has to drop the short one, so that the rebuild finds a single value, -25.
    config.preChainGraph.FindNode(kGlobalGateNodeId)->params["threshold"] = -50.0;
    mixer.SetGlobalChainConfig(config);
    mixer.SetGlobalGateThreshold(-25.0);
    mixer.Prepare(48000.0, 128);
    EXPECT_EQ(Stored(mixer.GetGlobalChainConfig().preChainGraph, kGlobalGateNodeId).params.count("threshold"), 0u);
    EXPECT_EQ(Running(mixer.GetPreChain(), kGlobalGateNodeId).GetParameter("thresholdDb"), -25.0);
}

TEST_F(MixerGlobalChainTest, StageSettersChangeStoredAndRunningChainsTogether) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*apply)(MultiPresetMixer&);
        bool pre;
        const char* nodeId;
        const char* key;
        double value;
    };
    // The table mixes limited and unlimited settings. Doubler time is held to 0.5 to 100, so 0.1
    // and 250 end at the bounds, a mix of -1 becomes 0, and transpose stops at 12 semitones either
    // way, while a detune of -400 passes unchanged. EQ bands are given by index, with 1 for the
    // "lowMid" keys and 3 for the "high" ones.
    const Case cases[] = {
        {"doubler time low", [](MultiPresetMixer& m) { m.SetGlobalDoublerTime(0.1); }, false, kGlobalDoublerNodeId,
         "time", 0.5},
        {"doubler time high", [](MultiPresetMixer& m) { m.SetGlobalDoublerTime(250.0); }, false, kGlobalDoublerNodeId,
         "time", 100.0},
        {"doubler mix", [](MultiPresetMixer& m) { m.SetGlobalDoublerMix(-1.0); }, false, kGlobalDoublerNodeId, "mix",
         0.0},
        {"doubler detune", [](MultiPresetMixer& m) { m.SetGlobalDoublerDetune(-400.0); }, false, kGlobalDoublerNodeId,
         "detune", -400.0},
        {"eq low-mid q", [](MultiPresetMixer& m) { m.SetGlobalEqBandQ(1, 2.0); }, false, kGlobalEqNodeId, "lowMidQ",
         2.0},
        {"eq high gain", [](MultiPresetMixer& m) { m.SetGlobalEqBandGain(3, -4.0); }, false, kGlobalEqNodeId,
         "highGain", -4.0},
        {"eq low-mid freq", [](MultiPresetMixer& m) { m.SetGlobalEqBandFrequency(1, 500.0); }, false, kGlobalEqNodeId,
         "lowMidFreq", 500.0},
        {"transpose up", [](MultiPresetMixer& m) { m.SetGlobalTransposeSemitones(15); }, true, kGlobalTransposeNodeId,
         "semitones", 12.0},
        {"transpose down", [](MultiPresetMixer& m) { m.SetGlobalTranspose(-20); }, true, kGlobalTransposeNodeId,
         "semitones", -12.0},
    };
    for (const Case& c : cases) {
        // A new mixer for each case, so a value left by an earlier case cannot satisfy a later
        // one.
        MultiPresetMixer mixer;
        mixer.Prepare(48000.0, 16);
        c.apply(mixer);
        const auto& config = mixer.GetGlobalChainConfig();
        const GraphDefinition& stored = c.pre ? config.preChainGraph : config.postChainGraph;
        const SignalGraph& running = c.pre ? mixer.GetPreChain() : mixer.GetPostChain();
        EXPECT_EQ(Stored(stored, c.nodeId).params.at(c.key), c.value) << c.name;
        // A setting lives in three places: the stored configuration, the running graph's
        // definition and the live processor. If one of them were missed, the setting would be lost
        // at a rebuild or not be heard until then.
        EXPECT_EQ(running.GetDefinition().FindNode(c.nodeId)->params.at(c.key), c.value) << c.name;
        EXPECT_EQ(Running(running, c.nodeId).GetParameter(c.key), c.value) << c.name;
    }
}

TEST_F(MixerGlobalChainTest, BandsOutsideTheTableChangeNothing) {
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 16);
    // A copy on purpose: a reference would follow the mixer's own node, and the comparison at the
    // end could not fail.
    const GraphNode before = Stored(mixer.GetGlobalChainConfig().postChainGraph, kGlobalEqNodeId);
    mixer.SetGlobalEqBandQ(0, 2.0);
    // Band 3 takes a gain but no Q, so the valid range depends on which parameter is being set.
    mixer.SetGlobalEqBandQ(3, 2.0);
    mixer.SetGlobalEqBandGain(4, 3.0);
    mixer.SetGlobalEqBandFrequency(-1, 300.0);
    EXPECT_EQ(Stored(mixer.GetGlobalChainConfig().postChainGraph, kGlobalEqNodeId).params, before.params);
}

TEST_F(MixerGlobalChainTest, TransposeValueSwitchesTheStage) {
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 16);
    // Reads the stored node anew at each call, so the same lambda serves after every setter.
    auto storedEnabled = [&] {
        return Stored(mixer.GetGlobalChainConfig().preChainGraph, kGlobalTransposeNodeId).enabled;
    };
    mixer.SetGlobalTransposeSemitones(3);
    EXPECT_TRUE(storedEnabled());
    // Zero semitones turns the stage off and any other value tried here, of either sign, turns it
    // on, without a call to SetGlobalTransposeEnabled.
    mixer.SetGlobalTransposeSemitones(0);
    EXPECT_FALSE(storedEnabled());
    mixer.SetGlobalTranspose(-2);
    EXPECT_TRUE(storedEnabled());

    // The running stage follows: an enabled transpose doubles the signal.
    AddLeftPassThrough(mixer);
    StereoBlock block(16, 0.25f, 0.0f);
    ProcessInPlace(mixer, block);
    EXPECT_FLOAT_EQ(block.left[0], 0.5f);
    mixer.SetGlobalTransposeEnabled(false);
    // A fresh block is needed because processing in place has already overwritten the first one
    // with 0.5.
    StereoBlock again(16, 0.25f, 0.0f);
    ProcessInPlace(mixer, again);
    EXPECT_FLOAT_EQ(again.left[0], 0.25f);
}

TEST_F(MixerGlobalChainTest, SetterOnAnEmptyStoredChainStartsFromTheDefault) {
    MultiPresetMixer mixer; // never prepared: the stored chains are still empty
    // The point of the test rests on this, so it stops here if the chain already has content.
    ASSERT_FALSE(mixer.GetGlobalChainConfig().preChainGraph.HasContent());
    mixer.SetGlobalGateEnabled(true);
    const GraphDefinition& pre = mixer.GetGlobalChainConfig().preChainGraph;
    // The setter stores the complete default chain and then changes the gate in it. Transpose
    // stays off, and the post chain, which no setter has touched, stays empty.
    EXPECT_EQ(pre.nodes.size(), 4u);
    EXPECT_TRUE(Stored(pre, kGlobalGateNodeId).enabled);
    EXPECT_FALSE(Stored(pre, kGlobalTransposeNodeId).enabled);
    EXPECT_FALSE(mixer.GetGlobalChainConfig().postChainGraph.HasContent());

    mixer.Prepare(48000.0, 16); // the running chain is built from the stored one
    EXPECT_TRUE(mixer.GetPreChain().GetDefinition().FindNode(kGlobalGateNodeId)->enabled);
}

TEST_F(MixerGlobalChainTest, GlobalGainsApplyAtOnce) {
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 16);
    mixer.SetInputGainDb(4.0);
    mixer.SetOutputGainDb(-6.0);
    EXPECT_EQ(mixer.GetPreChain().inputTrimDb.load(), 4.0);
    EXPECT_EQ(mixer.GetGlobalChainConfig().inputGain, 4.0);
    EXPECT_EQ(mixer.GetGlobalChainConfig().outputGain, -6.0);
    EXPECT_NEAR(mixer.masterGain.load(), 0.501187, 1e-6);

    // They survive a rebuild, which takes them from the stored configuration.
    mixer.masterGain = 1.0;
    // The gain was just overwritten with 1.0, so 0.501187 after this call can only come from the
    // stored -6 dB.
    mixer.Prepare(48000.0, 32);
    EXPECT_EQ(mixer.GetPreChain().inputTrimDb.load(), 4.0);
    EXPECT_NEAR(mixer.masterGain.load(), 0.501187, 1e-6);

    // A NaN level must end in silence, not in NaN samples.
    mixer.SetOutputGainDb(std::nan(""));
    EXPECT_EQ(mixer.masterGain.load(), 0.0);
}

// The page sets these one by one; re-applying the stored configuration, as every preset apply
// does, must keep them.
TEST_F(MixerGlobalChainTest, PageOptionsSurviveReapplyingTheStoredConfiguration) {
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 16);
    mixer.SetMasterGain(0.5);
    mixer.SetLimiterEnabled(true);
    mixer.SetMonoMode(true);
    mixer.SetInputChannel(1);
    mixer.SetAutoLevelInput(true);
    mixer.SetAutoLevelOutput(true);
    EXPECT_EQ(mixer.masterGain.load(), 0.5);
    // The gain is set as a linear factor but stored in dB: 20 * log10(0.5) is about -6.0206.
    EXPECT_NEAR(mixer.GetGlobalChainConfig().outputGain, -6.0206, 1e-4);

    mixer.SetGlobalChainConfig(mixer.GetGlobalChainConfig());
    mixer.Prepare(48000.0, 32);
    // The gain may have gone to dB and back, so it is compared with a small tolerance instead of
    // exactly.
    EXPECT_NEAR(mixer.masterGain.load(), 0.5, 1e-12);
    EXPECT_TRUE(mixer.limiterEnabled.load());
    EXPECT_TRUE(mixer.monoMode.load());
    EXPECT_EQ(mixer.inputChannel.load(), 1);
    EXPECT_TRUE(mixer.autoLevelInput.load());
    EXPECT_TRUE(mixer.autoLevelOutput.load());

    // Zero and below have no level in dB: the stored level stays a number, and the gain plays as set.
    for (const double gain : {0.0, -0.5}) {
        mixer.SetMasterGain(gain);
        // The logarithm of 0 is minus infinity and that of -0.5 is NaN, and neither may end up in
        // the stored configuration.
        EXPECT_TRUE(std::isfinite(mixer.GetGlobalChainConfig().outputGain));
        mixer.SetGlobalChainConfig(mixer.GetGlobalChainConfig());
        // No level in dB gives 0 or -0.5 back, so re-applying an unchanged level has to leave the
        // gain alone instead of computing it again.
        EXPECT_EQ(mixer.masterGain.load(), gain);
    }
    // A configuration with another output level takes over from the gain set.
    GlobalChainConfig louder = mixer.GetGlobalChainConfig();
    // A level that differs from the stored one is what makes the configuration win: 6 dB replaces
    // the -0.5 left by the loop with about 1.995.
    louder.outputGain = 6.0;
    mixer.SetGlobalChainConfig(louder);
    EXPECT_NEAR(mixer.masterGain.load(), DbToGain(6.0), 1e-12);
}

TEST_F(MixerGlobalChainTest, AMasterGainBeyondAFloatSilencesTheOutput) {
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 16);
    AddLeftPassThrough(mixer);
    // 1e39 is finite as a double but above the largest float, about 3.4e38, so it cannot be
    // applied to float samples any more than infinity can.
    for (const double gain : {1e39, std::numeric_limits<double>::infinity()}) {
        mixer.SetMasterGain(gain);
        StereoBlock block(16, 0.5f, 0.5f);
        ProcessInPlace(mixer, block);
        for (const float sample : block.left)
            ASSERT_EQ(sample, 0.0f) << gain;
    }
    // The silence is not permanent: the next usable gain plays again, 0.25 * 2 = 0.5.
    mixer.SetMasterGain(2.0);
    StereoBlock block(16, 0.25f, 0.0f);
    ProcessInPlace(mixer, block);
    EXPECT_NEAR(block.left[0], 0.5f, 1e-6f);
}

// A configuration is built before it is kept: one that cannot be built is refused whole, with the
// side and its bound named, and the stored configuration, the options and the running chains stay.
TEST_F(MixerGlobalChainTest, AConfigurationThatCannotBeBuiltIsRefusedAndChangesNothing) {
    // Declared before the loop, so the library outlives the mixers of both passes.
    CompositeEffectLibrary library;
    AddNestedComposites(library, 17);
    for (const bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "prepared" : "not prepared");
        MultiPresetMixer mixer;
        if (prepared) {
            mixer.Prepare(48000.0, 16);
        }
        const nlohmann::json before = ChainJson(mixer.GetGlobalChainConfig());
        // The address is kept as well as the contents, because a chain rebuilt with equal contents
        // would still lose the state of its running effects.
        const SignalGraph* runningPost = &mixer.GetPostChain();
        GlobalChainConfig config = ChainWithExtra(kCompositeTypePrefix + std::string("nest17"));
        // An option that would be valid alone. It must be refused along with the chain, which
        // shows that the options are not applied before the build succeeds.
        config.limiterEnabled = true;
        try {
            mixer.SetGlobalChainConfig(config);
            ADD_FAILURE() << "accepted";
        } catch (const GlobalChainError& error) {
            // rfind with position 0 tests for a prefix. Only the start of the nesting path is
            // compared, which leaves the rest of the message free.
            EXPECT_EQ(std::string(error.what()).rfind("the global post chain cannot be built: composite effects nest "
                                                      "more than 16 levels deep (nest17 -> nest16 -> ",
                                                      0),
                      0u)
                << error.what();
        }
        EXPECT_EQ(ChainJson(mixer.GetGlobalChainConfig()), before);
        EXPECT_FALSE(mixer.limiterEnabled.load());
        EXPECT_EQ(&mixer.GetPostChain(), runningPost);

        // One level less is within the limit, and the same mixer accepts it after the refusal.
        // Without Prepare it is only stored, so "extra" has no processor yet.
        mixer.SetGlobalChainConfig(ChainWithExtra(kCompositeTypePrefix + std::string("nest16")));
        EXPECT_NE(mixer.GetGlobalChainConfig().postChainGraph.FindNode("extra"), nullptr);
        EXPECT_EQ(mixer.GetPostChain().GetNodeProcessor("extra") != nullptr, prepared);
    }
}

// A stored chain whose composites changed so that it no longer builds: a new preparation falls back
// to that side's default chain, says why once, and completes for the new size everywhere.
TEST_F(MixerGlobalChainTest, APrepareFallsBackSideBySideAndCompletesForTheNewSize) {
    CompositeEffectLibrary library;
    AddNestedComposites(library, 16);
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 16);
    AddLeftPassThrough(mixer);
    GlobalChainConfig config = ChainWithExtra(kCompositeTypePrefix + std::string("nest16"));
    // Marks the pre chain with a value other than its default, so that the check further down can
    // tell that this side was not replaced along with the post chain.
    config.preChainGraph.FindNode(kGlobalGateNodeId)->params["thresholdDb"] = -30.0;
    mixer.SetGlobalChainConfig(config);
    // The chain has to build at first, otherwise the later fallback would prove nothing about a
    // change in the library.
    ASSERT_NE(mixer.GetPostChain().GetNodeProcessor("extra"), nullptr);

    NestOneLevelDeeper(library); // "nest16" now nests 17 deep

    ASSERT_NO_THROW(mixer.Prepare(48000.0, 256));
    // A failure on one side must not leave other parts at the old size of 16, so the mixer, the
    // slot's graph and both chains are checked one by one.
    EXPECT_EQ(mixer.GetBlockSize(), 256);
    EXPECT_EQ(mixer.FindSlot("a")->graph.GetBlockSize(), 256);
    EXPECT_EQ(mixer.GetPreChain().GetBlockSize(), 256);
    EXPECT_EQ(mixer.GetPostChain().GetBlockSize(), 256);
    StereoBlock block(256, 0.5f, 0.0f);
    ProcessInPlace(mixer, block);
    // The last sample lies well past the old block size. It comes out as it went in because the
    // default chain, without the doubling "extra", is playing.
    EXPECT_EQ(block.left[255], 0.5f);

    ASSERT_NE(mixer.GetPostChainFallback(), nullptr);
    EXPECT_EQ(*mixer.GetPostChainFallback(), MakeDefaultPostChain());
    // Null means that this side plays its stored chain.
    EXPECT_EQ(mixer.GetPreChainFallback(), nullptr);
    EXPECT_EQ(Stored(mixer.GetGlobalChainConfig().preChainGraph, kGlobalGateNodeId).params.at("thresholdDb"), -30.0);
    ASSERT_TRUE(mixer.HasChainFallbacks());
    // Taking the reasons also clears them, so a caller reports each failed preparation once.
    const std::vector<std::string> reasons = mixer.TakeChainFallbacks();
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0].rfind("the global post chain cannot be built: composite effects nest more than 16 levels "
                               "deep (nest16 -> nest15 -> ",
                               0),
              0u)
        << reasons[0];
    EXPECT_NE(reasons[0].find("; its default chain plays instead"), std::string::npos) << reasons[0];
    EXPECT_FALSE(mixer.HasChainFallbacks());

    // The chain stays stored as it was; the next preparation tries it again.
    EXPECT_EQ(mixer.GetGlobalChainConfig().postChainGraph, config.postChainGraph);
    // The composite is still too deep, so this attempt fails too and leaves one new reason.
    mixer.Prepare(48000.0, 64);
    EXPECT_EQ(mixer.TakeChainFallbacks().size(), 1u);
}

// While a stored side cannot be built its default plays in its place and the stored one stays as
// it was: a stage setting reaches both, re-applying the configuration keeps the default playing
// with its state, and once the composite is mended the next preparation plays the stored chain.
TEST_F(MixerGlobalChainTest, AStoredChainThatCannotBeBuiltStaysStoredAndPlaysOnceMended) {
    CompositeEffectLibrary library;
    AddNestedComposites(library, 16);
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 16);
    AddLeftPassThrough(mixer);
    mixer.SetGlobalChainConfig(ChainWithExtra(kCompositeTypePrefix + std::string("nest16")));
    // Taken before the library changes, to show later that falling back does not alter what is
    // stored.
    const nlohmann::json stored = ChainJson(mixer.GetGlobalChainConfig());
    EXPECT_EQ(mixer.GetPostChainFallback(), nullptr);

    NestOneLevelDeeper(library); // "nest16" now nests 17 deep
    mixer.Prepare(48000.0, 64);
    ASSERT_EQ(mixer.TakeChainFallbacks().size(), 1u);
    // The running graph is the default one, which has no "extra", although the stored chain still
    // lists it.
    EXPECT_EQ(mixer.GetPostChain().GetNodeProcessor("extra"), nullptr);
    ASSERT_NE(mixer.GetPostChainFallback(), nullptr);
    EXPECT_EQ(*mixer.GetPostChainFallback(), MakeDefaultPostChain());
    EXPECT_EQ(mixer.GetPreChainFallback(), nullptr);
    EXPECT_EQ(ChainJson(mixer.GetGlobalChainConfig()), stored);
    // The stand-in stage inside "extra" doubles; the default passes the signal unchanged.
    StereoBlock fallingBack(64, 0.5f, 0.0f);
    ProcessInPlace(mixer, fallingBack);
    EXPECT_EQ(fallingBack.left[63], 0.5f);

    mixer.SetGlobalEqBandGain(3, -4.0);
    // The setting has to reach the stored chain that is not playing as well as the default that
    // is. With only the first it would not be heard now, and with only the second it would be lost
    // once the stored chain plays again.
    EXPECT_EQ(Stored(mixer.GetGlobalChainConfig().postChainGraph, kGlobalEqNodeId).params.at("highGain"), -4.0);
    EXPECT_EQ(Stored(*mixer.GetPostChainFallback(), kGlobalEqNodeId).params.at("highGain"), -4.0);
    EXPECT_EQ(Running(mixer.GetPostChain(), kGlobalEqNodeId).GetParameter("highGain"), -4.0);

    // Every preset apply re-applies the configuration: the default plays on, nothing is said again.
    const SignalGraph* playing = &mixer.GetPostChain();
    MultiPresetMixer::Lineup again;
    // Building fills a separate lineup, and the swap then puts it in place. Unlike
    // SetGlobalChainConfig below, this path accepts the chain known to fail, and the unchanged
    // address shows that the playing graph was kept rather than built again.
    mixer.BuildGlobalChains(mixer.GetGlobalChainConfig(), again);
    EXPECT_TRUE(again.chainFallbacks.empty());
    mixer.SwapInChains(again);
    EXPECT_EQ(&mixer.GetPostChain(), playing);
    // Asked for by the page, it is tried again, and refused.
    EXPECT_THROW(mixer.SetGlobalChainConfig(mixer.GetGlobalChainConfig()), GlobalChainError);
    // A new preparation falls back again to the default with the setting.
    mixer.Prepare(48000.0, 128);
    EXPECT_EQ(mixer.TakeChainFallbacks().size(), 1u);
    EXPECT_EQ(Running(mixer.GetPostChain(), kGlobalEqNodeId).GetParameter("highGain"), -4.0);

    // "nest1" no longer refers to "nest0", which stays in the library unused, so "nest16" is back
    // to 16 levels. The mixer notices nothing until it is prepared again.
    AddNestedComposites(library, 1); // mended: "nest1" holds its stage again
    mixer.Prepare(48000.0, 128);
    EXPECT_FALSE(mixer.HasChainFallbacks());
    EXPECT_EQ(mixer.GetPostChainFallback(), nullptr);
    EXPECT_NE(mixer.GetPostChain().GetNodeProcessor("extra"), nullptr);
    // This value was set while the default was playing, and it arrives here through the stored
    // chain.
    EXPECT_EQ(Running(mixer.GetPostChain(), kGlobalEqNodeId).GetParameter("highGain"), -4.0);
    StereoBlock block(128, 0.5f, 0.0f);
    ProcessInPlace(mixer, block);
    // The affine stage inside "extra" doubles 0.5 to 1.0, so the stored chain is really processing
    // the signal and not merely present.
    EXPECT_EQ(block.left[127], 1.0f);
}

} // namespace
} // namespace guitarfx
