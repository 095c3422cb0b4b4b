#include "engine/ScenePlay.h"

#include <vector>

#include "engine/GraphDefects.h"

namespace guitarfx {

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
    std::vector<std::string> sceneIds;
    for (const PresetScene& scene : preset.scenes) {
        sceneIds.push_back(scene.id);
    }
    for (const std::string& sceneId : sceneIds) {
        if (sceneId == start.play.sceneId) {
            continue;
        }
        ScenePlay other = ReadyToPlay(preset, sceneId);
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
