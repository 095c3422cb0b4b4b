#pragma once

#include <string>

#include "effects/pitch/SemitoneShiftEffect.h"

namespace guitarfx {

// "Pitch Shift": shifts the whole signal by −12 … +12 semitones (not rounded) through one stereo
// spectral engine and blends it with the dry signal by "mix". At 0 semitones with mix 1 the input
// is copied undelayed; otherwise the shifted part lags by GetLatencySamples() (the dry part does
// not). Parameters are atomics: the message thread may set them while Process runs.
class PitchShiftEffect : public SemitoneShiftEffect {
public:
    PitchShiftEffect();

    static const Table& Parameters();

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    int GetLatencySamples() const override;
    std::string GetTypeId() const override { return "pitch_shift"; }
    std::string GetCategory() const override { return "modulation"; }

private:
    bool IsBypassed() const;
};

// Registers "pitch_shift" (key "0c15f065-8335-4932-9d2f-366d436ec30a").
void RegisterPitchShiftEffect();

} // namespace guitarfx
