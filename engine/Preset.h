#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/GlobalChainConfig.h"
#include "engine/GraphDefinition.h"

namespace guitarfx {

struct PresetScene {
    std::string id;
    std::string title;
    GraphDefinition graph;
};

// A resource file carried inside a preset. The engine never decodes `data`.
struct EmbeddedResource {
    std::string id;
    std::string type;
    std::string name;
    std::string hash;
    std::string data;
    std::filesystem::path originalPath;
};

// "scene-" and the 1-based position.
std::string MakeSceneId(std::size_t index);

// One preset: a working graph (the active scene's copy, which a mixer slot runs), its scenes, the
// global options that travel with it, an optional global chain and embedded resources. Plain data
// without locks; it lives on the message thread.
struct Preset {
    std::string id;
    std::string name;
    std::string author;
    std::string category;
    std::string description;
    std::int32_t version = 2;
    std::string createdAt;
    std::string modifiedAt;
    std::vector<std::string> tags;
    std::optional<double> designedPeakInputDbfs;
    // Carried, not interpreted here.
    double inputTrim = 0.0;
    double outputTrim = 0.0;
    double outputVolume = 1.0;
    bool autoLevelInput = false;
    bool autoLevelOutput = false;
    std::int32_t transpose = 0;
    std::optional<GlobalChainConfig> globalSignalChain;
    GraphDefinition graph;
    std::vector<PresetScene> scenes;
    std::vector<EmbeddedResource> embeddedResources;

    // At least one scene, every scene with an id and a title, the working graph and every scene
    // graph with their input and output nodes; a lone empty scene and an empty working graph are
    // filled from each other. A second call changes nothing.
    void NormalizeScenes();

    PresetScene* FindScene(const std::string& sceneId);
    const PresetScene* FindScene(const std::string& sceneId) const;
    // The first scene's id, or "scene-1" without scenes; does not normalise.
    std::string GetDefaultSceneId() const;

    // Copies the scene with this id, or the first scene when none has it, into the working graph
    // and reports its id through `activeSceneId` (may be null, may be `sceneId` itself).
    bool ActivateScene(const std::string& sceneId, std::string* activeSceneId);
    // Copies the working graph into the scene with this id, or into the first scene.
    void StoreGraphInScene(const std::string& sceneId);
};

} // namespace guitarfx
