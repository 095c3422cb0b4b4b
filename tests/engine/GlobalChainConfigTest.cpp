/*
 * Checks the exact default chains and how GlobalChainConfig is read from and written to JSON. The
 * fixture registers four passthrough types with default parameters, because the default chains
 * take their parameters from the registry; one test does without the fixture and finds none.
 * Graphs are compared through PlainGraph, so a single comparison covers nodes, edges and
 * parameters. The reading tests show which input falls back to defaults and which throws.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/EffectRegistry.h"
#include "engine/GlobalChainConfig.h"

namespace guitarfx {
namespace {

using nlohmann::json;

// Object keys compare regardless of order, but arrays compare element by element, so the order of
// nodes and edges counts.
json PlainGraph(const GraphDefinition& graph) {
    json j;
    to_json(j, graph);
    return j;
}

// Stand-ins for the four stage effects, with the parameters the default chains are built from.
class GlobalChainConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The parameter values in this method come back in the expected documents of
        // DefaultChainsAreExact, so both must change together.
        Add(kNoiseGateTypeKey, "dynamics_gate", {{"thresholdDb", -60.0}, {"attackMs", 1.0}, {"releaseMs", 50.0}});
        Add(kTransposeTypeKey, "transpose", {{"semitones", 0.0}, {"mix", 1.0}});
        Add(kParametricEqTypeKey, "eq_parametric",
            {{"lowGain", 0.0}, {"lowFreq", 100.0}, {"lowMidGain", 0.0}, {"lowMidFreq", 400.0}, {"lowMidQ", 1.0},
             {"highMidGain", 0.0}, {"highMidFreq", 2000.0}, {"highMidQ", 1.0}, {"highGain", 0.0}, {"highFreq", 8000.0}});
        Add(kDoublerTypeKey, "doubler", {{"time", 6.0}, {"mix", 0.3}});
    }
    // Left registered, these types would give parameters to the chain in
    // GlobalChainConfigUnregisteredTest, which expects none.
    void TearDown() override {
        for (const char* key : {kNoiseGateTypeKey, kTransposeTypeKey, kParametricEqTypeKey, kDoublerTypeKey}) {
            EffectRegistry::Instance().Unregister(key);
        }
    }
    static void Add(const char* key, const char* alias, const std::vector<std::pair<std::string, double>>& params) {
        EffectDefinition definition;
        definition.type = key;
        definition.aliases = {alias};
        for (const auto& [name, value] : params) {
            definition.parameters.push_back({.key = name, .defaultValue = value});
        }
        // The function itself is passed as the factory; no processor is built here.
        EffectRegistry::Instance().Register(key, definition, MakePassthroughProcessor);
    }
};

TEST_F(GlobalChainConfigTest, DefaultChainsAreExact) {
    // The parameters must match those given in SetUp, while ids, labels, categories and the
    // disabled state come from the chain builder, as Add sets none of them.
    const json expectedPre = json::parse(R"({
        "nodes": [
            {"id": "__input__", "type": "input"},
            {"id": "global_gate", "type": "e8388de1-d262-4123-a123-8dbc56f657bc", "category": "dynamics",
             "label": "Noise Gate", "enabled": false,
             "params": {"thresholdDb": -60.0, "attackMs": 1.0, "releaseMs": 50.0}},
            {"id": "global_transpose", "type": "9b89cc46-e05b-4f06-981e-1d74d1f628cf", "category": "modulation",
             "label": "Transpose", "enabled": false, "params": {"semitones": 0.0, "mix": 1.0}},
            {"id": "__output__", "type": "output"}],
        "edges": [
            {"from": "__input__", "to": "global_gate"},
            {"from": "global_gate", "to": "global_transpose"},
            {"from": "global_transpose", "to": "__output__"}]})");
    // Equality is exact even for 0.3, since the literal in SetUp and the text parsed here round to
    // the same double.
    const json expectedPost = json::parse(R"({
        "nodes": [
            {"id": "__input__", "type": "input"},
            {"id": "global_eq", "type": "4b4025ca-64cd-4180-be79-81873b618dba", "category": "eq",
             "label": "Global EQ", "enabled": false,
             "params": {"lowGain": 0.0, "lowFreq": 100.0, "lowMidGain": 0.0, "lowMidFreq": 400.0, "lowMidQ": 1.0,
                        "highMidGain": 0.0, "highMidFreq": 2000.0, "highMidQ": 1.0, "highGain": 0.0,
                        "highFreq": 8000.0}},
            {"id": "global_doubler", "type": "778aaef4-40e3-4efa-8782-6a8bfa1d1661", "category": "modulation",
             "label": "Doubler", "enabled": false, "params": {"time": 6.0, "mix": 0.3}},
            {"id": "__output__", "type": "output"}],
        "edges": [
            {"from": "__input__", "to": "global_eq"},
            {"from": "global_eq", "to": "global_doubler"},
            {"from": "global_doubler", "to": "__output__"}]})");
    EXPECT_EQ(PlainGraph(MakeDefaultPreChain()), expectedPre);
    EXPECT_EQ(PlainGraph(MakeDefaultPostChain()), expectedPost);

    const auto pre = MakeDefaultPreChain();
    // The plain form leaves out default ports and gains, and even a gain a hair away from 1.0, so
    // the comparison above cannot prove these fields; they are read directly here.
    for (const auto& edge : pre.edges) {
        EXPECT_EQ(edge.fromPort, 0);
        EXPECT_EQ(edge.toPort, 0);
        EXPECT_EQ(edge.gain, 1.0);
    }
}

TEST(GlobalChainConfigUnregisteredTest, DefaultChainWithoutRegisteredTypesHasNoParameters) {
    const auto pre = MakeDefaultPreChain();
    // Input, two stages and output: the structure stands without the registry, and only the
    // parameters are missing.
    ASSERT_EQ(pre.nodes.size(), 4u);
    for (const auto& node : pre.nodes) {
        EXPECT_TRUE(node.params.empty()) << node.id;
    }
    // Index 1 is the gate, right after the input node. Its disabled state does not depend on a
    // registered definition.
    EXPECT_FALSE(pre.nodes[1].enabled);
}

TEST_F(GlobalChainConfigTest, MissingOrNonObjectGraphsReadAsTheDefaultChains) {
    // A graph counts as missing when it is absent, null, an array, a text or a number, and also
    // when it is an object without nodes. None of these throws, unlike a wrong kind in the other
    // settings.
    const char* documents[] = {
        R"({})",
        R"({"preChainGraph": [], "postChainGraph": "x"})",
        R"({"preChainGraph": null, "postChainGraph": 3})",
        R"({"preChainGraph": {}, "postChainGraph": {"nodes": []}})",
    };
    for (const char* text : documents) {
        GlobalChainConfig config;
        from_json(json::parse(text), config);
        EXPECT_EQ(PlainGraph(config.preChainGraph), PlainGraph(MakeDefaultPreChain())) << text;
        EXPECT_EQ(PlainGraph(config.postChainGraph), PlainGraph(MakeDefaultPostChain())) << text;
        // None of the documents contains these keys, so they read as zero or false.
        EXPECT_EQ(config.inputGain, 0.0);
        EXPECT_FALSE(config.monoMode);
        EXPECT_EQ(config.inputChannel, 0);
        EXPECT_FALSE(config.autoLevelInput);
        EXPECT_EQ(config.outputGain, 0.0);
        EXPECT_FALSE(config.autoLevelOutput);
        EXPECT_FALSE(config.limiterEnabled);
    }
}

TEST_F(GlobalChainConfigTest, WritesNineKeysAndGraphsAsTheyAre) {
    GlobalChainConfig config;
    config.inputGain = -3.5;
    config.monoMode = true;
    config.inputChannel = 1;
    config.autoLevelInput = true;
    config.outputGain = 2.0;
    config.autoLevelOutput = true;
    config.limiterEnabled = true;
    // Disabled on purpose, since enabled is written only when false. The pre chain stays empty, to
    // show that writing does not fill in the default chain.
    config.postChainGraph.nodes.push_back({.id = "g", .type = "gain", .enabled = false});

    json written;
    to_json(written, config);
    // Compared as text, so number forms count too: 2.0 must not become 2. The keys are in
    // alphabetical order because nlohmann::json keeps objects sorted.
    EXPECT_EQ(written.dump(),
              R"({"autoLevelInput":true,"autoLevelOutput":true,"inputChannel":1,"inputGain":-3.5,"limiterEnabled":true,)"
              R"("monoMode":true,"outputGain":2.0,"postChainGraph":{"edges":[],"nodes":[{"enabled":false,"id":"g","type":"gain"}]},)"
              R"("preChainGraph":{"edges":[],"nodes":[]}})");

    GlobalChainConfig readBack;
    // Goes through text again, so the values must survive printing and parsing and not just the
    // in-memory form.
    from_json(json::parse(written.dump()), readBack);
    EXPECT_EQ(readBack.inputGain, -3.5);
    EXPECT_TRUE(readBack.monoMode);
    EXPECT_EQ(readBack.inputChannel, 1);
    EXPECT_TRUE(readBack.autoLevelInput);
    EXPECT_EQ(readBack.outputGain, 2.0);
    EXPECT_TRUE(readBack.autoLevelOutput);
    EXPECT_TRUE(readBack.limiterEnabled);
    EXPECT_EQ(PlainGraph(readBack.postChainGraph), written["postChainGraph"]) << "plain form: the type stays as written";
    // An empty chain does not survive the round trip: it is written without nodes, and that reads
    // back as the default chain.
    EXPECT_EQ(PlainGraph(readBack.preChainGraph), PlainGraph(MakeDefaultPreChain()));
}

TEST_F(GlobalChainConfigTest, ValueOfTheWrongKindThrowsAfterTheKeysBeforeIt) {
    GlobalChainConfig config;
    // Fields are assigned one by one in the reader's own order, so the failure at inputChannel
    // leaves inputGain and monoMode already changed. The order in the document does not matter, as
    // the parsed object sorts its keys. A caller that needs all or nothing has to read into a
    // separate config.
    EXPECT_THROW(from_json(json::parse(R"({"inputGain": 4, "monoMode": true, "inputChannel": "left"})"), config),
                 json::type_error);
    EXPECT_EQ(config.inputGain, 4.0);
    EXPECT_TRUE(config.monoMode);

    // The number 1 is not taken as a boolean, and 1e12 is a number but too large for an int, which
    // is reported as a type error as well. The last document shows that an error inside a graph's
    // node is passed on instead of leading to the default chain.
    for (const char* text : {R"({"limiterEnabled": 1})", R"({"outputGain": "loud"})", R"({"inputChannel": 1e12})",
                             R"({"preChainGraph": {"nodes": [{"id": 5}]}})"}) {
        GlobalChainConfig other;
        EXPECT_THROW(from_json(json::parse(text), other), json::type_error) << text;
    }
}

} // namespace
} // namespace guitarfx
