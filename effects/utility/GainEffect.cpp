#include "effects/utility/GainEffect.h"

#include <cmath>

#include "engine/EffectRegistry.h"

namespace guitarfx {

namespace {

bool IsGainKey(const std::string& key) { return key == "gainDb" || key == "gain"; }

} // namespace

void GainEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    sampleRate = newSampleRate;
    maxBlockSize = newMaxBlockSize;
}

void GainEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    if (input == nullptr || output == nullptr) {
        return;
    }
    // Read once, so a change lands between blocks, never inside one.
    const auto gain = static_cast<float>(std::pow(10.0, gainDb.load(std::memory_order_relaxed) * 0.05));
    if (input->left != nullptr && output->left != nullptr) {
        for (int i = 0; i < numSamples; ++i) {
            output->left[i] = gain * input->left[i];
        }
    }
    if (input->right != nullptr && output->right != nullptr) {
        for (int i = 0; i < numSamples; ++i) {
            output->right[i] = gain * input->right[i];
        }
    }
}

void GainEffect::SetParameter(const std::string& key, double value) {
    if (IsGainKey(key)) {
        gainDb.store(value, std::memory_order_relaxed);
    }
}

double GainEffect::GetParameter(const std::string& key) const {
    return IsGainKey(key) ? gainDb.load(std::memory_order_relaxed) : 0.0;
}

void RegisterGainEffect() {
    EffectDefinition definition;
    definition.type = kGainTypeKey;
    definition.aliases = {"gain"};
    definition.name = "Gain";
    definition.category = "utility";
    definition.description = "Simple gain stage";
    ParameterDescriptor gain;
    gain.key = "gainDb";
    gain.name = "Gain";
    gain.defaultValue = 0.0;
    gain.min = -24.0;
    gain.max = 24.0;
    gain.unit = "dB";
    definition.parameters = {gain};
    EffectRegistry::Instance().Register(definition.type, definition, [] { return std::make_unique<GainEffect>(); });
}

} // namespace guitarfx
