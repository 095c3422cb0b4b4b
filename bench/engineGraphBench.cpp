/*
 * Measures how a signal graph's own cost grows with the number of nodes and the block size. Each
 * case builds a serial chain, sets it on the graph, prepares the graph and then processes the same
 * buffers over and over in place.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/SignalGraph.h"

namespace {

using guitarfx::ChannelPair;
using guitarfx::GraphDefinition;
using guitarfx::GraphEdge;
using guitarfx::GraphNode;
using guitarfx::SignalGraph;

// A serial chain of pass-through nodes between input and output: what the graph itself costs
// per block (clearing, edge feeding, metering, timing, figures) with no DSP in the nodes.
GraphDefinition PassThroughChain(int nodeCount) {
    GraphDefinition definition;
    std::string previous = guitarfx::kInputNodeId;
    for (int i = 0; i < nodeCount; ++i) {
        GraphNode node;
        node.id = "node" + std::to_string(i);
        node.type = "bench-passthrough";
        definition.nodes.push_back(node);
        definition.edges.push_back(GraphEdge{previous, node.id});
        previous = node.id;
    }
    // Closes the chain, giving one edge more than there are nodes: 33 for 32 nodes. Without it the
    // last node would not reach the output.
    definition.edges.push_back(GraphEdge{previous, guitarfx::kOutputNodeId});
    return definition;
}

void GraphOverheadPerBlock(benchmark::State& state) {
    const auto nodeCount = static_cast<int>(state.range(0));
    const auto blockSize = static_cast<int>(state.range(1));
    SignalGraph graph;
    graph.SetDefinition(PassThroughChain(nodeCount));
    graph.Prepare(48000.0, blockSize);
    std::vector<float> left(blockSize, 0.25f), right(blockSize, -0.25f);
    ChannelPair pair{left.data(), right.data()};
    for (auto _ : state) {
        // Inside the timed loop on purpose of the measure: the tempo call is counted as part of
        // each block.
        graph.SetTempo(120.0);
        graph.Process(&pair, &pair, blockSize);
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * blockSize);
    // Work done once per block is spread over its samples here, so 12.8 microseconds reads as 100n
    // at 128 samples but 25n at 512.
    state.counters["ns/sample"] = benchmark::Counter(static_cast<double>(state.iterations() * blockSize),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Every node count is run with every block size, 12 cases in all.
BENCHMARK(GraphOverheadPerBlock)->ArgsProduct({{4, 12, 32}, {64, 128, 256, 512}})->ArgNames({"nodes", "block"});

} // namespace
