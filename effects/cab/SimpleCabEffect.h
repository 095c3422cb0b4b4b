#pragma once

#include <array>
#include <atomic>
#include <string>

#include "effects/dsp/Biquad.h"
#include "effects/dsp/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/RealtimeHandover.h"

namespace guitarfx {

// A speaker cabinet from three fixed-shape filters instead of an impulse response: a high-pass for
// the low-end roll-off, a low-pass for the top and a presence peak, with a dry/wet mix.
//
// The three sections change as one set, built by the setters and handed over whole; Process takes
// it at the start of a block. The coefficients start at 0, so until Prepare only the dry share
// (1 − mix) × input comes out.
class SimpleCabEffect : public EffectProcessor {
public:
    enum Section { HighPass, LowPass, PresencePeak, SectionCount };
    using SectionSet = std::array<BiquadCoefficients, SectionCount>;

    // "bass", "presence", "brightness" and "mix"; the "enabled" switch is kept beside them.
    using Table = ParameterTable<SimpleCabEffect, std::atomic<double>>;
    static const Table& Parameters();

    SimpleCabEffect();

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return "cab_simple"; }
    std::string GetCategory() const override { return "cab"; }

    // Recomputes the three sections from bass, presence and brightness (nothing while the sample
    // rate is not above 0) and hands them to the audio thread.
    void UpdateFilters();

    // The set last handed to the audio thread (message thread), for tests and displays.
    const SectionSet& GetSections() const { return stagedSections; }

private:
    static SectionSet ZeroSections();

    std::atomic<double> bass;
    std::atomic<double> presence;
    std::atomic<double> brightness;
    std::atomic<double> mix;
    std::atomic<bool> cabinetEnabled{true}; // the effect's own bypass, apart from the base flag
    SectionSet stagedSections;
    RealtimeHandover<SectionSet> sections;
    BiquadStateTdf2 states[SectionCount][2];
};

void RegisterSimpleCabEffect();

} // namespace guitarfx
