/*
 * Gathers per-graph meter and timing data into mixer-wide results. Merging accumulates into the
 * same total graph by graph, and the load percentage is derived last, from the merged sums.
 */
#include "engine/MixerDiagnostics.h"

#include <algorithm>

#include "engine/SignalGraph.h"

namespace guitarfx {

void AppendNodeLevels(std::vector<NodeLevelEntry>& nodes, const SignalGraph& graph, const std::string& scope,
                      const std::string& presetId) {
    for (SignalGraph::NodeLevel& node : graph.GetNodeLevels()) {
        nodes.push_back(
            {scope, presetId, std::move(node.nodeId), std::move(node.nodeType), node.levels, node.nonFiniteBlocks});
    }
}

void MergePerformanceStats(PerformanceStats& total, const PerformanceStats& graph, const std::string& prefix) {
    total.totalProcessingTimeUs += graph.totalProcessingTimeUs;
    // The largest value is kept, not the sum, so graphs covering the same block do not stretch the
    // time the load is measured against.
    total.realTimeUs = std::max(total.realTimeUs, graph.realTimeUs);
    for (const auto& [id, time] : graph.nodeProcessingTimesUs) {
        total.nodeProcessingTimesUs[id] += time;
    }
    // A graph without scoped entries supplies its plain ones, so its nodes still appear under the
    // prefix.
    const auto& scopedTimes =
        graph.scopedNodeProcessingTimesUs.empty() ? graph.nodeProcessingTimesUs : graph.scopedNodeProcessingTimesUs;
    for (const auto& [key, time] : scopedTimes) {
        total.scopedNodeProcessingTimesUs[prefix + key] += time;
    }
    for (const auto& [id, latency] : graph.nodeLatencySamples) {
        // A new key starts at 0, so the first positive latency is taken as it is.
        auto& merged = total.nodeLatencySamples[id];
        merged = std::max(merged, latency);
    }
    const auto& scopedLatencies =
        graph.scopedNodeLatencySamples.empty() ? graph.nodeLatencySamples : graph.scopedNodeLatencySamples;
    for (const auto& [key, latency] : scopedLatencies) {
        auto& merged = total.scopedNodeLatencySamples[prefix + key];
        merged = std::max(merged, latency);
    }
}

void FinishDspLoad(PerformanceStats& total) {
    // Merged times of 300 and 500 over a real time of 1000 give 80.
    total.dspLoadPercent = total.realTimeUs > 0.0 ? total.totalProcessingTimeUs / total.realTimeUs * 100.0 : 0.0;
}

} // namespace guitarfx
