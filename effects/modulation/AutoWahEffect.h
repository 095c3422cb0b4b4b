#pragma once

#include "effects/dsp/ParameterTable.h"
#include "effects/dsp/RelaxedValue.h"
#include "engine/EffectProcessor.h"

namespace guitarfx {

// An envelope follower on the playing level moves a resonant band-pass between "minFreq" and
// "maxFreq"; the band-pass output is mixed with the dry signal. One envelope and one frequency for
// both channels, a filter state per channel.
class AutoWahEffect : public EffectProcessor {
public:
    using Table = ParameterTable<AutoWahEffect, RelaxedValue<float>>;
    static const Table& Parameters();

    AutoWahEffect() { Parameters().ApplyDefaults(*this); }

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return "auto_wah"; }
    std::string GetCategory() const override { return "modulation"; }

private:
    RelaxedValue<float> sensitivity;
    RelaxedValue<float> minFreq;
    RelaxedValue<float> maxFreq;
    RelaxedValue<float> resonance;
    RelaxedValue<float> mix;
    float envelope = 0.0f;
    float attackCoefficient = 0.0f;
    float releaseCoefficient = 0.0f;
    // Trapezoidal state-variable filter: band and low integrator states per channel.
    float bandStateLeft = 0.0f;
    float lowStateLeft = 0.0f;
    float bandStateRight = 0.0f;
    float lowStateRight = 0.0f;
};

void RegisterAutoWahEffect();

} // namespace guitarfx
