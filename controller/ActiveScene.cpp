#include "controller/PluginController.h"

#include "engine/GraphNodeDefaults.h"

namespace guitarfx {

std::string PluginController::GetActiveSceneId() const {
    if (currentPreset && currentPreset->FindScene(activeSceneId) == nullptr)
        return currentPreset->GetDefaultSceneId();
    return activeSceneId;
}

void PluginController::SyncActiveSceneGraph() {
    if (!currentPreset)
        return;
    Preset& preset = *currentPreset;
    preset.NormalizeScenes();
    const std::string sceneId = preset.FindScene(activeSceneId) != nullptr ? activeSceneId : preset.GetDefaultSceneId();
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
