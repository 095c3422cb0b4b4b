#pragma once

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/AudioBlockSteps.h"
#include "controller/PluginController.h"
#include "effects/utility/GainEffect.h"
#include "engine/EffectRegistry.h"
#include "engine/PresetJson.h"
#include "storage/AppPaths.h"
#include "storage/FileUtilities.h"
#include "tests/support/FakePluginHost.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WavBytes.h"

namespace guitarfx::testing {

inline constexpr const char* kDelayTypeKey = "673d3e7a-e9ef-4c5d-a4c4-619dff3355ed";
inline constexpr const char* kChorusTypeKey = "decdd132-029a-46a5-a362-edcde007a450";

// Every file the controller touches lies in a temporary folder: the user-data root through
// APPDATA, the host's application folder and a resource root beside it.
struct ControllerSandbox {
    ControllerSandbox() {
        host.SetUserDataDirectory(temp / "Tollhaven Guitar");
        host.SetResourceRoot(temp / "resource-root");
    }

    std::filesystem::path UserPresets() const { return GetPresetsDirectory() / "user"; }

    void WriteAppSettings(const nlohmann::json& settings) const {
        std::filesystem::create_directories(GetAppSettingsPath().parent_path());
        std::ofstream(GetAppSettingsPath()) << settings.dump(2);
    }

    TempFolder temp;
    ScopedEnvironment appData{"APPDATA", temp.Path().c_str()};
    FakePluginHost host;
};

// An effect type in the process-wide registry for one scope.
class ScopedEffectType {
public:
    ScopedEffectType(std::string registryKey, EffectDefinition definition) : key(std::move(registryKey)) {
        definition.type = key;
        EffectRegistry::Instance().Register(key, definition, [] { return std::unique_ptr<EffectProcessor>(); });
    }
    ~ScopedEffectType() { EffectRegistry::Instance().Unregister(key); }
    ScopedEffectType(const ScopedEffectType&) = delete;
    ScopedEffectType& operator=(const ScopedEffectType&) = delete;

private:
    std::string key;
};

// input -> one node per type, in a row -> output.
inline Preset MakeChainPreset(const std::string& id, const std::string& name,
                              std::initializer_list<const char*> types = {kGainTypeKey}) {
    Preset preset;
    preset.id = id;
    preset.name = name;
    preset.graph.nodes.push_back({.id = "__input__", .type = "input"});
    std::string previous = "__input__";
    int index = 0;
    for (const char* type : types) {
        const std::string nodeId = "node" + std::to_string(++index);
        preset.graph.nodes.push_back({.id = nodeId, .type = type});
        preset.graph.edges.push_back({.from = previous, .to = nodeId});
        previous = nodeId;
    }
    preset.graph.nodes.push_back({.id = "__output__", .type = "output"});
    preset.graph.edges.push_back({.from = previous, .to = "__output__"});
    return preset;
}

inline void WritePresetFile(const std::filesystem::path& folder, const std::string& fileStem, const Preset& preset) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / (fileStem + ".json")) << SerializePreset(preset);
}

// Stands in for riff capture: counts the blocks it saw and keeps their first input sample.
// Allocates nothing.
class RecordingBlockSteps : public AudioBlockSteps {
public:
    void CaptureRiff(const ChannelPair& input, int) override {
        ++captures;
        capturedFirstSample = input.left[0];
    }

    int captures = 0;
    float capturedFirstSample = 0.0f;
};

// A base64 WAV of 32-bit float samples, one vector per channel (all of one length), as the page
// sends it in "previewDemoAudio".
inline std::string FloatWavBase64(const std::vector<std::vector<float>>& channels, unsigned rate) {
    return EncodeBase64(WavBytes::FloatFile(channels, rate).Unsigned());
}

inline nlohmann::json DemoPreviewRequest(const std::string& id, const std::vector<std::vector<float>>& channels,
                                         unsigned rate = 48000) {
    return {{"type", "previewDemoAudio"}, {"id", id}, {"audio", {{"data", FloatWavBase64(channels, rate)}}}};
}

} // namespace guitarfx::testing
