#include "effects/utility/GainEffect.h"

#include <cmath>

#include "engine/EffectRegistry.h"
#include "engine/Numeric.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

constexpr double kMinimumGainDb = -24.0;
constexpr double kMaximumGainDb = 24.0;

bool IsGainKey(const std::string& key) { return key == "gainDb" || key == "gain"; }

} // namespace

void GainEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
}

void GainEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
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
        // Any value a message carries is held to the catalogue's range, NaN to its floor.
        gainDb.store(ClampToRange(value, kMinimumGainDb, kMaximumGainDb), std::memory_order_relaxed);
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
    gain.min = kMinimumGainDb;
    gain.max = kMaximumGainDb;
    gain.unit = "dB";
    definition.parameters = {gain};
    EffectRegistry::Instance().Register(definition.type, definition, [] { return std::make_unique<GainEffect>(); });
}

} // namespace guitarfx
