// The graph definition's two JSON forms on the input: the plain form (composite inner graphs,
// global chains) and the node and edge readers of the preset form. A graph that reads must write
// and read back stably, and is then built and runs one block.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/GraphDefinition.h"
#include "fuzz/targets/RunGraph.h"

using namespace guitarfx;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxInputBytes = 256 * 1024;

std::optional<GraphDefinition> ReadPlain(const json& document) {
    try {
        GraphDefinition graph;
        from_json(document, graph);
        return graph;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SharedMixer(); // fills the registry the preset form resolves types through
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInputBytes) {
        return -1;
    }
    const json document = json::parse(data, data + size, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return 0;
    }
    if (const auto plain = ReadPlain(document)) {
        fuzz::CheckRewriteIsStable(*plain, ReadPlain, [](const GraphDefinition& graph) {
            json written;
            to_json(written, graph);
            return written;
        });
        fuzz::RunGraph(*plain);
    }
    if (const auto presetForm = ReadPresetForm(document)) {
        fuzz::CheckRewriteIsStable(*presetForm, ReadPresetForm, WritePresetForm);
        fuzz::RunGraph(*presetForm);
    }
    return 0;
}
