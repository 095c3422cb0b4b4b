/*
 * Measures how far a graph grows once its composites are opened up, and reports the first bound it
 * passes. One walk serves graphs and single composites; they differ in the starting level and in
 * what is counted beforehand. The walk goes depth first over an explicit stack and takes inner
 * graphs from the registry, and the Check functions turn its text into an exception.
 */
#include "engine/CompositeExpansion.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/EffectRegistry.h"

namespace guitarfx {

namespace {

// A graph the walk has entered but not finished; nextNode is where it resumes after a nested
// composite is done.
struct Level {
    const GraphDefinition* graph = nullptr;
    std::size_t nextNode = 0;
    std::string compositeId; // whose inner graph this is; empty for the outermost graph
};

// Levels with the ids "", "a" and "b" give "a -> b".
std::string DescribeNesting(const std::vector<Level>& levels) {
    std::string path;
    for (const Level& level : levels) {
        if (level.compositeId.empty()) {
            continue;
        }
        path += (path.empty() ? "" : " -> ") + level.compositeId;
    }
    return path;
}

// Every composite on the way down adds one level. The first level lies inside `outerComposites`
// composites, whose nodes are `counted` already.
std::optional<std::string> WalkExpansion(Level first, std::size_t outerComposites, std::size_t counted) {
    std::vector<Level> levels{std::move(first)};
    const std::string_view prefix = kCompositeTypePrefix;
    const auto& registry = EffectRegistry::Instance();
    while (!levels.empty()) {
        // This reference is good until a push_back below, which may move the levels, so each round
        // takes it afresh.
        Level& level = levels.back();
        if (level.nextNode == level.graph->nodes.size()) {
            levels.pop_back();
            continue;
        }
        const GraphNode& node = level.graph->nodes[level.nextNode++];
        // Composite nodes count as well as their contents: three uses of a composite with 10 plain
        // nodes add 3 * (1 + 10) = 33. Exactly 2048 nodes still pass.
        if (++counted > kMaxExpandedNodes) {
            return "the graph expands to more than " + std::to_string(kMaxExpandedNodes) +
                   " nodes across its composite effects";
        }
        const std::string type = registry.ResolveTypeId(node.type);
        if (!type.starts_with(prefix)) {
            continue;
        }
        std::string id = type.substr(prefix.size());
        // Compares with the levels currently open, so two uses side by side are not mistaken for a
        // circle.
        const bool reachesItself = std::any_of(levels.begin(), levels.end(),
                                               [&](const Level& outer) { return outer.compositeId == id; });
        const GraphDefinition* inner = registry.FindInnerGraph(type);
        if (reachesItself || inner == nullptr) {
            continue;
        }
        // The node is a composite at level outerComposites + levels.size().
        if (outerComposites + levels.size() > kMaxCompositeDepth) {
            // Pushed just so that the message includes the composite that went too deep. From a
            // plain graph that is the one met with 17 levels open, as 0 + 17 > 16.
            levels.push_back({inner, 0, std::move(id)});
            return "composite effects nest more than " + std::to_string(kMaxCompositeDepth) + " levels deep (" +
                   DescribeNesting(levels) + ")";
        }
        levels.push_back({inner, 0, std::move(id)});
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> FindExpansionExcess(const GraphDefinition& graph) {
    return WalkExpansion({&graph, 0, {}}, 0, 0);
}

// Starts at 1 and 1 because the composite is itself a node at level 1. Passing its id lets the
// walk recognise nodes that lead back to it.
std::optional<std::string> FindExpansionExcess(const CompositeEffectDefinition& definition) {
    return WalkExpansion({&definition.innerGraph, 0, definition.id}, 1, 1);
}

void CheckGraphExpansion(const GraphDefinition& graph) {
    if (std::optional<std::string> excess = FindExpansionExcess(graph)) {
        throw CompositeBoundError(*excess);
    }
}

// The processor's constructor calls this for the outermost composite, so nested builds do not
// repeat the walk.
void CheckCompositeExpansion(const CompositeEffectDefinition& definition) {
    if (std::optional<std::string> excess = FindExpansionExcess(definition)) {
        throw CompositeBoundError(*excess);
    }
}

} // namespace guitarfx
