/*
 * Applies blend definitions, given as JSON, to graph nodes and compares the resources, config and
 * label that result. The first two tests hand the same node to ApplyBlendDefinition several times,
 * so a call must replace the resources left by the one before it. The last test goes through
 * ResolveBlendNodesInGraph, which looks the definition up in a list by the node's blendId, and
 * checks that nodes without a usable blend keep what they had.
 */
#include <gtest/gtest.h>

#include "engine/MultiPresetMixer.h"
#include "library/BlendResolution.h"

namespace guitarfx {
namespace {

using nlohmann::json;

// The node starts with one "old-model" resource and no blendMode, so a test can tell a node that
// was resolved from one that was left alone.
GraphNode BlendNode(const std::string& blendId, const std::string& label = "") {
    GraphNode node;
    node.id = "n1";
    node.type = kNamBlendTypeKey;
    node.label = label;
    node.config["blendId"] = blendId;
    ResourceBinding old;
    old.resourceType = "nam";
    old.resourceId = "old-model";
    node.resources.push_back(old);
    return node;
}

// The values stay optional, so a binding without a position fails the comparison instead of
// passing as 0.
std::vector<std::optional<double>> Positions(const GraphNode& node) {
    std::vector<std::optional<double>> positions;
    for (const ResourceBinding& binding : node.resources) {
        positions.push_back(binding.parameterValue);
    }
    return positions;
}

TEST(BlendResolutionTest, ModelsSpreadEvenlyAndOddEntriesStillCount) {
    GraphNode node = BlendNode("b");
    ASSERT_TRUE(ApplyBlendDefinition(node, json{{"models", {"m1", "m2", "m3"}}, {"name", "Trio"}}));
    // Positions run from 0 to 1 by index / (count - 1), here 0/2, 1/2 and 2/2.
    EXPECT_EQ(Positions(node), (std::vector<std::optional<double>>{0.0, 0.5, 1.0}));
    EXPECT_EQ(node.resources[2].resourceId, "m3");
    EXPECT_EQ(node.resources[2].resourceType, "nam");
    EXPECT_EQ(node.config["blendMode"], "interpolate");
    EXPECT_EQ(node.label, "Trio");

    // With one model that division would be by zero, so the single model sits at 0.
    ASSERT_TRUE(ApplyBlendDefinition(node, json{{"models", {"solo"}}, {"blendMode", "switch"}, {"name", "Other"}}));
    EXPECT_EQ(Positions(node), (std::vector<std::optional<double>>{0.0}));
    EXPECT_EQ(node.config["blendMode"], "switch");
    EXPECT_EQ(node.label, "Trio") << "a label the node already has stays";

    // The number 5 gives no resource, yet "c" ends at 1.0. Index and count must therefore come
    // from the same list: mixing the full list with the filtered one would give 1/2 or 2/1.
    ASSERT_TRUE(ApplyBlendDefinition(node, json{{"models", {"a", 5, "c"}}}));
    EXPECT_EQ(Positions(node), (std::vector<std::optional<double>>{0.0, 1.0}));
}

TEST(BlendResolutionTest, MappingsCarryTheirParameters) {
    GraphNode node = BlendNode("b");
    // Neither mapping has a value, so both get the even spread, and it is also stored in
    // parameters under the parameter id.
    const json blend = {{"modelMappings",
                         {{{"id", "lo"}, {"parameterId", "gain"}}, {{"id", "hi"}, {"parameterId", "gain"}}}}};
    ASSERT_TRUE(ApplyBlendDefinition(node, blend));
    ASSERT_EQ(node.resources.size(), 2u);
    EXPECT_EQ(node.resources[0].parameters, (std::map<std::string, double>{{"gain", 0.0}}));
    EXPECT_EQ(node.resources[1].parameters, (std::map<std::string, double>{{"gain", 1.0}}));
    EXPECT_EQ(node.resources[1].parameterId, "gain");

    const json mixed = {{"modelMappings",
                         {{{"id", "a"}, {"parameterValue", 0.7}},
                          "skipped but counted",
                          {{"id", ""}},
                          {{"id", "b"}, {"parameterId", "x"}, {"parameterValue", 0.25}},
                          {{"id", "c"}, {"parameterId", "x"}, {"parameters", {{"y", 2}, {"z", "no"}}}}}}};
    ASSERT_TRUE(ApplyBlendDefinition(node, mixed));
    ASSERT_EQ(node.resources.size(), 3u);
    EXPECT_EQ(node.resources[0].parameterValue, 0.0) << "no parameter id: the value ends at 0";
    EXPECT_TRUE(node.resources[0].parameters.empty());
    // A value given in the mapping beats the spread, which would put this entry at 3/4.
    EXPECT_EQ(node.resources[1].parameterValue, 0.25);
    EXPECT_EQ(node.resources[1].parameters, (std::map<std::string, double>{{"x", 0.25}}));
    EXPECT_EQ(node.resources[2].parameterValue, 0.0);
    // An explicit parameters object is taken over in place of an entry for "x", and its
    // non-numeric "z" is dropped. As "x" has no value there, the position is 0 and not 4/4.
    EXPECT_EQ(node.resources[2].parameters, (std::map<std::string, double>{{"y", 2.0}}));
}

TEST(BlendResolutionTest, NodesWithoutAUsableBlendStayAsTheyAre) {
    const json list = json::array({json{{"id", "empty"}, {"models", json::array()}, {"modelMappings", json::array()}},
                                   json{{"id", "good"}, {"models", {"m1", "m2"}}, {"name", "Good"}}});
    GraphDefinition graph;
    graph.nodes = {BlendNode("missing", "Keep"), BlendNode("empty", "Keep"), BlendNode("", "Keep"), BlendNode("good")};
    graph.nodes.push_back(BlendNode("good"));
    // This node names an existing blend but has another type, so it shows that the type is checked
    // as well as the id.
    graph.nodes.back().type = "amp_nam";

    GraphDefinition untouched = graph;
    // Node 3 would match the key "good" here, but an object keyed by id is not searched.
    ResolveBlendNodesInGraph(untouched, json{{"good", list[1]}});
    EXPECT_EQ(untouched.nodes[3].resources[0].resourceId, "old-model") << "a list that is not an array";

    ResolveBlendNodesInGraph(graph, list);
    for (int i : {0, 1, 2, 4}) {
        EXPECT_EQ(graph.nodes[i].resources.size(), 1u) << i;
        EXPECT_EQ(graph.nodes[i].resources[0].resourceId, "old-model") << i;
        EXPECT_EQ(graph.nodes[i].config.count("blendMode"), 0u) << i;
    }
    EXPECT_EQ(graph.nodes[3].resources.size(), 2u);
    EXPECT_EQ(graph.nodes[3].label, "Good");
}

} // namespace
} // namespace guitarfx
