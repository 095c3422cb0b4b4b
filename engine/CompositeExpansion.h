#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/CompositeEffectDefinition.h"
#include "engine/GraphDefinition.h"

namespace guitarfx {

// Real designs nest composites a handful of levels deep; a composite node directly in a preset's
// graph is level 1.
inline constexpr std::size_t kMaxCompositeDepth = 16;
// Nodes one graph may expand to, counted at every level: each use of a composite counts its inner
// nodes again.
inline constexpr std::size_t kMaxExpandedNodes = 2048;

// A graph or composite that expands past one of the bounds above; the text names the bound.
class CompositeBoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Walks the composites of the graph through the registry, without building anything and without
// recursion, and names the first bound passed; none within both. The work stops with the bound,
// whatever the definitions hold. A composite that reaches itself counts as one node: the build
// turns it into a pass-through.
std::optional<std::string> FindExpansionExcess(const GraphDefinition& graph);
// The same for a graph holding one node of this composite (the definition itself, not what the
// registry holds under its id).
std::optional<std::string> FindExpansionExcess(const CompositeEffectDefinition& definition);

// Both, throwing CompositeBoundError with the text.
void CheckGraphExpansion(const GraphDefinition& graph);
void CheckCompositeExpansion(const CompositeEffectDefinition& definition);

} // namespace guitarfx
