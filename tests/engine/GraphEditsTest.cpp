/*
 * Checks the graph editing helpers on small graphs written as short edge text. Graph turns strings
 * such as "a>b" into nodes and edges, a test runs one helper on the result, and Edges renders the
 * edge list back into one string, so that order, ends and ports are compared together. The tests
 * build their own graphs and share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/GraphEdits.h"
#include "engine/SignalGraph.h"

namespace guitarfx {
namespace {

// Nodes named by the edge list's ends plus any extra ids; edges "a>b" on port 0.
GraphDefinition Graph(std::initializer_list<const char*> edges, std::initializer_list<const char*> extraNodes = {}) {
    GraphDefinition graph;
    auto addNode = [&](const std::string& id) {
        // An id that appears in several edges gets one node, placed at its first mention.
        if (graph.FindNode(id) == nullptr)
            graph.nodes.push_back({.id = id});
    };
    for (const char* text : edges) {
        const std::string edge = text;
        const auto arrow = edge.find('>');
        // Text without '>' becomes a self loop: find gives npos, so the first part is the whole
        // text, and npos + 1 wraps to 0, so the second part is too.
        graph.edges.push_back({.from = edge.substr(0, arrow), .to = edge.substr(arrow + 1)});
        addNode(graph.edges.back().from);
        addNode(graph.edges.back().to);
    }
    for (const char* id : extraNodes)
        addNode(id);
    return graph;
}

std::string Edges(const GraphDefinition& graph) {
    std::string text;
    for (const GraphEdge& edge : graph.edges) {
        text += (text.empty() ? "" : ",") + edge.from + ":" + std::to_string(edge.fromPort) + ">" + edge.to + ":" +
                std::to_string(edge.toPort);
    }
    return text;
}

TEST(GraphEdits, IsGraphAcyclic) {
    struct Case {
        const char* name;
        GraphDefinition graph;
        bool acyclic;
    };
    // x and y are added as edge ends after Graph has run, so they get no nodes.
    GraphDefinition danglingLoop = Graph({"a>b"});
    danglingLoop.edges.push_back({.from = "x", .to = "y"});
    danglingLoop.edges.push_back({.from = "y", .to = "x"});
    GraphDefinition repeatedIds = Graph({"a>b", "b>c"});
    // Pushed directly, because Graph would drop the second "b".
    repeatedIds.nodes.push_back({.id = "b"});
    const Case cases[] = {
        {"empty", {}, true},
        {"nodes without edges", Graph({}, {"a", "b"}), true},
        {"chain", Graph({"a>b", "b>c"}), true},
        {"split and join", Graph({"in>s", "s>m", "s>m", "s>x", "x>m", "m>out"}), true},
        {"self loop", Graph({"a>a"}), false},
        {"two-node loop", Graph({"in>a", "a>b", "b>a", "b>out"}), false},
        {"a loop between edge ends that are no nodes", danglingLoop, false},
        {"a repeated id is one vertex", repeatedIds, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsGraphAcyclic(c.graph), c.acyclic);
    }
}

TEST(GraphEdits, MakeUniqueNodeIdCountsUpFromOne) {
    EXPECT_EQ(MakeUniqueNodeId(Graph({}, {"a"}), "split"), "split");
    EXPECT_EQ(MakeUniqueNodeId(Graph({}, {"split"}), "split"), "split1");
    // The first free number wins: 1 is taken, 2 is free, and the later "split3" does not matter.
    EXPECT_EQ(MakeUniqueNodeId(Graph({}, {"split", "split1", "split3"}), "split"), "split2");
}

TEST(GraphEdits, CollapseRefusesASplitterWithASecondInput) {
    // A second edge into the splitter would be left pointing at a removed node.
    GraphDefinition graph = Graph({"in>s", "other>s", "s>m", "m>out"});
    graph.FindNode("s")->type = kSplitterTypeKey;
    graph.FindNode("m")->type = kMixerTypeKey;
    const std::string before = Edges(graph);
    // The refusal comes back as text, and edges and nodes must both be untouched: in, s, other, m
    // and out make the five.
    EXPECT_EQ(CollapseSplit(graph, "s", "m"), "Split is not connected correctly");
    EXPECT_EQ(Edges(graph), before);
    EXPECT_EQ(graph.nodes.size(), 5u);
}

TEST(GraphEdits, InsertingIntoASplitterBranchKeepsThePorts) {
    GraphDefinition graph = Graph({"in>out"});
    InsertSplitIntoEdge(graph, 0);
    ASSERT_EQ(FindEdgeAfterNode(graph, "split"), 1u);
    // Only the second branch leaves at port 1: it is still found by its node.
    graph.edges.erase(graph.edges.begin() + 1);
    const auto branch = FindEdgeAfterNode(graph, "split");
    ASSERT_TRUE(branch.has_value());
    // The branch edge split:1>mix:1 keeps its place and its source port but now ends at fx:0. The
    // new edge fx:0>mix:1 goes to the end of the list and carries the old target port.
    InsertIntoEdge(graph, *branch, "fx");
    EXPECT_EQ(Edges(graph), "in:0>split:0,split:1>fx:0,mix:0>out:0,fx:0>mix:1");
}

TEST(GraphEdits, MergeResourceBindingTakesOnlyWhatTheUpdateCarries) {
    ResourceBinding binding{.resourceType = "nam", .resourceId = "a", .embeddedId = "e", .parameterId = "p",
                            .parameterValue = 1.0, .parameters = {{"p", 1.0}}};
    MergeResourceBinding(binding, {});
    EXPECT_EQ(binding.resourceId, "a");
    EXPECT_EQ(binding.parameterValue, 1.0);
    EXPECT_EQ(binding.parameters.size(), 1u);
    // A new file path clears the old resourceId, and the parameters are replaced as a whole, so
    // "p" is gone rather than merged with "q". The embeddedId, which the update leaves empty,
    // stays.
    MergeResourceBinding(binding, {.filePath = "/x.nam", .parameters = {{"q", 2.0}}});
    EXPECT_EQ(binding.resourceId, "");
    EXPECT_EQ(binding.filePath, std::filesystem::path("/x.nam"));
    EXPECT_EQ(binding.parameters, (std::map<std::string, double>{{"q", 2.0}}));
    EXPECT_EQ(binding.embeddedId, "e");
}

} // namespace
} // namespace guitarfx
