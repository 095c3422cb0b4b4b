/*
 * Compares the same chain of nodes placed directly in a graph and wrapped in one composite node.
 * Chain builds the node list for both, and also the outer graph that holds the composite. Both
 * cases then go through RunBlocks, so the gap between their figures at the same block size is the
 * price of the wrapping.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/CompositeEffectLibrary.h"
#include "engine/SignalGraph.h"

namespace {

using guitarfx::ChannelPair;
using guitarfx::CompositeEffectDefinition;
using guitarfx::CompositeEffectLibrary;
using guitarfx::GraphDefinition;
using guitarfx::GraphEdge;
using guitarfx::GraphNode;
using guitarfx::SignalGraph;

// Links each node to the one before it, so n nodes need n + 1 edges: 12 nodes give 13, and 0 would
// leave one edge from input straight to output.
GraphDefinition Chain(int nodeCount, const std::string& type) {
    GraphDefinition definition;
    std::string previous = guitarfx::kInputNodeId;
    for (int i = 0; i < nodeCount; ++i) {
        GraphNode node;
        node.id = "node" + std::to_string(i);
        node.type = type;
        definition.nodes.push_back(node);
        definition.edges.push_back(GraphEdge{previous, node.id});
        previous = node.id;
    }
    definition.edges.push_back(GraphEdge{previous, guitarfx::kOutputNodeId});
    return definition;
}

// The caller must have set the graph's definition already, since Prepare runs first here.
void RunBlocks(benchmark::State& state, SignalGraph& graph, int blockSize) {
    graph.Prepare(48000.0, blockSize);
    std::vector<float> left(blockSize, 0.25f), right(blockSize, -0.25f);
    // The pair serves as input and output, so each block starts from what the last one left in the
    // buffers.
    ChannelPair pair{left.data(), right.data()};
    for (auto _ : state) {
        graph.SetTempo(120.0);
        graph.Process(&pair, &pair, blockSize);
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
    }
    // Elapsed time over samples, held in seconds: 64 samples in 6.4 microseconds show as 100n.
    state.counters["ns/sample"] = benchmark::Counter(static_cast<double>(state.iterations() * blockSize),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Twelve pass-through nodes straight in the graph: the reference for the composite cases.
void InlineNodes(benchmark::State& state) {
    const auto blockSize = static_cast<int>(state.range(0));
    SignalGraph graph;
    graph.SetDefinition(Chain(12, "bench-passthrough"));
    RunBlocks(state, graph, blockSize);
}

// The same twelve nodes inside one composite node: what wrapping them costs per block.
void NodesInOneComposite(benchmark::State& state) {
    const auto blockSize = static_cast<int>(state.range(0));
    // Declared before the graph, so it is destroyed after it and outlives every use below.
    CompositeEffectLibrary library;
    CompositeEffectDefinition definition;
    definition.id = "bench-stack";
    definition.name = "Bench stack";
    definition.innerGraph = Chain(12, "bench-passthrough");
    library.AddOrUpdateDefinition(definition);
    SignalGraph graph;
    // The graph is handed only this string, not the library; the part after the colon must equal
    // the definition's id.
    graph.SetDefinition(Chain(1, "composite:bench-stack"));
    RunBlocks(state, graph, blockSize);
}

BENCHMARK(InlineNodes)->Arg(64)->Arg(128)->Arg(512)->ArgNames({"block"});
BENCHMARK(NodesInOneComposite)->Arg(64)->Arg(128)->Arg(512)->ArgNames({"block"});

} // namespace
