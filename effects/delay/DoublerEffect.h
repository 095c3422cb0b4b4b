#pragma once

#include <cstdint>
#include <vector>

#include "effects/dsp/ParameterTable.h"
#include "effects/dsp/RelaxedValue.h"
#include "engine/EffectProcessor.h"

namespace guitarfx {

// Stereo width from one short-delayed copy of the mono sum, added to the left channel and
// subtracted from the right. Also the last stage of the global post-chain ("global_doubler"),
// whose setters send "time", "mix" and "detune" (the last is ignored: there is no pitch detune).
class DoublerEffect : public EffectProcessor {
public:
    using Table = ParameterTable<DoublerEffect, RelaxedValue<double>>;
    static const Table& Parameters();

    DoublerEffect() { Parameters().ApplyDefaults(*this); }

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return "delay_doubler"; }
    std::string GetCategory() const override { return "delay"; }

    int GetDelaySamples() const { return delaySamples.Load(); }

private:
    static int ComputeDelaySamples(double timeMs, double rate);

    RelaxedValue<double> time;
    RelaxedValue<double> mix;
    RelaxedValue<int> delaySamples{0};
    std::vector<float> delayLine;
    std::uint64_t writeIndex = 0;
};

void RegisterDoublerEffect();

} // namespace guitarfx
