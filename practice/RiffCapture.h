#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "effects/dsp/WavData.h"
#include "engine/EffectProcessor.h"
#include "practice/RiffCaptureSettings.h"

namespace guitarfx {

// Bounds of a capture, so that the take fits in memory and the products of bars and beats in
// 32 bits.
inline constexpr std::int32_t kMaxRiffCaptureBars = 256;
inline constexpr std::int32_t kMaxRiffBeatsPerBar = 64;
inline constexpr std::int32_t kMaxRiffCountInBars = 64;
inline constexpr double kMaxRiffTakeSeconds = 600.0;

// The page's error text for settings beyond those bounds; nothing when they are within.
std::optional<std::string> CheckRiffCaptureLimits(const RiffCaptureSettings& settings, double sampleRate);

// Lengths in samples at a sample rate. Take and count-in round halves to even; bar length is at
// least one sample.
std::uint64_t ComputeRiffTakeSamples(const RiffCaptureSettings& settings, double sampleRate);
std::uint64_t ComputeRiffCountInSamples(const RiffCaptureSettings& settings, double sampleRate);
double ComputeRiffSamplesPerBar(const RiffCaptureSettings& settings, double sampleRate);
// Whole bars a length comes to, halves away from zero, at least 1.
std::int32_t CountRiffBars(std::uint64_t samples, const RiffCaptureSettings& settings, double sampleRate);

// What the audio thread has to tell the page. It never builds a message itself (that allocates):
// it raises these, and the message thread turns them into "riffCaptureStarted",
// "riffCaptureProgress" and "riffCaptureStopped".
struct RiffCaptureNotices {
    static constexpr std::size_t kPeakCount = 256;

    bool started = false; // an armed capture heard the input
    std::uint64_t barAlignOffsetSamples = 0;
    bool progress = false; // the latest progress only; an older one not yet sent is replaced
    std::uint64_t progressSamples = 0;
    std::array<float, kPeakCount> progressPeaks{};
    bool stopped = false; // the take buffer filled up
    std::int32_t stoppedBars = 1;
};

// The controller's one capture. Handlers change it on the message thread under the controller
// mutex; the audio block advances it under the same mutex (ProcessRiffCaptureBlock). While a
// capture is armed or active the buffers have the full take length and are never resized.
struct RiffCaptureState {
    static constexpr std::size_t kPeakCount = RiffCaptureNotices::kPeakCount;

    bool active = false;   // recording, with its count-in
    bool complete = false; // a finished take is held
    bool armed = false;    // waiting for count-in, then for the input
    bool armCountInDone = false;
    std::uint64_t armElapsedSamples = 0;
    float threshold = 0.001f; // -60 dBFS
    std::string takeId;
    RiffCaptureSettings settings;
    std::vector<float> left;
    std::vector<float> right;
    std::uint64_t position = 0; // samples consumed, count-in included
    std::uint64_t endPosition = 0;
    std::uint64_t countInSamples = 0;
    double sampleRate = 0.0;
    std::int32_t bitsPerSample = 16;
    std::vector<float> peaks; // running peaks for progress, kPeakCount entries while capturing
    std::uint64_t samplesPerPeak = 1;
    std::uint64_t lastProgressSamples = 0;
    std::uint64_t armListenSamples = 0;

    RiffCaptureNotices notices;

    // Whether a finished take with samples in both channels is held.
    bool HoldsTake() const { return complete && !left.empty() && !right.empty(); }
};

// A fresh armed or started capture with its buffers allocated and zeroed, so the audio thread
// only stores into them. Message thread, outside the controller mutex: the caller swaps it in.
RiffCaptureState PrepareRiffCapture(const RiffCaptureSettings& settings, double sampleRate, std::string takeId,
                                    bool armed);

// A complete take from decoded audio, as an import or an edit load holds it: the first channel
// left, the second (or the first again) right, every sample limited to -1 ... 1 (not a number:
// -1). No resampling: the take keeps the file's rate, or the fallback when the file names none.
// Empty channels when the file has no samples.
RiffCaptureState MakeRiffTakeFromWav(const WavData& wav, const RiffCaptureSettings& settings, std::string takeId,
                                     double fallbackSampleRate);

// The part [first, second) of a take of `length` samples between two fractions of it (each
// limited to 0 ... 1): never empty for a take that is not, also when the fractions are reversed.
std::pair<std::size_t, std::size_t> ChooseRiffTakeRange(std::size_t length, double startRatio, double endRatio);

// The capture step of the audio block: counts in, watches an armed capture's input, stores the
// dry input and raises notices. Allocates nothing. A null right channel is mono; a block without a
// left channel is neither watched nor stored. True when the take buffer filled up in this block.
bool ProcessRiffCaptureBlock(RiffCaptureState& state, const ChannelPair& input, int numSamples);

} // namespace guitarfx
