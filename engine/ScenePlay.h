#pragma once

#include <optional>
#include <string>

#include "engine/Preset.h"

namespace guitarfx {

// The scene a load of a preset plays, and why building it would be refused (none when it builds).
struct ScenePlay {
    std::string sceneId;
    std::optional<std::string> refusal;
};

// Readies the preset as a load plays it (Preset::ActivateScene: the scene with this id, else the
// first) and measures only the working graph. The other scenes are built, and refused, when they
// are chosen; a save that asks this refuses no more than a load of the file it writes would.
ScenePlay ReadyToPlay(Preset& preset, const std::string& sceneId);

// What a start plays of a stored preset: the scene ReadyToPlay picks for the remembered id when it
// builds, else the first scene in order that does; then `passedOver` is the picked scene with its
// refusal. Only when no scene builds is `play` refused, as the picked scene (readied as a load).
struct StartScenePlay {
    ScenePlay play;
    std::optional<ScenePlay> passedOver;
};
StartScenePlay ReadyToPlayAtStart(Preset& preset, const std::string& rememberedSceneId);

} // namespace guitarfx
