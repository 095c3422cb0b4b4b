#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "effects/dsp/Biquad.h"
#include "engine/EffectProcessor.h"
#include "engine/RealtimeHandover.h"

namespace guitarfx {

// Four-band equaliser: low shelf, two peaking bands and a high shelf, cascaded on both channels.
// Bands run in direct form I on floats and are guarded so that a non-finite value never reaches
// the output. Every setting change sanitises all bands against the sample rate, recomputes them
// and restarts their history.
//
// The band settings live on the message thread. Each update builds a new set of coefficients and
// hands it over whole; Process takes it at the start of its next block and clears the history
// there, so the audio thread never reads a half-written set.
class ParametricEQEffect : public EffectProcessor {
public:
    enum BandIndex { Low, LowMid, HighMid, High, BandCount };

    struct Band {
        bool enabled = true;
        double gainDb = 0.0;
        double frequencyHz = 0.0;
        double q = 0.0; // peaking bands only; the shelves have a fixed slope
        BiquadCoefficientsFloat coefficients;
    };

    ParametricEQEffect();

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return "eq_parametric"; }
    std::string GetCategory() const override { return "eq"; }

    // Sanitises the settings, recomputes every band and hands the set to the audio thread.
    void UpdateBands();
    void ClampBandParameters();
    void ComputePeakingBand(Band& band) const;

    // Message thread's view of a band, for tests and displays.
    const Band& GetBand(int index) const { return bands[index]; }

private:
    struct CoefficientSet {
        std::array<BiquadCoefficientsFloat, BandCount> coefficients;
        std::array<bool, BandCount> enabled{true, true, true, true};
        std::uint64_t generation = 0; // a new generation restarts the history
    };
    // Direct form I history of one band: previous inputs and outputs per channel.
    struct History {
        float x1L = 0.0f, x2L = 0.0f, x1R = 0.0f, x2R = 0.0f;
        float y1L = 0.0f, y2L = 0.0f, y1R = 0.0f, y2R = 0.0f;
    };

    void ComputeShelf(Band& band, bool high) const;

    std::array<Band, BandCount> bands;
    std::uint64_t generation = 0;
    RealtimeHandover<CoefficientSet> coefficientSets;
    std::uint64_t appliedGeneration = 0; // audio thread
    std::array<History, BandCount> history{};
};

void RegisterParametricEQEffect();

} // namespace guitarfx
