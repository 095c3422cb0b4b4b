#pragma once

#include <atomic>
#include <string>

#include "effects/dynamics/CompressorBase.h"

namespace guitarfx {

// A smooth optical-style compressor: a 5 ms mean-square detector over both channels, a hard-knee
// curve, and a release that slows as the reduction deepens (to a fifth of its speed at 40 dB).
// Make-up, mix and soft clip work as in the VCA compressor. Registered by
// RegisterCompressorEffects (CompressorEffect.h).
class OptoCompressorEffect : public CompressorBase {
public:
    OptoCompressorEffect() : CompressorBase(Parameters()) {}

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    std::string GetTypeId() const override { return "compressor_opto"; }
    std::string GetCategory() const override { return "dynamics"; }

    static const Table& Parameters();

private:
    std::atomic<float> detectorCoeff{0.0f};
    float meanSquare = 0.0f;
    float gainReductionDb = 0.0f;
};

} // namespace guitarfx
