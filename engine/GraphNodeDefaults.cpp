/*
 * Both functions only fill gaps: a value already stored in a node survives, so calling them again
 * changes nothing.
 */
#include "engine/GraphNodeDefaults.h"

#include "engine/EffectRegistry.h"

namespace guitarfx {

void EnsureInputOutputNodes(GraphDefinition& graph) {
    graph.EnsureNode(kInputNodeId, kInputNodeType);
    graph.EnsureNode(kOutputNodeId, kOutputNodeType);
    // Looked up again: the second EnsureNode may have moved the nodes.
    for (const char* id : {kInputNodeId, kOutputNodeId}) {
        // The lookup result is dereferenced unchecked because both ids were ensured just above;
        // try_emplace keeps a gain already present.
        graph.FindNode(id)->params.try_emplace("gainDb", 0.0);
    }
}

void FillNodeDefaultParams(GraphNode& node) {
    const auto definition = EffectRegistry::Instance().GetDefinition(node.type);
    if (!definition) {
        return;
    }
    for (const auto& parameter : definition->parameters) {
        node.params.try_emplace(parameter.key, parameter.defaultValue);
    }
}

} // namespace guitarfx
