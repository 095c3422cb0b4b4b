#pragma once

#include <atomic>
#include <string>

#include "engine/EffectProcessor.h"

namespace guitarfx {

// A smooth optical-style compressor: a 5 ms mean-square detector over both channels, a hard-knee
// curve, and a release that slows as the reduction deepens (to a fifth of its speed at 40 dB).
// Make-up, mix and soft clip work as in the VCA compressor. Registered by
// RegisterCompressorEffects (CompressorEffect.h).
class OptoCompressorEffect : public EffectProcessor {
public:
    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return "compressor_opto"; }
    std::string GetCategory() const override { return "dynamics"; }

    void UpdateCoefficients();

private:
    std::atomic<float> thresholdDb{-20.0f};
    std::atomic<float> ratio{3.0f};
    std::atomic<float> attackMs{20.0f};
    std::atomic<float> releaseMs{300.0f};
    std::atomic<float> makeupDb{0.0f};
    std::atomic<float> mix{1.0f};
    std::atomic<float> softClip{0.0f};
    std::atomic<float> attackCoeff{0.0f};
    std::atomic<float> releaseCoeff{0.0f};
    std::atomic<float> detectorCoeff{0.0f};
    float meanSquare = 0.0f;
    float gainReductionDb = 0.0f;
};

} // namespace guitarfx
