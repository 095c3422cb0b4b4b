#pragma once

#include <nlohmann/json.hpp>

#include "engine/GraphDefinition.h"

namespace guitarfx {

// Gives one multi-model blend node the models of a blend definition: its resource bindings
// ("modelMappings" when that is a non-empty array, else the texts of "models"), its "blendMode"
// (default "interpolate") and, when its label is empty, the blend's "name". False, with the node
// unchanged, when the blend is not an object or holds neither list.
bool ApplyBlendDefinition(GraphNode& node, const nlohmann::json& blend);

// Every blend node of the graph whose "blendId" is set takes its blend from the list
// (FindBlendDefinition). Nothing changes unless the list is an array.
void ResolveBlendNodesInGraph(GraphDefinition& graph, const nlohmann::json& blendList);

} // namespace guitarfx
