#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/AudioBlockSteps.h"
#include "controller/PluginController.h"
#include "engine/DenormalGuard.h"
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

// "rig": one gain node, "node1", at 1 dB.
inline Preset GainRig() {
    Preset rig = MakeChainPreset("rig", "Rig");
    rig.graph.nodes[1].params["gainDb"] = 1.0;
    return rig;
}

inline nlohmann::json GainEdit(double gainDb) {
    return {{"type", "updateSignalPathNodeParam"}, {"nodeId", "node1"}, {"paramKey", "gainDb"}, {"value", gainDb}};
}

// "split": scene "scene-1" ("Intro") has an edge to a missing node and cannot be built; "scene-2"
// ("Verse", two gain nodes) can.
inline constexpr const char* kIntroDefect = "the edge from \"node1\" to \"ghost\" names no node \"ghost\"";
inline Preset BrokenIntroPreset() {
    Preset preset = MakeChainPreset("split", "Split");
    preset.graph.edges.push_back({.from = "node1", .to = "ghost"});
    preset.scenes.push_back({.id = "scene-1", .title = "Intro", .graph = preset.graph});
    preset.scenes.push_back(
        {.id = "scene-2", .title = "Verse", .graph = MakeChainPreset("split", "", {kGainTypeKey, kGainTypeKey}).graph});
    return preset;
}

// The page's load of a preset from its list: the document, its id, the scene.
inline nlohmann::json LoadPresetMessage(const Preset& preset, const std::string& sceneId) {
    return {{"type", "loadPreset"},
            {"presetId", preset.id},
            {"sceneId", sceneId},
            {"preset", nlohmann::json::parse(SerializePreset(preset))}};
}

// A run of the application on the sandbox's user folder: started, `session` played, closed. What
// the host keeps of it: the state written at the close.
inline std::string RunUntilClose(IPluginHost& host, const std::function<void(PluginController&)>& session) {
    PluginController controller(host);
    controller.Initialize();
    controller.PrepareToPlay(48000.0, 256);
    session(controller);
    return controller.GetState();
}

// The application's next start on the same user folder, in its order: the processor is built and
// restores the last session (Initialize), the host hands back the state written at the close (none
// when empty), then the device opens.
struct NextStartOf {
    NextStartOf(IPluginHost& host, const std::string& stateAtClose) : controller(host) {
        controller.Initialize();
        if (!stateAtClose.empty())
            controller.SetState(stateAtClose);
        controller.PrepareToPlay(48000.0, 256);
    }
    PluginController controller;
};

// A node's parameter as its running slot plays it.
inline double RunningParameter(const PluginController& controller, const std::string& slotId,
                               const std::string& nodeId, const std::string& key) {
    const MultiPresetMixer::PresetSlot* slot = controller.GetMixer().FindSlot(slotId);
    const EffectProcessor* processor = slot != nullptr ? slot->graph.GetNodeProcessor(nodeId) : nullptr;
    EXPECT_NE(processor, nullptr) << slotId << " / " << nodeId;
    return processor != nullptr ? processor->GetParameter(key) : std::nan("");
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

// Runs one audio block on a second thread inside every hold of the controller mutex, where a
// device callback can land, and counts the blocks the controller answered busy (played as silence).
class BusyBlockProbe {
public:
    explicit BusyBlockProbe(PluginController& target) : controller(target) {
        controller.GetControllerMutex().SetHoldHook([this] {
            std::thread audio([this] {
                std::vector<float> left(64), right(64);
                if (!controller.ProcessBlock({left.data(), right.data()}, {left.data(), right.data()}, 64))
                    ++busyBlocks;
            });
            audio.join();
        });
    }
    ~BusyBlockProbe() { controller.GetControllerMutex().SetHoldHook(nullptr); }
    BusyBlockProbe(const BusyBlockProbe&) = delete;
    BusyBlockProbe& operator=(const BusyBlockProbe&) = delete;

    int BusyBlocks() const { return busyBlocks; }

private:
    PluginController& controller;
    int busyBlocks = 0;
};

// What the guitarist hears: a 1 kHz sine of the amplitude runs through the controller block by
// block, as the device would feed it; the result is the output's peak once gains and smoothing have
// settled. A block the controller refused (busy) counts as silence.
inline double SteadyOutputPeak(PluginController& controller, double rate, int blockSize, float amplitude = 0.5f) {
    constexpr int kSettleBlocks = 24;
    constexpr int kMeasuredBlocks = 8;
    std::vector<float> left(static_cast<std::size_t>(blockSize)), right(left.size());
    double phase = 0.0;
    const double step = 2.0 * 3.14159265358979323846 * 1000.0 / rate;
    float peak = 0.0f;
    const DenormalGuard guard;
    for (int block = 0; block < kSettleBlocks + kMeasuredBlocks; ++block) {
        for (std::size_t i = 0; i < left.size(); ++i, phase += step)
            left[i] = right[i] = amplitude * static_cast<float>(std::sin(phase));
        const ChannelPair pair{left.data(), right.data()};
        if (!controller.ProcessBlock(pair, pair, blockSize))
            std::fill(left.begin(), left.end(), 0.0f);
        if (block < kSettleBlocks)
            continue;
        for (float sample : left)
            peak = std::max(peak, std::abs(sample));
    }
    return peak;
}

// The one reply to a message that ended in its handler (a payload member of the wrong type): an
// "error" naming the message type, with the reason.
inline bool IsFailureOf(const nlohmann::json& reply, const std::string& type) {
    return reply.value("type", "") == "error" && reply.value("message", "") == "Message \"" + type + "\" failed" &&
           !reply.value("detail", "").empty();
}

// One audio block on its own thread, as the device would run it: false when the controller was busy.
inline bool BlockRunsOn(PluginController& controller, int blockSize, float level = 0.0f) {
    std::vector<float> left(static_cast<std::size_t>(blockSize), level), right(left);
    bool processed = false;
    std::thread audio([&] {
        const DenormalGuard guard;
        processed = controller.ProcessBlock({left.data(), right.data()}, {left.data(), right.data()}, blockSize);
    });
    audio.join();
    return processed;
}

// A prepared controller in a sandbox, talked to as the page does.
class ControllerMessageTest : public ::testing::Test {
protected:
    static constexpr double kRate = 48000.0;
    static constexpr int kBlock = 256;

    ControllerMessageTest() { controller.PrepareToPlay(kRate, kBlock); }

    void Send(const nlohmann::json& message) { controller.HandleMessage(message.dump()); }
    std::vector<nlohmann::json> Replies(const std::string& type) const { return sandbox.host.MessagesOfType(type); }
    nlohmann::json OnlyReply(const std::string& type) const {
        const std::vector<nlohmann::json> replies = Replies(type);
        EXPECT_EQ(replies.size(), 1u) << type;
        return replies.empty() ? nlohmann::json() : replies.front();
    }
    bool BlockRuns(float level = 0.0f) { return BlockRunsOn(controller, kBlock, level); }
    const GraphNode& StoredStage(const std::string& nodeId) const {
        const GlobalChainConfig& config = controller.GetMixer().GetGlobalChainConfig();
        if (const GraphNode* node = config.preChainGraph.FindNode(nodeId))
            return *node;
        const GraphNode* node = config.postChainGraph.FindNode(nodeId);
        EXPECT_NE(node, nullptr) << nodeId;
        static const GraphNode missing;
        return node != nullptr ? *node : missing;
    }
    nlohmann::json ChainDocument() const {
        nlohmann::json document;
        to_json(document, controller.GetMixer().GetGlobalChainConfig());
        return document;
    }

    ControllerSandbox sandbox;
    PluginController controller{sandbox.host};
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
