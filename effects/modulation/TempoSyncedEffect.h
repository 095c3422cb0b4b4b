#pragma once

#include <memory>
#include <string>

#include "effects/dsp/ParameterTable.h"
#include "effects/dsp/RelaxedValue.h"
#include "effects/modulation/TempoSync.h"
#include "engine/EffectProcessor.h"
#include "engine/EffectRegistry.h"

namespace guitarfx {

// What the LFO effects (chorus, flanger, phaser, tremolo) share: a table of float settings led by
// "rate", with "depth" and "mix" among them; the tempo-sync keys beside it, which can replace the
// free rate by one cycle per division; and "effectiveRate", the rate in force.
template <typename Effect>
class TempoSyncedEffect : public EffectProcessor {
public:
    using Table = ParameterTable<Effect, RelaxedValue<float>>;

    void SetParameter(const std::string& key, double value) override {
        if (!tempoSync.SetParameter(key, value)) {
            Effect::Parameters().Set(static_cast<Effect&>(*this), key, value);
        }
    }

    double GetParameter(const std::string& key) const override {
        double value = 0.0;
        if (tempoSync.GetParameter(key, value)) {
            return value;
        }
        if (key == "effectiveRate") {
            return GetEffectiveRateHz();
        }
        return Effect::Parameters().GetOr(static_cast<const Effect&>(*this), key);
    }

    // The free rate, or the synced one limited to the rate row's range.
    float GetEffectiveRateHz() const { return tempoSync.EffectiveRateHz(rate.Load(), lowestRate, highestRate); }

protected:
    // Copied from the table once, so the audio thread looks up no row.
    TempoSyncedEffect() {
        const auto* rateRow = Effect::Parameters().Find("rate");
        lowestRate = rateRow->descriptor.min;
        highestRate = rateRow->descriptor.max;
    }

    RelaxedValue<float> rate;
    RelaxedValue<float> depth;
    RelaxedValue<float> mix;
    TempoSyncSettings tempoSync;
    double lfoPhase = 0.0;

private:
    double lowestRate = 0.0;
    double highestRate = 0.0;
};

// Registers an LFO effect with its table's rows and the tempo-sync rows.
template <typename Effect>
void RegisterTempoSyncedEffect(EffectDefinition definition) {
    definition.requiresTempo = true;
    definition.parameters = WithTempoSyncParameters(Effect::Parameters().Descriptors());
    EffectRegistry::Instance().Register(definition.type, definition, [] { return std::make_unique<Effect>(); });
}

} // namespace guitarfx
