#pragma once

#include <vector>

#include "effects/dsp/ParameterTable.h"
#include "effects/dsp/RelaxedValue.h"
#include "effects/modulation/TempoSync.h"
#include "engine/EffectProcessor.h"

namespace guitarfx {

// Stereo modulated delay: one sine sweeps the left read position and, a quarter cycle later, the
// right one. The delayed signal feeds back into its line and is mixed with the dry signal.
class ChorusEffect : public EffectProcessor {
public:
    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return "chorus"; }
    std::string GetCategory() const override { return "modulation"; }

    float GetEffectiveRateHz() const;

    using Table = ParameterTable<ChorusEffect, RelaxedValue<float>>;
    static const Table& Parameters();

    ChorusEffect() { Parameters().ApplyDefaults(*this); }

private:
    std::vector<float> delayLineLeft;
    std::vector<float> delayLineRight;
    int lineLength = 0;
    int writeIndex = 0;
    RelaxedValue<float> rate;
    RelaxedValue<float> depth;
    RelaxedValue<float> delay;
    RelaxedValue<float> feedback;
    RelaxedValue<float> mix;
    TempoSyncSettings tempoSync;
    double lfoPhase = 0.0;
};

void RegisterChorusEffect();

} // namespace guitarfx
