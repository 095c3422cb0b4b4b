#pragma once

#include <atomic>
#include <cstdint>
#include <random>
#include <vector>

#include "effects/pitch/AlignedVector.h"
#include "effects/pitch/SpectralStft.h"

namespace guitarfx {

// Spectral pitch engine: a phase vocoder that re-synthesises every output bin from an interpolated
// input bin, re-links the phases of neighbouring bins around the loudest channel, and keeps partial
// spacing above a tonality limit (the upper spectrum is shifted rather than stretched).
//
// It works on a grid of analysis frames one interval apart. At each interval boundary a fixed list
// of steps runs: analyse the newest frame per channel, update the per-bin state, build the
// frequency map from the spectral peaks, predict each output bin, assign phases, synthesise one
// frame per channel. Process feeds input, starts intervals, runs the steps and reads the output one
// sample at a time. After more than 2 × BlockSamples() samples of digital silence the input passes
// straight through until sound returns.
//
// Typical owner:
//   Prepare (message thread):  ConfigureForSampleRate(2, sampleRate); SetTransposeSemitones(...); Reset();
//   Process (audio thread):    Process(inputs, n, outputs, n);   // equal counts: a pure pitch shifter
//   Any time:                  SetTransposeSemitones(...) — atomic, taken at the next interval.
// Configure and Reset must not overlap Process. Process, Reset and SetTransposeSemitones allocate
// nothing and take no lock.
class SpectralStretcher {
public:
    struct BinState {
        SpectralComplex input;         // newest analysis frame
        SpectralComplex previousInput; // frame one interval earlier, advanced by one interval's phase
        SpectralComplex output;        // last output bin, advanced by one interval's phase
        float inputEnergy = 0.0f;      // |input|²
    };
    struct SpectralPeak {
        float inputBin = 0.0f;
        float outputBin = 0.0f;
    };
    struct BinMapEntry {
        float sourceBin = 0.0f; // fractional input bin feeding this output bin
        float slope = 0.0f;     // d(sourceBin)/d(output bin)
    };
    struct BinPrediction {
        float energy = 0.0f;
        SpectralComplex value;
    };

    // Seeds the phase-jitter generator from the system's random device.
    SpectralStretcher();
    SpectralStretcher(const SpectralStretcher&) = delete;
    SpectralStretcher& operator=(const SpectralStretcher&) = delete;

    // Sizes everything for channels (1 … 8), frames of blockSamples and a hop of intervalSamples
    // (1 … blockSamples). Sizes outside those ranges are refused: the engine is left unconfigured
    // (Process then writes nothing) and false is returned. Allocates; call Reset afterwards.
    bool Configure(int channels, int blockSamples, int intervalSamples);
    // The sizes every effect uses: frames of 0.1 s and a hop of 0.04 s, truncated from the rate
    // rounded to float (44.1 kHz: 4410 and 1764, a 5120-point transform). Rates that give a hop
    // below one sample (under 25 Hz), or that are not finite or absurdly high, are refused.
    bool ConfigureForSampleRate(int channels, double sampleRate);
    bool IsConfigured() const { return channels > 0; }

    // Pitch factor 2^(semitones/12). tonalityLimit is in cycles per sample (effects pass 8000/sr or
    // 16000/sr) and is stored divided by √factor; 0 or less stores 1 (the whole spectrum is scaled).
    // Both values travel in one atomic word and take effect at the next interval boundary.
    void SetTransposeSemitones(float semitones, float tonalityLimit);
    float PitchFactor() const;
    float TonalityLimit() const;

    // Clears the signal history (STFT rings, bin states, interval state) so the next output sample
    // starts a fresh interval. Keeps the pitch setting.
    void Reset();

    // inputs and outputs hold Channels() pointers; inputSamples in, outputSamples out. With equal
    // counts the output is the pitch-shifted input delayed by LatencySamples(). Outputs must not
    // alias inputs.
    void Process(const float* const* inputs, int inputSamples, float* const* outputs, int outputSamples);

    // For an engine that always runs right after a leader with the same sizes, on the same input,
    // reset at the same moments: an interval the leader has just analysed is taken from it rather
    // than analysed again (its spectrum and smoothed band energies; the pitch map stays this
    // engine's own). The result is the same to the bit. The octave effect's two voices use it.
    // Null ends it. Not on the audio thread.
    void FollowAnalysisOf(const SpectralStretcher* leader);

    // While every channel has heard the same samples as channel 0 since the last Reset (or
    // Configure), the others take channel 0's analysis and prediction instead of computing their
    // own; the first call whose channels differ ends that until the next Reset. The result is the
    // same to the bit. On by default; off makes every channel do its own work (for tests).
    void MirrorIdenticalChannels(bool enabled) { mirrorAllowed = enabled; }

    // Delay from input to output with equal counts: BlockSamples() − analysis peak + synthesis peak.
    int LatencySamples() const;

    // Reseeds the phase-jitter generator (it only matters in intervals whose time factor exceeds 2,
    // such as the first after a Reset), so tests can make runs repeatable.
    void SeedRandom(std::uint32_t seed) { random.seed(seed); }

    int Channels() const { return channels; }
    int Bins() const { return bins; }
    int BlockSamples() const { return static_cast<int>(stft.BlockSamples()); }
    int IntervalSamples() const { return static_cast<int>(stft.IntervalSamples()); }
    int FftSamples() const { return static_cast<int>(stft.FftSamples()); }
    const SpectralStft& Stft() const { return stft; }

private:
    void CopyInput(const float* const* inputs, int toIndex, int& copied);
    bool ChannelsMatch(const float* const* inputs, int samples) const;
    // This channel's analysis is channel 0's (see MirrorIdenticalChannels).
    bool Mirrors(std::uint64_t channel) const { return mirrored && mirrorAllowed && channel > 0; }
    void RunStep(std::uint64_t step);
    void RunSpectrumStep(std::uint64_t step);
    // Rotates the channel's previous input, and its output too when withOutput is set.
    void Rotate(int channel, bool withOutput);
    void BuildRotation();
    void RotateAhead();
    bool LeaderHasThisInterval() const;
    void SmoothEnergy(int step);
    void FindPeaks();
    void UpdateBinMap();
    void Predict(int channel);
    void AssignPhases(int part);
    float MapFrequency(float frequency) const;
    float DrawTimeDistance(float ratio);
    void ClearBinStates();

    BinState* ChannelBins(int channel) { return binStates.data() + static_cast<std::size_t>(channel) * bins; }
    BinPrediction* ChannelPredictions(int channel) {
        return predictions.data() + static_cast<std::size_t>(channel) * bins;
    }

    std::uint64_t samplesSinceInterval = UINT64_MAX;
    std::uint64_t stepCount = 0;
    std::uint64_t nextStep = 0;
    bool newSpectrum = false;
    bool reanalysePrevious = false;
    bool frequenciesMapped = false;
    float stretchRatio = 0.0f;
    // The bin states already hold the next interval's rotation (see RotateAhead).
    bool rotatedAhead = false;
    // Intervals started since the last Reset, Configure or silent pass-through.
    std::uint64_t intervalSerial = 0;
    const SpectralStretcher* leader = nullptr;
    // Every channel has heard exactly channel 0's input since the last Reset or Configure.
    bool mirrored = true;
    bool mirrorAllowed = true;
    std::int64_t silenceCounter = 0;
    bool silenceFirst = true;
    // Pitch factor (low 32 bits) and tonality limit (high 32 bits) as one word, so the audio thread
    // never sees one without the other.
    std::atomic<std::uint64_t> pitchSetting;
    // Copies taken at each interval start.
    float pitchFactor = 1.0f;
    float tonalityLimit = 0.5f;
    SpectralStft stft;
    int channels = 0;
    int bins = 0;
    int prevInputOffset = -1;
    AlignedVector<BinState> binStates;
    std::vector<SpectralPeak> peaks;
    AlignedVector<float> energy;
    AlignedVector<float> smoothedEnergy;
    AlignedVector<BinMapEntry> binMap;
    AlignedVector<BinPrediction> predictions;
    std::mt19937 random;
    // Rotate's per-bin phasors, built by Configure.
    AlignedVector<SpectralComplex> rotation;
    // What AssignPhases gathers per bin before it carries the phase along the bins.
    struct PhaseTerms {
        SpectralComplex down;    // own × conj(input a time distance below)
        SpectralComplex farDown; // the same, longStep bins below
        SpectralComplex up;      // the bin above's term, complete
        SpectralComplex farUp;   // the term longStep bins above, complete
        int loudest = 0;
    };
    AlignedVector<PhaseTerms> phaseTerms;
    std::uint64_t spectrumStepCount = 0;
    float smoothingCarry = 0.0f;
};

} // namespace guitarfx
