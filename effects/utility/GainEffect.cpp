/*
 * Scales each side of the signal by one gain set in decibels. SetParameter writes the level
 * through the parameter table into an atomic, and Process converts it to a factor once per block.
 */
#include "effects/utility/GainEffect.h"

#include <cmath>

#include "effects/dsp/ParameterRow.h"
#include "engine/EffectRegistry.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

// Lets "gain" address the "gainDb" row. The static string outlives the returned reference; any
// other key comes back as the caller's own string, so the result must not be kept longer than
// that.
const std::string& TableKey(const std::string& key) {
    static const std::string gainDb = "gainDb";
    return key == "gain" ? gainDb : key;
}

} // namespace

void GainEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
}

// The factor is 10^(dB / 20): 6 dB gives about 2, and -24 dB about 0.063.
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
    // The sides are handled separately, so a missing buffer on one leaves the other working.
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

const GainEffect::Table& GainEffect::Parameters() {
    static const Table table{
        {MakeParameterRow("gainDb", "Gain", 0.0, -24.0, 24.0, "dB"), &GainEffect::gainDb},
    };
    return table;
}

void GainEffect::SetParameter(const std::string& key, double value) { Parameters().Set(*this, TableKey(key), value); }

double GainEffect::GetParameter(const std::string& key) const { return Parameters().GetOr(*this, TableKey(key)); }

void RegisterGainEffect() {
    EffectDefinition definition;
    definition.type = kGainTypeKey;
    // Keeps the effect reachable by its short name beside the type key.
    definition.aliases = {"gain"};
    definition.name = "Gain";
    definition.category = "utility";
    definition.description = "Simple gain stage";
    definition.parameters = GainEffect::Parameters().Descriptors();
    EffectRegistry::Instance().Register(definition.type, definition, [] { return std::make_unique<GainEffect>(); });
}

} // namespace guitarfx
