#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "effects/dsp/MixedParameterTable.h"
#include "effects/dsp/RelaxedValue.h"
#include "effects/pitch/StereoShifter.h"
#include "engine/EffectProcessor.h"
#include "engine/RealtimeHandover.h"

namespace guitarfx {

// "Auto Arpeggiator": pitch-shifts the whole signal through one stereo spectral engine by a
// sequence of semitone offsets, one offset per step of a tempo-synced clock, and shapes each step
// with an attack / gate / release envelope. An optional pitch trigger runs the arpeggio only while
// the played pitch is above ("Above") or below ("Below") a threshold; otherwise the input passes
// through.
//
// Threads: "bpm" arrives on the audio thread before each block, every other setting on the message
// thread. The step sequence is rebuilt on the message thread and handed over whole; the audio
// thread takes it at the start of its next block. Each thread draws from its own generator.
class AutoArpEffect : public EffectProcessor {
public:
    static constexpr int kCustomStepCount = 8;
    // Up-down of eight steps: 0 … 7 and back down to 1.
    static constexpr int kMaxSequenceLength = 2 * kCustomStepCount - 2;
    static constexpr int kAnalysisSize = 2048;

    // The offsets in playing order. The audio thread owns it once taken; with random values it
    // rewrites the offset of each step it enters.
    struct StepSequence {
        std::array<int, kMaxSequenceLength> offsets{};
        int length = 0;
        bool randomValues = false;
        bool randomOrder = false;
    };

    // The plain settings; "bpm" and the custom steps "step0" … "step7" are kept beside them.
    using Table = MixedParameterTable<AutoArpEffect, RelaxedValue<int>, int, RelaxedValue<float>, RelaxedValue<double>>;
    static const Table& Parameters();

    AutoArpEffect();

    // Does nothing unless both values are positive (and the engine can run the rate). Stores them
    // in rate and blockLimit; the base members keep their values.
    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    int GetLatencySamples() const override;
    std::string GetTypeId() const override { return "arp_auto"; }
    std::string GetCategory() const override { return "modulation"; }

    // Phase advance per sample: one over the step length in samples (at least one sample).
    double StepIncrement() const;

    // Audio-thread state, for displays and tests (read it while no block runs).
    int CurrentSemitones() const { return currentSemitones; }
    bool IsArpeggioActive() const { return active; }

    // Makes the random pattern and the engine's phase jitter repeatable (tests).
    void SeedRandom(std::uint32_t seed);

    // Pitch in Hz of kAnalysisSize samples at rate, or 0 when none is found. A normalised
    // difference function over lags from rate/1300 to 20 ms, at most half the window.
    static double EstimatePitch(const float* samples, double rate);

private:
    void PublishSequence();
    void TakeSequence();
    void ApplySemitones(int semitones);
    void RunPitchTrigger(const float* left, int n, int mode);
    void StartArpeggio();
    void AdvanceStep();

    // Settings. The audio thread reads the relaxed ones; the rest only feed the sequence builder.
    RelaxedValue<double> bpm{120.0};
    RelaxedValue<int> stepRate;
    int numSteps = 0;
    int pattern = 0;
    int direction = 0;
    std::array<int, kCustomStepCount> customSteps{};
    RelaxedValue<float> gate;
    RelaxedValue<float> attack;
    RelaxedValue<float> release;
    RelaxedValue<double> mix;
    RelaxedValue<int> pitchMode;
    RelaxedValue<double> pitchThreshold;

    double rate = 48000.0;
    int blockLimit = 512;
    bool prepared = false;

    // Message thread: draws the offsets of the random pattern.
    std::mt19937 builderRandom;
    RealtimeHandover<StepSequence> sequenceHandover;

    // Audio thread.
    StepSequence* sequence = nullptr;
    std::mt19937 stepRandom;
    double stepPhase = 0.0;
    int stepIndex = 0;
    int currentSemitones = 0;
    double lastPitch = 0.0;
    double smoothedPitch = 0.0;
    int triggerCount = 0;
    bool active = true;
    // Written by the audio thread each block, read by latency queries from any thread.
    RelaxedValue<bool> unshifted{true};
    int analysisFill = 0;
    std::vector<float> analysisBuffer;
    detail::StereoShifter shifter;
};

// Registers "arp_auto" (key "e4a7c9d0-3b52-4f16-8a9e-2c7f1d0e5b83").
void RegisterAutoArpEffect();

} // namespace guitarfx
