#pragma once

#include "effects/dsp/RelaxedValue.h"
#include "effects/modulation/TempoSync.h"
#include "engine/EffectProcessor.h"

namespace guitarfx {

// Both channels times one gain that moves between 1 − depth and 1. The wave goes from a rounded
// sine (shape 0) to a near square (shape 1) through a normalised tanh.
class TremoloEffect : public EffectProcessor {
public:
    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return "tremolo"; }
    std::string GetCategory() const override { return "modulation"; }

    float GetEffectiveRateHz() const;

private:
    RelaxedValue<float> rate{4.0f};
    RelaxedValue<float> depth{0.7f};
    RelaxedValue<float> shape{0.0f};
    RelaxedValue<float> mix{1.0f};
    TempoSyncSettings tempoSync;
    double lfoPhase = 0.0;
};

void RegisterTremoloEffect();

} // namespace guitarfx
