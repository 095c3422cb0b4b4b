#pragma once

#include "effects/modulation/TempoSyncedEffect.h"

namespace guitarfx {

// Both channels times one gain that moves between 1 − depth and 1. The wave goes from a rounded
// sine (shape 0) to a near square (shape 1) through a normalised tanh.
class TremoloEffect : public TempoSyncedEffect<TremoloEffect> {
public:
    TremoloEffect() { Parameters().ApplyDefaults(*this); }

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    std::string GetTypeId() const override { return "tremolo"; }
    std::string GetCategory() const override { return "modulation"; }

    static const Table& Parameters();

private:
    RelaxedValue<float> shape;
};

void RegisterTremoloEffect();

} // namespace guitarfx
