#include "engine/ScenePlay.h"

#include <unordered_set>

#include "engine/GraphDefects.h"
#include "engine/GraphNodeDefaults.h"

namespace guitarfx {

namespace {

// ActivateScene for this scene on scenes already normalised: normalising them again for each scene
// tried would make a start cost the square of the preset's size.
ScenePlay ReadyNormalisedScene(Preset& preset, const PresetScene& scene) {
    preset.graph = scene.graph;
    EnsureInputOutputNodes(preset.graph);
    return {.sceneId = scene.id, .refusal = FindBuildRefusal(preset.graph)};
}

} // namespace

ScenePlay ReadyToPlay(Preset& preset, const std::string& sceneId) {
    ScenePlay play;
    if (!preset.ActivateScene(sceneId, &play.sceneId)) {
        play.sceneId = preset.GetDefaultSceneId();
    }
    play.refusal = FindBuildRefusal(preset.graph);
    return play;
}

StartScenePlay ReadyToPlayAtStart(Preset& preset, const std::string& rememberedSceneId) {
    StartScenePlay start{.play = ReadyToPlay(preset, rememberedSceneId)};
    if (!start.play.refusal) {
        return start;
    }
    // An id held by an earlier scene names that scene, which was tried already.
    std::unordered_set<std::string> tried{start.play.sceneId};
    for (const PresetScene& scene : preset.scenes) {
        if (!tried.insert(scene.id).second) {
            continue;
        }
        ScenePlay other = ReadyNormalisedScene(preset, scene);
        if (!other.refusal) {
            start.passedOver = std::move(start.play);
            start.play = std::move(other);
            return start;
        }
    }
    start.play = ReadyToPlay(preset, rememberedSceneId);
    return start;
}

} // namespace guitarfx
