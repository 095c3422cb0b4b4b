#pragma once

#include <array>

#include "effects/dsp/RelaxedValue.h"
#include "effects/modulation/TempoSync.h"
#include "engine/EffectProcessor.h"

namespace guitarfx {

// The coefficient a = (1 − t)/(1 + t), t = tan(π·f/fs), of a first-order all-pass with its 90°
// point at f. The tangent is taken again only when f has moved by more than 1 Hz since the last
// one, which keeps the per-sample sweep cheap.
class AllPassCoefficientTracker {
public:
    float Update(float frequency, double sampleRate);
    float Coefficient() const { return coefficient; }

private:
    float lastFrequency = -1.0f;
    float coefficient = 0.0f;
};

// Four first-order all-pass stages per channel sharing one swept coefficient, with feedback from
// the last stage and a dry/wet mix. Both channels follow the same oscillator phase.
class PhaserEffect : public EffectProcessor {
public:
    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return "phaser"; }
    std::string GetCategory() const override { return "modulation"; }

    float GetEffectiveRateHz() const;

private:
    std::array<float, 4> stageStateLeft{};
    std::array<float, 4> stageStateRight{};
    float feedbackStateLeft = 0.0f;
    float feedbackStateRight = 0.0f;
    RelaxedValue<float> rate{0.4f};
    RelaxedValue<float> depth{0.8f};
    RelaxedValue<float> feedback{0.3f};
    RelaxedValue<float> mix{0.5f};
    TempoSyncSettings tempoSync;
    double lfoPhase = 0.0;
};

void RegisterPhaserEffect();

} // namespace guitarfx
