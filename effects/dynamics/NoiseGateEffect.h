#pragma once

#include <atomic>
#include <string>

#include "effects/dsp/ParameterTable.h"
#include "engine/EffectProcessor.h"

namespace guitarfx {

// A hard gate: the gain is 1 while a peak envelope of both channels stays above the threshold and
// for a hold time after it falls, 0 otherwise. It is also the first stage of the global pre-chain,
// which drives it with the short keys "threshold", "attack", "hold" and "release".
class NoiseGateEffect : public EffectProcessor {
public:
    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return "dynamics_gate"; }
    std::string GetCategory() const override { return "dynamics"; }

    // Samples of hold for a hold time, truncated toward zero and bounded so that no hold time
    // (however large) overflows the counter.
    static int HoldSamples(double rate, double holdTimeMs);

    // The page's rows. The setter takes values its own way (see SetParameter), not the table's.
    using Table = ParameterTable<NoiseGateEffect, std::atomic<double>>;
    static const Table& Parameters();

    NoiseGateEffect() { Parameters().ApplyDefaults(*this); }

private:
    // Written by the message thread, read once per block by the audio thread.
    std::atomic<double> thresholdDb;
    std::atomic<double> attackMs;
    std::atomic<double> holdMs{50.0}; // no row: only the global chain sets it
    std::atomic<double> releaseMs;
    // Signal state: the audio thread's own (Prepare and Reset never overlap Process).
    float envelope = 0.0f;
    int holdCounter = 0;
};

void RegisterNoiseGateEffect();

} // namespace guitarfx
