/*
 * Checks how the performance figures of several graphs are merged into one total.
 * MergePerformanceStats is called once per graph with a key prefix, and FinishDspLoad then derives
 * the load from the merged sums, so it has to come last. The two tests cover graphs that bring
 * scoped figures and a graph that brings only plain ones.
 */
#include <gtest/gtest.h>

#include "engine/MixerDiagnostics.h"

namespace guitarfx {
namespace {

// The same maps fill the plain and the scoped figures, so a merge that added the plain ones on top
// of the scoped ones would show up as doubled times.
PerformanceStats Figures(double total, double realTime, std::map<std::string, double> times,
                         std::map<std::string, std::int32_t> latencies) {
    PerformanceStats figures;
    figures.totalProcessingTimeUs = total;
    figures.realTimeUs = realTime;
    figures.dspLoadPercent = 999.0; // a graph's own load is never used
    figures.nodeProcessingTimesUs = times;
    figures.scopedNodeProcessingTimesUs = times;
    figures.nodeLatencySamples = latencies;
    figures.scopedNodeLatencySamples = latencies;
    return figures;
}

TEST(MixerDiagnosticsTest, MergingAddsTimesKeepsLargestLatencyAndScopesKeys) {
    PerformanceStats total;
    MergePerformanceStats(total, Figures(10.0, 1333.0, {{"gate", 10.0}}, {{"gate", 0}}), "pre::");
    MergePerformanceStats(total, Figures(40.0, 1333.0, {{"amp", 30.0}, {"cab", 10.0}}, {{"amp", 5}, {"cab", 64}}),
                          "lead::");
    MergePerformanceStats(total, Figures(25.0, 1333.0, {{"amp", 25.0}}, {{"amp", 12}}), "clean::");
    // This graph has no real time of its own, and the total must still keep 1333 from the others.
    MergePerformanceStats(total, Figures(5.0, 0.0, {{"eq", 5.0}}, {{"eq", 0}}), "post::");
    FinishDspLoad(total);

    // Processing times add up, 10 + 40 + 25 + 5 = 80, while the block's real time is shared by the
    // graphs and not summed. The load is therefore about 6 percent.
    EXPECT_DOUBLE_EQ(total.totalProcessingTimeUs, 80.0);
    EXPECT_DOUBLE_EQ(total.realTimeUs, 1333.0);
    EXPECT_DOUBLE_EQ(total.dspLoadPercent, 80.0 / 1333.0 * 100.0);
    // Plain keys merge nodes of the same name: "amp" takes 30 + 25 = 55 here, and its latency
    // further down is the larger of 5 and 12. The prefixed keys keep the two apart.
    EXPECT_EQ(total.nodeProcessingTimesUs,
              (std::map<std::string, double>{{"amp", 55.0}, {"cab", 10.0}, {"eq", 5.0}, {"gate", 10.0}}));
    EXPECT_EQ(total.scopedNodeProcessingTimesUs,
              (std::map<std::string, double>{{"clean::amp", 25.0},
                                             {"lead::amp", 30.0},
                                             {"lead::cab", 10.0},
                                             {"post::eq", 5.0},
                                             {"pre::gate", 10.0}}));
    EXPECT_EQ(total.nodeLatencySamples, (std::map<std::string, std::int32_t>{{"amp", 12}, {"cab", 64}, {"eq", 0}, {"gate", 0}}));
    EXPECT_EQ(total.scopedNodeLatencySamples.at("lead::amp"), 5);
    EXPECT_EQ(total.scopedNodeLatencySamples.at("clean::amp"), 12);
}

TEST(MixerDiagnosticsTest, PlainFiguresStandInForMissingScopedOnesAndNoBlockMeansNoLoad) {
    PerformanceStats graph;
    // Only the plain maps are filled, so the scoped results have to be made from them and the
    // prefix.
    graph.nodeProcessingTimesUs = {{"drive", 4.0}};
    graph.nodeLatencySamples = {{"drive", 3}};
    PerformanceStats total;
    MergePerformanceStats(total, graph, "a::");
    FinishDspLoad(total);
    EXPECT_EQ(total.scopedNodeProcessingTimesUs, (std::map<std::string, double>{{"a::drive", 4.0}}));
    EXPECT_EQ(total.scopedNodeLatencySamples, (std::map<std::string, std::int32_t>{{"a::drive", 3}}));
    // With no real time to divide by, the load is 0 instead of an infinite value.
    EXPECT_EQ(total.realTimeUs, 0.0);
    EXPECT_EQ(total.dspLoadPercent, 0.0);
}

} // namespace
} // namespace guitarfx
