#pragma once

#include "effects/modulation/ModulatedDelayEffect.h"

namespace guitarfx {

// Stereo modulated delay: one sine sweeps the left read position and, a quarter cycle later, the
// right one. The delayed signal feeds back into its line and is mixed with the dry signal.
class ChorusEffect : public ModulatedDelayEffect<ChorusEffect> {
public:
    ChorusEffect() { Parameters().ApplyDefaults(*this); }

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    std::string GetTypeId() const override { return "chorus"; }
    std::string GetCategory() const override { return "modulation"; }

    static const Table& Parameters();
};

void RegisterChorusEffect();

} // namespace guitarfx
