#pragma once

#include <atomic>
#include <string>

#include "effects/dsp/ParameterTable.h"
#include "engine/EffectProcessor.h"

namespace guitarfx {

inline constexpr const char* kGainTypeKey = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";

// Scales both channels by one gain set in dB, held to the descriptor's range.
class GainEffect : public EffectProcessor {
public:
    using Table = ParameterTable<GainEffect, std::atomic<double>>;
    static const Table& Parameters();

    GainEffect() { Parameters().ApplyDefaults(*this); }

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    // "gainDb" and "gain" name the same setting.
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return "gain"; }
    std::string GetCategory() const override { return "utility"; }

private:
    std::atomic<double> gainDb;
};

void RegisterGainEffect();

} // namespace guitarfx
