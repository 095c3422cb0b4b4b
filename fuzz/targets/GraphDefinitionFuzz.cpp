// The graph definition's two JSON forms on the input: the plain form (composite inner graphs,
// global chains) and the node and edge readers of the preset form. A graph that reads must write
// and read back stably, and is then built and runs one block.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/GraphDefinition.h"
#include "fuzz/targets/EngineTarget.h"

using namespace guitarfx;
using nlohmann::json;

namespace {

// The preset form has no graph function of its own: its callers read "nodes" and "edges".
std::optional<GraphDefinition> ReadPresetForm(const json& document) {
    try {
        GraphDefinition graph;
        if (const auto nodes = document.find("nodes"); nodes != document.end() && nodes->is_array()) {
            for (const auto& element : *nodes) {
                from_json(element, graph.nodes.emplace_back(), std::nullopt);
            }
        }
        if (const auto edges = document.find("edges"); edges != document.end() && edges->is_array()) {
            for (const auto& element : *edges) {
                from_json(element, graph.edges.emplace_back());
            }
        }
        return graph;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

json WritePresetForm(const GraphDefinition& graph) {
    json nodes = json::array();
    for (const auto& node : graph.nodes) {
        to_json(nodes.emplace_back(), node, std::nullopt);
    }
    json edges = json::array();
    for (const auto& edge : graph.edges) {
        to_json(edges.emplace_back(), edge);
    }
    return {{"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int plainResult = fuzz::RunJsonDocument<GraphDefinition>(data, size, fuzz::RunGraph);
    if (plainResult != 0) {
        return plainResult;
    }
    const json document = json::parse(data, data + size, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return 0;
    }
    if (const auto presetForm = ReadPresetForm(document)) {
        fuzz::CheckRewriteIsStable(*presetForm, ReadPresetForm, WritePresetForm);
        fuzz::RunGraph(*presetForm);
    }
    return 0;
}
