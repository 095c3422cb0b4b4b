#include "engine/ScenePlay.h"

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

} // namespace guitarfx
