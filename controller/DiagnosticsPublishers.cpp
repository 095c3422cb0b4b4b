/*
 * Builds JSON texts from mixer measurements, host settings and build constants, and hands each one
 * to SendUiMessage. The level message passes every stats block through LevelObject, so input,
 * output and node levels share the same fields and decibel floor. Nothing is kept between calls:
 * the figures are read as each message is built.
 */
#include "controller/PluginController.h"

#include <cmath>

namespace guitarfx {
namespace {

using nlohmann::json;

// 20 * log10(0.000001) is -120, so the fixed -120 used at or below this level meets the computed
// scale without a jump, and log10 never gets zero.
constexpr double kSilentLevel = 0.000001;

json LevelObject(const LevelStats& levels) {
    const bool audible = levels.peak > kSilentLevel;
    return {{"peak", levels.peak},
            {"rms", levels.rms},
            {"peakDbfs", audible ? 20.0 * std::log10(levels.peak) : -120.0},
            {"rmsDbfs", levels.rms > kSilentLevel ? 20.0 * std::log10(levels.rms) : -120.0},
            {"headroomDb", audible ? std::max(0.0, -20.0 * std::log10(levels.peak)) : 120.0},
            {"clipped", levels.clipCount > 0 || levels.peak >= 1.0},
            {"clipCount", levels.clipCount}};
}

} // namespace

void PluginController::SendSignalLevelDiagnostics() {
    const SignalLevelSnapshot snapshot = mixer.GetSignalLevels();
    // Made an array up front so that a snapshot without nodes is sent as [] and not as null.
    json nodes = json::array();
    for (const NodeLevelEntry& node : snapshot.nodes) {
        nodes.push_back({{"scope", node.scope},
                         {"presetId", node.presetId},
                         {"nodeId", node.nodeId},
                         {"nodeType", node.nodeType},
                         {"levels", LevelObject(node.levels)}});
    }
    const json message = {{"type", "signalLevelDiagnostics"},
                          {"rawInput", LevelObject(snapshot.rawInput)},
                          {"input", LevelObject(snapshot.input)},
                          {"output", LevelObject(snapshot.output)},
                          {"nodes", std::move(nodes)}};
    SendUiMessage(message.dump());
}

void PluginController::SendDspPerformance() {
    const PerformanceStats stats = mixer.GetPerformanceStats();
    const json message = {{"type", "dspPerformance"},
                          {"stats",
                           {{"totalProcessingTimeUs", stats.totalProcessingTimeUs},
                            {"realTimeUs", stats.realTimeUs},
                            {"dspLoadPercent", stats.dspLoadPercent},
                            {"totalLatencySamples", mixer.GetLatencySamples()},
                            {"nodeProcessingTimesUs", stats.nodeProcessingTimesUs},
                            {"scopedNodeProcessingTimesUs", stats.scopedNodeProcessingTimesUs},
                            {"nodeLatencySamples", stats.nodeLatencySamples},
                            {"scopedNodeLatencySamples", stats.scopedNodeLatencySamples}}},
                          {"sampleRate", host.GetSampleRate()},
                          {"blockSize", host.GetBlockSize()}};
    SendUiMessage(message.dump());
}

void PluginController::SendAppInfo() {
    SendUiMessage(json{{"type", "appInfo"}, {"version", kAppVersion}, {"os", kAppOs}, {"cpu", kAppCpu}}.dump());
}

} // namespace guitarfx
