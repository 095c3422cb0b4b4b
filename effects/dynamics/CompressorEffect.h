#pragma once

#include <atomic>
#include <string>

#include "engine/EffectProcessor.h"

namespace guitarfx {

// A clean VCA-style compressor: a peak detector over both channels, a static curve with a soft
// knee, one gain reduction for the pair smoothed in dB, make-up gain on the wet share only, a
// dry/wet mix and an optional soft clipper on the output.
class CompressorEffect : public EffectProcessor {
public:
    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return "compressor_vca"; }
    std::string GetCategory() const override { return "dynamics"; }

    void UpdateCoefficients();

private:
    // Settings and derived factors: written by the message thread, read once per block.
    std::atomic<float> thresholdDb{-20.0f};
    std::atomic<float> ratio{4.0f};
    std::atomic<float> attackMs{10.0f};
    std::atomic<float> releaseMs{100.0f};
    std::atomic<float> kneeDb{6.0f};
    std::atomic<float> makeupDb{0.0f};
    std::atomic<float> mix{1.0f};
    std::atomic<float> softClip{0.0f};
    std::atomic<float> attackCoeff{0.0f};
    std::atomic<float> releaseCoeff{0.0f};
    // Signal state, the audio thread's own.
    float gainStateDb = 0.0f;
    float lastGainDb = 0.0f; // reduction at the end of the last block
};

// Registers the VCA compressor, then the optical one.
void RegisterCompressorEffects();

} // namespace guitarfx
