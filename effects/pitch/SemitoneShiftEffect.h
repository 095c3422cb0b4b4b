#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "effects/dsp/ParameterTable.h"
#include "effects/pitch/StereoShifter.h"
#include "engine/EffectProcessor.h"

namespace guitarfx {

// What the two whole-signal shifters (pitch shift, transpose) share: the "semitones" and "mix"
// rows, their setter and getter, and the stereo engine a new shift is handed to at once.
class SemitoneShiftEffect : public EffectProcessor {
public:
    using Table = ParameterTable<SemitoneShiftEffect, std::atomic<double>>;
    using TonalityLimitFunction = float (*)(double sampleRate);

    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;

    // Makes the engine's phase jitter repeatable (tests).
    void SeedRandom(std::uint32_t seed) { shifter.SeedRandom(seed); }

protected:
    // wholeSemitones: the shift is rounded, and a set that does not change it leaves the engine be.
    SemitoneShiftEffect(const Table& parameters, bool wholeSemitones, TonalityLimitFunction tonalityLimit);

    // "semitones" from lowestSemitones to +12, then "mix".
    static Table MakeParameters(double lowestSemitones);

    std::atomic<double> semitones;
    std::atomic<double> mix;
    detail::StereoShifter shifter;

private:
    const Table& parameters;
    bool wholeSemitones;
    TonalityLimitFunction tonalityLimit;
};

} // namespace guitarfx
