/*
 * Builds the two default global chains and converts the global chain settings to and from JSON.
 * Both defaults come from MakeChain, which strings two disabled stages between the reserved input
 * and output nodes. Reading takes the scalars first, then the graphs, and finally swaps in a
 * default chain for a graph that is still empty. The graphs themselves go through the plain JSON
 * form of GraphDefinition.
 */
#include "engine/GlobalChainConfig.h"

#include <nlohmann/json.hpp>

#include "engine/GraphNodeDefaults.h"
#include "engine/JsonRead.h"

namespace guitarfx {

using nlohmann::json;

namespace {

struct ChainStage {
    const char* id;
    const char* type;
    const char* category;
    const char* label;
};

// Yields four nodes and three edges in signal order. The edges use default ports and a gain of
// 1.0.
GraphDefinition MakeChain(const ChainStage& first, const ChainStage& second) {
    GraphDefinition graph;
    graph.nodes.push_back({.id = kInputNodeId, .type = kInputNodeType});
    for (const auto& stage : {first, second}) {
        GraphNode node{.id = stage.id, .type = stage.type, .category = stage.category, .label = stage.label};
        node.enabled = false; // a default chain passes the signal unchanged until a stage is switched on
        // The defaults are looked up for the node's type, so the type has to be set before this
        // call.
        FillNodeDefaultParams(node);
        graph.nodes.push_back(std::move(node));
    }
    graph.nodes.push_back({.id = kOutputNodeId, .type = kOutputNodeType});
    graph.edges.push_back({.from = kInputNodeId, .to = first.id});
    graph.edges.push_back({.from = first.id, .to = second.id});
    graph.edges.push_back({.from = second.id, .to = kOutputNodeId});
    return graph;
}

// A missing key or a value that is not an object leaves the graph as the caller passed it, without
// an error.
void ReadChainGraph(const json& j, const char* key, GraphDefinition& graph) {
    if (const auto found = j.find(key); found != j.end() && found->is_object()) {
        from_json(*found, graph);
    }
}

} // namespace

GraphDefinition MakeDefaultPreChain() {
    return MakeChain({kGlobalGateNodeId, kNoiseGateTypeKey, "dynamics", "Noise Gate"},
                     {kGlobalTransposeNodeId, kTransposeTypeKey, "modulation", "Transpose"});
}

GraphDefinition MakeDefaultPostChain() {
    return MakeChain({kGlobalEqNodeId, kParametricEqTypeKey, "eq", "Global EQ"},
                     {kGlobalDoublerNodeId, kDoublerTypeKey, "modulation", "Doubler"});
}

void to_json(json& j, const GlobalChainConfig& config) {
    j = json::object();
    j["inputGain"] = config.inputGain;
    j["monoMode"] = config.monoMode;
    j["inputChannel"] = config.inputChannel;
    j["autoLevelInput"] = config.autoLevelInput;
    j["outputGain"] = config.outputGain;
    j["autoLevelOutput"] = config.autoLevelOutput;
    j["limiterEnabled"] = config.limiterEnabled;
    to_json(j["preChainGraph"], config.preChainGraph);
    to_json(j["postChainGraph"], config.postChainGraph);
}

// A missing scalar falls back to the default given here, whatever the config held before. A j that
// is not an object throws at the first read.
void from_json(const json& j, GlobalChainConfig& config) {
    config.inputGain = j.value("inputGain", 0.0);
    config.monoMode = j.value("monoMode", false);
    config.inputChannel = detail::ReadInt32(j, "inputChannel", 0);
    config.autoLevelInput = j.value("autoLevelInput", false);
    config.outputGain = j.value("outputGain", 0.0);
    config.autoLevelOutput = j.value("autoLevelOutput", false);
    config.limiterEnabled = j.value("limiterEnabled", false);
    ReadChainGraph(j, "preChainGraph", config.preChainGraph);
    ReadChainGraph(j, "postChainGraph", config.postChainGraph);
    // HasContent also counts edges, so a graph with edges but no nodes is kept as read.
    if (!config.preChainGraph.HasContent()) {
        config.preChainGraph = MakeDefaultPreChain();
    }
    if (!config.postChainGraph.HasContent()) {
        config.postChainGraph = MakeDefaultPostChain();
    }
}

} // namespace guitarfx
