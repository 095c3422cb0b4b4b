#pragma once

#include "engine/GraphDefinition.h"

namespace guitarfx {

// Makes sure the graph has "__input__" (type "input") and "__output__" (type "output"), each with
// a "gainDb" value (0.0 unless it has one). Adds no edge.
void EnsureInputOutputNodes(GraphDefinition& graph);

// Gives the node the default of every parameter of its registered definition that it lacks. A type
// without a definition leaves the node unchanged; values it has, known or not, stay.
void FillNodeDefaultParams(GraphNode& node);

} // namespace guitarfx
