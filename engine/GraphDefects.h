#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "engine/GraphDefinition.h"

namespace guitarfx {

// A graph whose nodes and edges do not form one runnable graph; the text names the defect.
class GraphDefectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The first defect that leaves the built graph invalid (it would play silence) although each
// part of it reads well: two nodes with one id, an edge naming a node the graph does not hold.
// The reserved input and output nodes count only when the graph holds them, so a caller completes
// them first (EnsureInputOutputNodes). Edges that run in a circle are left to the runtime, which
// plays such a graph as silence and whose edits refuse to make one.
std::optional<std::string> FindGraphDefect(const GraphDefinition& graph);

// Why building the graph would be refused: its first defect (with the reserved ends completed) or
// the composite bound it passes; none when it builds. Walks the registry's composites.
std::optional<std::string> FindBuildRefusal(const GraphDefinition& graph);

} // namespace guitarfx
