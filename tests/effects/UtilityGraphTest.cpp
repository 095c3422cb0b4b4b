/*
 * Runs gain and mixer nodes inside a real signal graph and compares the stereo result with
 * hand-computed levels. Node and Edge describe the parts, Build turns them into a prepared graph,
 * and RunConstant sends one constant block through it. Gain and mixer types live in the shared
 * registry, so they are registered before the first test builds a graph and removed after the
 * last.
 */
#include <gtest/gtest.h>

#include <vector>

#include "effects/utility/GainEffect.h"
#include "effects/utility/MixerEffect.h"
#include "engine/EffectRegistry.h"
#include "engine/SignalGraph.h"

namespace guitarfx {
namespace {

// Gain and mixer nodes inside a running graph: the graph feeds a mixer edge by edge.
class UtilityGraphTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        RegisterGainEffect();
        RegisterMixerEffect();
    }
    static void TearDownTestSuite() {
        EffectRegistry::Instance().Unregister(kGainTypeKey);
        EffectRegistry::Instance().Unregister(kMixerTypeKey);
    }

    static GraphNode Node(std::string id, std::string type, std::map<std::string, double> params = {}) {
        GraphNode node;
        node.id = std::move(id);
        node.type = std::move(type);
        node.params = std::move(params);
        return node;
    }
    // By default an edge enters port 0 at unity gain; for the mixer the port decides which
    // numbered settings, such as mute_1, apply.
    static GraphEdge Edge(std::string from, std::string to, std::int32_t toPort = 0, double gain = 1.0) {
        GraphEdge edge;
        edge.from = std::move(from);
        edge.to = std::move(to);
        edge.toPort = toPort;
        edge.gain = gain;
        return edge;
    }

    // Runs a block of constant input (left 0.5, right -0.25) and returns the first output pair.
    static std::pair<float, float> RunConstant(SignalGraph& graph) {
        constexpr int n = 32;
        std::vector<float> left(n, 0.5f), right(n, -0.25f);
        ChannelPair pair{left.data(), right.data()};
        // Input and output are the same buffers, so the graph must cope with working in place. The
        // pair returned is read from the end of the block, and a second call continues with the
        // same graph state.
        graph.Process(&pair, &pair, n);
        return {left[n - 1], right[n - 1]};
    }

    static SignalGraph Build(std::vector<GraphNode> nodes, std::vector<GraphEdge> edges) {
        GraphDefinition definition;
        definition.nodes = std::move(nodes);
        definition.edges = std::move(edges);
        SignalGraph graph;
        graph.SetDefinition(definition);
        // The definition is in place before Prepare, and the block size of 32 matches what
        // RunConstant sends.
        graph.Prepare(48000.0, 32);
        return graph;
    }
};

TEST_F(UtilityGraphTest, GainNodeOfPlus24DecibelsScalesBy15_85) {
    SignalGraph graph = Build({Node("g", kGainTypeKey, {{"gainDb", 24.0}})}, {Edge("__input__", "g"), Edge("g", "__output__")});
    const auto [left, right] = RunConstant(graph);
    // 10^(24 / 20) = 15.85, so the left side reaches about 7.92: levels above 1 are not clipped.
    EXPECT_NEAR(left, 0.5f * 15.848932f, 1e-5);
    EXPECT_NEAR(right, -0.25f * 15.848932f, 1e-5);
}

TEST_F(UtilityGraphTest, MixerWeightsBranchesByPortLevelPanAndMute) {
    struct Case {
        const char* name;
        std::map<std::string, double> params;
        std::vector<GraphEdge> edges;
        float left;
        float right;
    };
    // The centre gain of an equal-power pan, the cosine of 45 degrees.
    constexpr float half = 0.70710678f;
    const std::vector<GraphEdge> twoBranches = {Edge("__input__", "split"), Edge("split", "a"), Edge("split", "b"),
                                                Edge("a", "mix", 0), Edge("b", "mix", 1), Edge("mix", "__output__")};
    // Works on a copy, so the extra edge of one case does not reach the others.
    auto with = [&](GraphEdge extra) {
        auto edges = twoBranches;
        edges.push_back(extra);
        return edges;
    };
    // Branch a doubles, branch b halves.
    const std::vector<Case> cases = {
        {"defaults: equal-power pan on both", {}, twoBranches, half * (1.0f + 0.25f), -half * (0.5f + 0.125f)},
        {"input 1 muted", {{"mute_1", 1.0}}, twoBranches, half * 1.0f, -half * 0.5f},
        {"input 0 hard left", {{"pan_0", -1.0}}, twoBranches, 1.0f + half * 0.25f, -half * 0.125f},
        {"input 0 hard right, clamped", {{"pan_0", 3.0}}, twoBranches, half * 0.25f, -(0.5f + half * 0.125f)},
        {"master level", {{"masterLevel", -6.0206}}, twoBranches, 0.5f * half * 1.25f, -0.5f * half * 0.625f},
        {"port 7 sums with its edge gain alone",
         {{"mute_0", 1.0}, {"mute_1", 1.0}},
         with(Edge("split", "mix", 7, 0.5)),
         0.25f,
         -0.125f},
        {"malformed keys are ignored", {{"level_x", 3.0}, {"pan_99999999999", 1.0}}, twoBranches,
         half * (1.0f + 0.25f), -half * (0.5f + 0.125f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SignalGraph graph;
        // Building is wrapped because one case carries keys whose index is not a number or exceeds
        // 32 bits; they must be ignored without an exception.
        ASSERT_NO_THROW(graph = Build({Node("split", kSplitterTypeKey), Node("a", kGainTypeKey, {{"gainDb", 6.0206}}),
                                       Node("b", kGainTypeKey, {{"gainDb", -6.0206}}), Node("mix", kMixerTypeKey, c.params)},
                                      c.edges));
        ASSERT_TRUE(graph.IsValid());
        const auto [left, right] = RunConstant(graph);
        // 6.0206 dB is a rounded figure for a factor of 2, which the tolerance allows for.
        EXPECT_NEAR(left, c.left, 1e-4);
        EXPECT_NEAR(right, c.right, 1e-4);
    }
}

TEST_F(UtilityGraphTest, MuteSetWhileRunningTakesEffectAtTheNextBlock) {
    SignalGraph graph = Build({Node("mix", kMixerTypeKey)},
                              {Edge("__input__", "mix", 0), Edge("__input__", "mix", 1), Edge("mix", "__output__")});
    // Both ports receive the same 0.5, so the sum is 0.707, and muting one of them halves it to
    // 0.354.
    EXPECT_NEAR(RunConstant(graph).first, 2.0f * 0.70710678f * 0.5f, 1e-6);
    graph.SetNodeParameter("mix", "mute_0", 1.0);
    EXPECT_NEAR(RunConstant(graph).first, 0.70710678f * 0.5f, 1e-6);
    // The change is also written to the stored definition. The mixer was built without parameters,
    // so at() would throw if the key had not been added.
    EXPECT_EQ(graph.GetDefinition().FindNode("mix")->params.at("mute_0"), 1.0);
}

} // namespace
} // namespace guitarfx
