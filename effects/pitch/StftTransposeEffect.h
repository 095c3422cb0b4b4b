#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "effects/dsp/MixedParameterTable.h"
#include "engine/EffectProcessor.h"

namespace guitarfx {

namespace detail {

// Mode and timbre settings a channel runs with (quefrency in seconds).
struct StftTransposeSettings {
    int mode = 0; // 0 Low Latency, 1 Polyphonic
    double quefrency = 0.0;
    double timbre = 1.0;
    bool normalize = true;
};

// Delay in samples from input to output for a shift (clamped to ±12) in a mode: 0 for no shift,
// otherwise twice the synthesis window of the sizes the shift uses. One window is collected
// before a frame runs and the frame's finished part ends one more window back.
int StftTransposeLatency(int semitones, int mode);

// One channel: collects input in blocks of the synthesis window, runs the short-time transform
// with a pitch-shift callback over a double-precision frame buffer, one frame per hop as the input
// for it arrives, and queues the finished part of the output when a block completes. The transform
// objects for every window size are built in Prepare, so a change of shift or mode on the audio
// thread only switches between them.
class StftTransposeChannel {
public:
    StftTransposeChannel();
    ~StftTransposeChannel();
    StftTransposeChannel(const StftTransposeChannel&) = delete;
    StftTransposeChannel& operator=(const StftTransposeChannel&) = delete;

    void Prepare(double sampleRate, int maxBlockSize, int semitones, const StftTransposeSettings& settings);
    // Audio thread; allocates nothing.
    void SetParameters(int semitones, const StftTransposeSettings& settings);
    void Reset();
    void Process(const float* input, float* output, int numSamples);

    int GetLatencySamples() const { return latency; }
    unsigned AnalysisSize() const { return analysisSize; }
    unsigned SynthesisSize() const { return synthesisSize; }
    unsigned Hop() const { return hop; }
    double Factor() const { return factor; }
    // How often Rebuild switched window sizes since Prepare (the factor-only path does not).
    int RebuildCount() const { return rebuilds; }

private:
    struct Variant;

    void Rebuild();
    void UpdateFactors();
    void RunReadyFrames();
    void ProcessSynthesisBlock();
    void PushQueue(const double* samples, unsigned count);

    double sampleRate = 48000.0;
    int blockSize = 512;
    int semitones = 0;
    int writePos = 0;
    int latency = 0;
    double factor = 1.0;
    unsigned hop = 64;
    std::uint16_t analysisSize = 1024;
    std::uint16_t synthesisSize = 256;
    std::uint8_t overlap = 4;
    int mode = 0;
    double quefrency = 0.0;
    double timbre = 1.0;
    bool normalize = true;
    int rebuilds = 0;

    // Indexed by mode × 2 + (|semitones| > 2).
    std::array<std::unique_ptr<Variant>, 4> variants;
    Variant* active = nullptr;
    std::vector<double> inputWindow;  // analysisSize + synthesisSize used; the block being
                                      // collected fills the part after analysisSize
    std::vector<double> outputWindow;
    std::vector<double> outputQueue;  // ring of finished samples
    unsigned queueRead = 0;
    unsigned queueCount = 0;
    unsigned framesRun = 0; // frames of the block being collected that have run
};

} // namespace detail

// "Transpose (STFT)": whole-semitone transposition with a phase-vocoder pitch shifter, with an
// optional cepstral envelope that keeps (or moves, by the timbre factor) the formants, and
// loudness normalisation. Kept beside the default transpose for A/B comparison.
class StftTransposeEffect : public EffectProcessor {
public:
    using Table = MixedParameterTable<StftTransposeEffect, std::atomic<int>, std::atomic<double>>;
    static const Table& Parameters();

    StftTransposeEffect() { Parameters().ApplyDefaults(*this); }

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    int GetLatencySamples() const override;
    std::string GetTypeId() const override { return "transpose_stft"; }
    std::string GetCategory() const override { return "pitch"; }

private:
    void ApplyPendingParameters();
    detail::StftTransposeSettings RequestedSettings() const;

    // Requested values: written by the message thread, read by the audio thread at a block start.
    std::atomic<int> semitones;
    std::atomic<int> mode;
    std::atomic<double> mix;
    std::atomic<double> quefrencyMs;
    std::atomic<double> timbre;
    std::atomic<double> normalize;
    std::atomic<bool> pitchPending{false};
    std::atomic<bool> settingsPending{false};
    std::atomic<int> latency{0};
    bool prepared = false;

    // The audio thread's own copies.
    int appliedSemitones = 0;
    int appliedMode = 0;
    double appliedMix = 1.0;
    double appliedQuefrencyMs = 0.0;
    double appliedTimbre = 1.0;
    bool appliedNormalize = true;
    detail::StftTransposeChannel left;
    detail::StftTransposeChannel right;
    std::vector<float> wetLeft;
    std::vector<float> wetRight;
    std::vector<float> silence;
};

void RegisterStftTransposeEffect();

} // namespace guitarfx
