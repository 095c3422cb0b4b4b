#pragma once

#include <array>

#include "effects/modulation/TempoSyncedEffect.h"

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
class PhaserEffect : public TempoSyncedEffect<PhaserEffect> {
public:
    PhaserEffect() { Parameters().ApplyDefaults(*this); }

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    std::string GetTypeId() const override { return "phaser"; }
    std::string GetCategory() const override { return "modulation"; }

    static const Table& Parameters();

private:
    std::array<float, 4> stageStateLeft{};
    std::array<float, 4> stageStateRight{};
    float feedbackStateLeft = 0.0f;
    float feedbackStateRight = 0.0f;
    RelaxedValue<float> feedback;
};

void RegisterPhaserEffect();

} // namespace guitarfx
