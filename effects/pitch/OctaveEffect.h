#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "effects/dsp/ParameterTable.h"
#include "effects/pitch/SpectralStretcher.h"
#include "engine/EffectProcessor.h"

namespace guitarfx {

// "Octave": folds the input to mono, shifts it +12 and −12 semitones through two mono spectral
// engines, blends the voices by "octaveUp" and "octaveDown", darkens the blend with a one-pole
// low-pass whose cutoff follows "tone" (400 … 4000 Hz) and mixes it with the dry stereo input.
// With mix 0 or both voices at 0 the input passes through undelayed.
class OctaveEffect : public EffectProcessor {
public:
    using Table = ParameterTable<OctaveEffect, std::atomic<float>>;
    static const Table& Parameters();

    OctaveEffect() { Parameters().ApplyDefaults(*this); }

    // Stores the rate and block limit in rate and blockLimit; the base members keep their values.
    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    int GetLatencySamples() const override;
    std::string GetTypeId() const override { return "octave"; }
    std::string GetCategory() const override { return "modulation"; }

    // The one-pole factor 1 − e^(−2π·cutoff/rate) of the tone filter, for displays and tests.
    float ToneCoefficient() const { return toneCoefficient.load(std::memory_order_relaxed); }

    // Makes both engines' phase jitter repeatable (tests).
    void SeedRandom(std::uint32_t seed);

private:
    bool IsPassThrough() const;
    void UpdateToneCoefficient();

    double rate = 48000.0;
    int blockLimit = 0;
    bool prepared = false;
    std::atomic<float> octaveUp;
    std::atomic<float> octaveDown;
    std::atomic<float> tone;
    std::atomic<float> mix;
    std::atomic<float> toneCoefficient{0.0f};
    float toneState = 0.0f;
    // Set while the input is passed through: the engines heard none of it, so they restart clean.
    bool resumeAfterBypass = false;
    SpectralStretcher upStretcher;
    SpectralStretcher downStretcher;
    std::vector<float> monoBuffer;
    std::vector<float> upBuffer;
    std::vector<float> downBuffer;
};

// Registers "octave" (key "2e4d5380-5a79-412f-bfc0-bf84ef74d561").
void RegisterOctaveEffect();

} // namespace guitarfx
