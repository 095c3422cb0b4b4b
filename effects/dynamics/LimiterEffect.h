#pragma once

#include <atomic>
#include <string>

#include "effects/dsp/ParameterTable.h"
#include "engine/EffectProcessor.h"

namespace guitarfx {

// Keeps the stereo pair under a ceiling: the gain drops at once to what the current sample needs
// (no look-ahead, no latency) and recovers toward unity with a one-pole release. The output stage
// clamps at the ceiling, or with a soft-clip amount above 0 rounds the signal into it.
class LimiterEffect : public EffectProcessor {
public:
    // Keeps its own copy of the rate; the base members stay at their defaults.
    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return "limiter_brickwall"; }
    std::string GetCategory() const override { return "dynamics"; }

    void UpdateReleaseCoefficient();

    using Table = ParameterTable<LimiterEffect, std::atomic<float>>;
    static const Table& Parameters();

    LimiterEffect() { Parameters().ApplyDefaults(*this); }

private:
    double limiterSampleRate = 44100.0; // message thread only
    std::atomic<float> ceilingDb;
    std::atomic<float> releaseMs;
    std::atomic<float> softClip;
    std::atomic<float> releaseCoeff{0.0f};
    float currentGain = 1.0f; // audio thread's own
};

void RegisterLimiterEffect();

} // namespace guitarfx
