#pragma once

#include <string>

#include "effects/pitch/SemitoneShiftEffect.h"

namespace guitarfx {

// "Transpose": whole semitones from −36 to +12 through one stereo spectral engine, blended with the
// dry signal by "mix". It is also the global pre-chain's "global_transpose" stage. At 0 semitones
// with mix 1 it is a bit-exact, undelayed copy. A block longer than the prepared size is processed
// in prepared-size pieces, so nothing is allocated in Process.
class TransposeEffect : public SemitoneShiftEffect {
public:
    TransposeEffect();

    static const Table& Parameters();

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    int GetLatencySamples() const override;
    std::string GetTypeId() const override { return "transpose"; }
    std::string GetCategory() const override { return "modulation"; }

private:
    bool IsBypassed() const;
};

// Registers "transpose" (key "9b89cc46-e05b-4f06-981e-1d74d1f628cf").
void RegisterTransposeEffect();

} // namespace guitarfx
