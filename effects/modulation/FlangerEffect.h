#pragma once

#include "effects/modulation/ModulatedDelayEffect.h"

namespace guitarfx {

// Short stereo modulated delay (at most 10 ms) whose feedback passes a 6 kHz one-pole low-pass and
// a tanh saturation. Every stored and output sample is forced finite so the loop cannot blow up.
class FlangerEffect : public ModulatedDelayEffect<FlangerEffect> {
public:
    FlangerEffect() { Parameters().ApplyDefaults(*this); }

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    std::string GetTypeId() const override { return "flanger"; }
    std::string GetCategory() const override { return "modulation"; }

    static const Table& Parameters();

private:
    float dampStateLeft = 0.0f;
    float dampStateRight = 0.0f;
    float dampCoefficient = 1.0f;
};

void RegisterFlangerEffect();

} // namespace guitarfx
