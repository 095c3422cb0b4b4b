/*
 * Checks a graph before it is built and returns the first problem as text, or nothing.
 * FindGraphDefect looks at ids and edge ends; FindBuildRefusal completes the reserved ends, runs
 * that check and then tests the expansion bound.
 */
#include "engine/GraphDefects.h"

#include <unordered_set>

#include "engine/CompositeExpansion.h"
#include "engine/GraphNodeDefaults.h"

namespace guitarfx {

namespace {

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

} // namespace

std::optional<std::string> FindGraphDefect(const GraphDefinition& graph) {
    std::unordered_set<std::string> ids;
    for (const GraphNode& node : graph.nodes) {
        if (!ids.insert(node.id).second) {
            return "two nodes have the id " + Quoted(node.id);
        }
    }
    // Runs after all ids are collected, so node order does not matter.
    for (const GraphEdge& edge : graph.edges) {
        for (const std::string* end : {&edge.from, &edge.to}) {
            if (!ids.contains(*end)) {
                return "the edge from " + Quoted(edge.from) + " to " + Quoted(edge.to) + " names no node " +
                       Quoted(*end);
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> FindBuildRefusal(const GraphDefinition& graph) {
    // Works on a copy, so the caller's graph does not gain the completed ends.
    GraphDefinition complete = graph;
    EnsureInputOutputNodes(complete);
    if (std::optional<std::string> defect = FindGraphDefect(complete)) {
        return defect;
    }
    return FindExpansionExcess(complete);
}

} // namespace guitarfx
