/*
 * Keeps a preset's working graph and its scenes in step. Activating a scene and storing into one
 * both normalise first, which guarantees at least one scene, so an unknown id can fall back to the
 * front one. The two then copy a whole graph in opposite directions.
 */
#include "engine/Preset.h"

#include "engine/GraphNodeDefaults.h"

namespace guitarfx {

std::string MakeSceneId(std::size_t index) { return "scene-" + std::to_string(index + 1); }

void Preset::NormalizeScenes() {
    const bool graphHadContent = graph.HasContent();
    if (scenes.empty()) {
        PresetScene scene{MakeSceneId(0), "Scene 1", graph};
        EnsureInputOutputNodes(scene.graph);
        scenes.push_back(std::move(scene));
    } else if (scenes.size() == 1 && graphHadContent && !scenes.front().graph.HasContent()) {
        // Only a lone scene is filled this way; with two or more, the working graph could belong
        // to any of them.
        scenes.front().graph = graph;
    }
    for (std::size_t i = 0; i < scenes.size(); ++i) {
        auto& scene = scenes[i];
        if (scene.id.empty()) {
            // Existing ids are kept, so an unnamed third scene becomes "scene-3" whatever the
            // others are called.
            scene.id = MakeSceneId(i);
        }
        if (scene.title.empty()) {
            scene.title = "Scene " + std::to_string(i + 1);
        }
        EnsureInputOutputNodes(scene.graph);
    }
    // The branches above leave at least one scene, so front() is valid here.
    if (!graph.HasContent()) {
        graph = scenes.front().graph;
    }
    EnsureInputOutputNodes(graph);
}

PresetScene* Preset::FindScene(const std::string& sceneId) {
    for (auto& scene : scenes) {
        if (scene.id == sceneId) {
            return &scene;
        }
    }
    return nullptr;
}

const PresetScene* Preset::FindScene(const std::string& sceneId) const {
    return const_cast<Preset*>(this)->FindScene(sceneId);
}

std::string Preset::GetDefaultSceneId() const { return scenes.empty() ? MakeSceneId(0) : scenes.front().id; }

bool Preset::ActivateScene(const std::string& sceneId, std::string* activeSceneId) {
    NormalizeScenes();
    if (scenes.empty()) {
        return false;
    }
    const PresetScene* scene = FindScene(sceneId);
    if (scene == nullptr) {
        scene = &scenes.front();
    }
    graph = scene->graph;
    EnsureInputOutputNodes(graph);
    // Written after the lookup, because the output string may be the very object `sceneId` refers
    // to.
    if (activeSceneId != nullptr) {
        *activeSceneId = scene->id;
    }
    return true;
}

void Preset::StoreGraphInScene(const std::string& sceneId) {
    NormalizeScenes();
    if (scenes.empty()) {
        return;
    }
    PresetScene* scene = FindScene(sceneId);
    if (scene == nullptr) {
        scene = &scenes.front();
    }
    EnsureInputOutputNodes(graph);
    scene->graph = graph;
    EnsureInputOutputNodes(scene->graph);
}

} // namespace guitarfx
