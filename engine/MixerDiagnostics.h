#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/LevelStats.h"

namespace guitarfx {

class SignalGraph;

// One node in a level snapshot.
struct NodeLevelEntry {
    std::string scope;    // "pre", "preset" or "post"
    std::string presetId; // the slot's preset id for scope "preset", empty otherwise
    std::string nodeId;
    std::string nodeType; // as stored in its graph
    LevelStats levels;
    std::int32_t nonFiniteBlocks = 0; // blocks silenced for a NaN or infinite sample
};

// The mixer's three meters and every node of every graph: pre chain, slots in order, post chain.
struct SignalLevelSnapshot {
    LevelStats rawInput;
    LevelStats input;
    LevelStats output;
    std::int32_t nonFiniteInputBlocks = 0; // host input blocks silenced for a NaN or infinite sample
    std::vector<NodeLevelEntry> nodes;
};

// Appends the graph's nodes, in node id order, under one scope.
void AppendNodeLevels(std::vector<NodeLevelEntry>& nodes, const SignalGraph& graph, const std::string& scope,
                      const std::string& presetId);

// Adds one graph's figures to the mixer's: times add up (plain keys across graphs too), the real
// time and the latencies keep their largest value, and scoped keys get the prefix. The graph's own
// load is not used; call FinishDspLoad once every graph is merged.
void MergePerformanceStats(PerformanceStats& total, const PerformanceStats& graph, const std::string& prefix);

// dspLoadPercent from the merged times; 0 while no block has been timed. Slots run in parallel,
// so the load can exceed 100.
void FinishDspLoad(PerformanceStats& total);

} // namespace guitarfx
