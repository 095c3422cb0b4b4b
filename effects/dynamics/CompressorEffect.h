#pragma once

#include <string>

#include "effects/dynamics/CompressorBase.h"

namespace guitarfx {

// A clean VCA-style compressor: a peak detector over both channels, a static curve with a soft
// knee, one gain reduction for the pair smoothed in dB, make-up gain on the wet share only, a
// dry/wet mix and an optional soft clipper on the output.
class CompressorEffect : public CompressorBase {
public:
    CompressorEffect() : CompressorBase(Parameters()) {}

    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    std::string GetTypeId() const override { return "compressor_vca"; }
    std::string GetCategory() const override { return "dynamics"; }

    static const Table& Parameters();

private:
    // Signal state, the audio thread's own.
    float gainStateDb = 0.0f;
    float lastGainDb = 0.0f; // reduction at the end of the last block
};

// Registers the VCA compressor, then the optical one.
void RegisterCompressorEffects();

} // namespace guitarfx
