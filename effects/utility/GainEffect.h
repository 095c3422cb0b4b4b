#pragma once

#include <atomic>
#include <string>

#include "engine/EffectProcessor.h"

namespace guitarfx {

inline constexpr const char* kGainTypeKey = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";

// Scales both channels by one gain set in dB. The gain is deliberately not limited to the
// descriptor's range: stored presets may carry larger values.
class GainEffect : public EffectProcessor {
public:
    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    // "gainDb" and "gain" name the same setting.
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return "gain"; }
    std::string GetCategory() const override { return "utility"; }

private:
    std::atomic<double> gainDb{0.0};
};

void RegisterGainEffect();

} // namespace guitarfx
