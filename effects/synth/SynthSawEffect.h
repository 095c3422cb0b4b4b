#pragma once

#include <array>
#include <string>
#include <vector>

#include "effects/dsp/MixedParameterTable.h"
#include "effects/dsp/RelaxedValue.h"
#include "engine/EffectProcessor.h"

namespace guitarfx {

// Step of the band-limited oscillators: the polynomial correction of a unit jump at phase 0 for a
// phase t (0 … 1) advancing dt per sample.
double PolyBlep(double t, double dt);

// "Synth Voice": tracks the pitch of the mono-folded input, plays it on one or two band-limited
// oscillators (saw, square, triangle, sine) with glide, detune, octave shift and a second voice at an
// interval, shapes them with an envelope that follows the input level, and mixes the result with
// the dry signal. Latency 0.
//
// Threads: SetParameter runs on the message thread while Process runs on the audio thread; every
// value Process reads from a setting is one relaxed atomic, read once per block.
class SynthSawEffect : public EffectProcessor {
public:
    using Table = MixedParameterTable<SynthSawEffect, RelaxedValue<float>, RelaxedValue<double>, double, RelaxedValue<int>>;
    static const Table& Parameters();

    SynthSawEffect();

    // Sizes the tracker for the rate: a window of 50 ms, a hop of 3 ms (at least 32 samples). A rate
    // that is not finite, too low for a one-sample window or beyond any audio interface is ignored.
    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    // Before a successful Prepare only the dry share (1 − mix) of the input is written.
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return "synth_saw"; }
    std::string GetCategory() const override { return "synth"; }

    // Audio-thread state, for displays and tests (read it while no block runs).
    double CurrentFrequency() const { return frequency; }
    double OscillatorPhase() const { return phase1; }
    float Confidence() const { return confidence; }

    // One sample of a waveform at phase p (0 … 1) advancing dt per sample: 0 saw, 1 square with
    // duty cycle pulseWidth, 2 triangle, 3 sine.
    static float Oscillator(double p, double dt, int shape, double pulseWidth);

private:
    void UpdateEnvelopeCoefficients();
    void UpdateGlideCoefficient();
    void TrackPitch(float gateLevel);
    // The normalised difference at lag (below half the window), computed on first use.
    float NormalisedAt(int lag);
    double StoreInMedianRing(double value);
    void ClearMedianRing();

    // Settings. The output and gate levels are set in dB (message thread) and read as gains.
    RelaxedValue<float> mix;
    double attack = 0.0;
    double release = 0.0;
    RelaxedValue<double> detune;
    RelaxedValue<double> octaveShift;
    double glide = 0.0;
    double outputGainDb = 0.0;
    double gateDb = 0.0;
    RelaxedValue<float> outputGain;
    RelaxedValue<float> gate;
    RelaxedValue<double> voice2Semitones;
    RelaxedValue<float> voice2Mix;
    RelaxedValue<int> waveShape;
    RelaxedValue<int> voice2WaveShape;
    RelaxedValue<double> pulseWidth;
    RelaxedValue<double> voice2PulseWidth;
    RelaxedValue<float> attackCoefficient{0.1f};
    RelaxedValue<float> releaseCoefficient{0.01f};
    RelaxedValue<double> glideCoefficient{0.1};

    // Audio thread.
    float envelope = 0.0f;
    float previousEnvelope = 0.0f;
    double phase1 = 0.0;
    double phase2 = 0.0;
    double frequency = 0.0;
    double trackedFrequency = 0.0;
    double detectedFrequency = 0.0;
    float confidence = 0.0f;
    unsigned analysisSize = 2048;
    unsigned windowLength = 2048;
    unsigned hop = 128;
    unsigned stableCount = 0;
    bool onset = false;
    std::vector<float> history;
    unsigned historyPos = 0;
    unsigned samplesSinceAnalysis = 0;
    std::vector<float> window;
    std::vector<float> difference;
    std::vector<float> normalised;
    // Lags of the current analysis whose values are in difference and normalised, and the running
    // sum of difference over them.
    int computedLags = 0;
    int halfWindow = 0;
    float differenceSum = 0.0f;
    std::array<double, 5> medianRing{};
    int medianIndex = 0;
};

// Registers "synth_saw" (key "608e846e-0e60-4064-9c83-37c0df573c38").
void RegisterSynthSawEffect();

} // namespace guitarfx
