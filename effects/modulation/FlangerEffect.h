#pragma once

#include <vector>

#include "effects/dsp/RelaxedValue.h"
#include "effects/modulation/TempoSync.h"
#include "engine/EffectProcessor.h"

namespace guitarfx {

// Short stereo modulated delay (at most 10 ms) whose feedback passes a 6 kHz one-pole low-pass and
// a tanh saturation. Every stored and output sample is forced finite so the loop cannot blow up.
class FlangerEffect : public EffectProcessor {
public:
    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return "flanger"; }
    std::string GetCategory() const override { return "modulation"; }

    float GetEffectiveRateHz() const;

private:
    std::vector<float> delayLineLeft;
    std::vector<float> delayLineRight;
    int lineLength = 0;
    int writeIndex = 0;
    RelaxedValue<float> rate{0.25f};
    RelaxedValue<float> depth{2.0f};
    RelaxedValue<float> delay{1.0f};
    RelaxedValue<float> feedback{0.2f};
    RelaxedValue<float> mix{0.5f};
    TempoSyncSettings tempoSync;
    double lfoPhase = 0.0;
    float dampStateLeft = 0.0f;
    float dampStateRight = 0.0f;
    float dampCoefficient = 1.0f;
};

void RegisterFlangerEffect();

} // namespace guitarfx
