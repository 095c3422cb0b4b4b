#pragma once

#include <array>
#include <atomic>
#include <string>

#include "effects/dsp/Biquad.h"
#include "effects/dsp/MixedParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/RealtimeHandover.h"

namespace guitarfx {

// "Heavy American": a whole amp in one node. Input high-pass, bright shelf, one to four tanh
// preamp stages (the first crossfades between a clean and a drive voice), a five-band tone stack,
// a biased power stage with supply sag, speaker voicing and a DC-blocking output high-pass.
// Filters are double-precision biquads, the shaping stages run in single precision.
//
// Settings are atomic scalars. The eleven filter sections change as one set: setters rebuild the
// set on their own thread and hand it over whole; Process takes it at the start of a block.
class BuiltinAmpEffect : public EffectProcessor {
public:
    enum Section {
        InputHighPass,
        BrightShelf,
        DepthShelf,
        ResonancePeak,
        DampingShelf,
        OutputHighPass,
        BassShelf,
        MiddlePeak,
        ContourPeak,
        TrebleShelf,
        PresencePeak,
        SectionCount
    };
    using SectionSet = std::array<BiquadCoefficients, SectionCount>;

    using Table = MixedParameterTable<BuiltinAmpEffect, std::atomic<float>, std::atomic<double>, std::atomic<int>>;
    static const Table& Parameters();

    BuiltinAmpEffect();

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return "amp_builtin"; }
    std::string GetCategory() const override { return "amp"; }

    // Cookbook designs at the amp's own sample rate (callers make sure it is above 0).
    BiquadCoefficients ComputeHighShelf(double frequency, double slope, double gainDb) const;
    BiquadCoefficients ComputeLowShelf(double frequency, double slope, double gainDb) const;
    BiquadCoefficients ComputePeak(double frequency, double q, double gainDb) const;

    // The section set last handed to the audio thread (message thread), for tests and displays.
    const SectionSet& GetSections() const { return stagedSections; }
    float GetVoiceSmoothing() const { return voiceSmoothing; }
    float GetSmoothedVoice() const { return smoothedVoice; }

private:
    void UpdateInputFilter();
    void UpdateToneStack();
    void UpdateSpeakerFilters();
    void PublishSections();

    double ampSampleRate = 44100.0;
    int ampBlockSize = 0;
    // Settings, grouped as the page shows them; their start values come from the table.
    std::atomic<float> voice, gain, bright, preEmphasis;
    std::atomic<int> stageCount;
    std::atomic<double> stageGainDb;
    std::atomic<float> stageGain{1.0f}; // from stageGainDb
    std::atomic<double> bass, middle, treble, contour, presence;
    std::atomic<double> outputDb;
    std::atomic<float> powerDrive, sag, bias;
    std::atomic<float> depth, resonance, damping;
    float smoothedVoice = 0.0f; // audio thread
    float voiceSmoothing = 0.0f;
    float sagAttack = 0.0f;
    float sagRelease = 0.0f;

    SectionSet stagedSections{}; // message thread's copy, edited and then published whole
    RealtimeHandover<SectionSet> sections;
    BiquadStateTdf2 filterStates[SectionCount][2];
    float sagEnvelope[2] = {0.0f, 0.0f};
};

void RegisterBuiltinAmpEffect();

} // namespace guitarfx
