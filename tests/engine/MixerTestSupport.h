#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/EffectRegistry.h"
#include "engine/MultiPresetMixer.h"
#include "engine/Preset.h"

namespace guitarfx::testing {

// y = scale * x + offset on both channels; "scale" defaults to 2 so that the order of two such
// stages shows in the result. Remembers its configuration texts in the order they arrive.
class AffineEffect : public EffectProcessor {
public:
    explicit AffineEffect(double initialOffset = 0.0) : offset(initialOffset) {}

    void Prepare(double newSampleRate, int newMaxBlockSize) override {
        sampleRate = newSampleRate;
        maxBlockSize = newMaxBlockSize;
    }
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override {
        // Like several real effects, it reads its own switch inside the block.
        const bool on = enabled;
        const auto s = on ? static_cast<float>(scale.load(std::memory_order_relaxed)) : 1.0f;
        const auto c = on ? static_cast<float>(offset.load(std::memory_order_relaxed)) : 0.0f;
        for (int i = 0; i < numSamples; ++i) {
            output->left[i] = s * input->left[i] + c;
            output->right[i] = s * input->right[i] + c;
        }
    }
    void SetParameter(const std::string& key, double value) override {
        if (key == "scale") {
            scale.store(value, std::memory_order_relaxed);
        } else if (key == "offset") {
            offset.store(value, std::memory_order_relaxed);
        }
        parameters[key] = value;
    }
    double GetParameter(const std::string& key) const override {
        const auto found = parameters.find(key);
        return found != parameters.end() ? found->second : 0.0;
    }
    void SetConfig(const std::string& key, const std::string& value) override { configs.emplace_back(key, value); }
    int GetLatencySamples() const override { return static_cast<int>(GetParameter("latency")); }
    std::string GetTypeId() const override { return "affine"; }
    std::string GetCategory() const override { return "test"; }

    // The last text each configuration key received, or "" when none arrived.
    std::string LastConfig(const std::string& key) const {
        std::string value;
        for (const auto& [k, v] : configs) {
            if (k == key) {
                value = v;
            }
        }
        return value;
    }

    std::atomic<double> scale{2.0};
    std::atomic<double> offset{0.0};
    std::map<std::string, double> parameters;
    std::vector<std::pair<std::string, std::string>> configs;
};

inline constexpr const char* kAffineKey = "test-mixer-affine";

inline void RegisterAffine(const std::string& key, double offset = 0.0,
                           const std::vector<std::pair<std::string, double>>& defaults = {}) {
    EffectDefinition definition;
    definition.type = key;
    for (const auto& [name, value] : defaults) {
        definition.parameters.push_back({.key = name, .defaultValue = value});
    }
    EffectRegistry::Instance().Register(key, definition,
                                        [offset] { return std::make_unique<AffineEffect>(offset); });
}

inline GraphNode MakeNode(std::string id, std::string type, std::map<std::string, double> params = {}) {
    GraphNode node;
    node.id = std::move(id);
    node.type = std::move(type);
    node.params = std::move(params);
    return node;
}

// A preset whose graph runs the nodes one after another between input and output.
inline Preset SerialPreset(std::vector<GraphNode> nodes) {
    Preset preset;
    std::string previous = kInputNodeId;
    for (auto& node : nodes) {
        preset.graph.edges.push_back({.from = previous, .to = node.id});
        previous = node.id;
        preset.graph.nodes.push_back(std::move(node));
    }
    preset.graph.edges.push_back({.from = previous, .to = kOutputNodeId});
    return preset;
}

// A slot whose output is the constant `value` whatever its input.
inline Preset ConstantPreset(double value) {
    return SerialPreset({MakeNode("source", kAffineKey, {{"scale", 0.0}, {"offset", value}})});
}

struct StereoBlock {
    std::vector<float> left;
    std::vector<float> right;

    StereoBlock(int numSamples, float leftValue, float rightValue)
        : left(static_cast<std::size_t>(numSamples), leftValue), right(static_cast<std::size_t>(numSamples), rightValue) {}
    ChannelPair Pair() { return {left.data(), right.data()}; }
};

// One block through the mixer, in place.
inline void ProcessInPlace(MultiPresetMixer& mixer, StereoBlock& block) {
    auto pair = block.Pair();
    mixer.Process(&pair, &pair, static_cast<int>(block.left.size()));
}

// A slot that passes its input, panned hard left: the left side reaches the output at unity.
inline void AddLeftPassThrough(MultiPresetMixer& mixer, const std::string& presetId = "a") {
    mixer.AddActivePreset(SerialPreset({}), presetId, presetId);
    mixer.SetPresetPan(presetId, -1.0);
}

} // namespace guitarfx::testing
