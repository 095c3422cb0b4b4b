/*
 * Works out which scene of the loaded preset is in use and hands out the graph that edits belong
 * to. A remembered scene id that the preset lacks gives way to the preset's default scene. The
 * active scene owns its graph, while the preset's own graph is a working copy that each sync
 * overwrites from it.
 */
#include "controller/PluginController.h"

#include "engine/GraphNodeDefaults.h"

namespace guitarfx {

std::string PluginController::GetActiveSceneId() const {
    if (currentPreset && currentPreset->FindScene(activeSceneId) == nullptr)
        return currentPreset->GetDefaultSceneId();
    return activeSceneId;
}

GraphDefinition* PluginController::GetActiveGraph() {
    // An open composite edit comes first, even with no preset loaded.
    if (compositeEditState)
        return &compositeEditState->innerGraph;
    if (!currentPreset)
        return nullptr;
    Preset& preset = *currentPreset;
    preset.NormalizeScenes();
    const std::string sceneId = preset.FindScene(activeSceneId) != nullptr ? activeSceneId : preset.GetDefaultSceneId();
    if (PresetScene* scene = preset.FindScene(sceneId))
        return &scene->graph;
    return &preset.graph;
}

void PluginController::EnsureDefaultSignalPath() {
    if (!currentPreset)
        return;
    GraphDefinition& graph = currentPreset->graph;
    if (graph.nodes.empty()) {
        graph.nodes = {GraphNode{.id = kInputNodeId, .type = kInputNodeType},
                       GraphNode{.id = kOutputNodeId, .type = kOutputNodeType}};
        graph.edges = {GraphEdge{.from = kInputNodeId, .to = kOutputNodeId}};
    }
    EnsureInputOutputNodes(graph);
}

void PluginController::SyncActiveSceneGraph() {
    if (!currentPreset)
        return;
    Preset& preset = *currentPreset;
    preset.NormalizeScenes();
    const std::string sceneId = preset.FindScene(activeSceneId) != nullptr ? activeSceneId : preset.GetDefaultSceneId();
    // The scene's graph is completed before it is copied, so both end up with input and output
    // nodes. Whatever was changed only in the preset's graph is lost here.
    if (PresetScene* scene = preset.FindScene(sceneId)) {
        EnsureInputOutputNodes(scene->graph);
        preset.graph = scene->graph;
        EnsureInputOutputNodes(preset.graph);
        activeSceneId = sceneId;
    } else {
        preset.ActivateScene(sceneId, &activeSceneId);
    }
}

} // namespace guitarfx
