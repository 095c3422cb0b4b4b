#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/EffectProcessor.h"
#include "engine/PitchDetector.h"

namespace guitarfx {

// One tuner analysis. The values are those of "nothing detected" unless `detected` is set; `rms`
// and `rawFrequency` are always those of the analysed window.
struct TunerResult {
    std::string noteName; // "A", or sharp and flat joined: "C#/Db"
    std::int32_t octave = 0; // A4 is the reference A
    double frequency = 0.0;
    double centOffset = 0.0; // -50 … 50
    double confidence = 0.0; // 1 - 0.02·|centOffset|
    bool detected = false;
    double rms = 0.0;
    double rawFrequency = 0.0; // the detector's answer, 0.0 when it found nothing
};

// The mixer's tuner: keeps the last 4096 input samples and analyses them each time 2048 new ones
// have arrived, handing every analysis to one callback.
//
// Threads: SetEnabled and SetCallback on the message thread while no Feed runs; Feed (and the
// callback it calls) on the audio thread. The reference frequency and the enabled flag may be
// written while Feed runs. Feed allocates nothing: the ring and the analysis buffers are sized
// before it runs.
class Tuner {
public:
    using Callback = std::function<void(const TunerResult&)>;

    static constexpr int kRingSize = 4096;
    static constexpr int kAnalysisInterval = 2048;

    Tuner();

    // Enabling clears the ring and the counters, so the first analysis comes after 2048 samples
    // and sees a window whose older half is zeros. Disabling keeps the ring as it is.
    void SetEnabled(bool enabled);
    bool IsEnabled() const { return enabled.load(std::memory_order_relaxed); }
    void SetCallback(Callback callback);
    bool HasCallback() const { return static_cast<bool>(callback); }
    // Clamped to 400 … 480 Hz.
    void SetReferenceFrequency(double hz);
    double GetReferenceFrequency() const { return referenceHz.load(std::memory_order_relaxed); }

    // One block. inputChannel 0 feeds the left channel, 1 the right, any other value the average of
    // both (the one present when the other is missing). Nothing happens unless the tuner is on, a
    // callback is installed and the chosen channel is present.
    void Feed(const ChannelPair* pair, int numSamples, int inputChannel, double sampleRate);

    // The detector on a window of up to kRingSize values (Hz, or 0.0 for none).
    double DetectPitch(const double* window, int count, double sampleRate);
    // Note, octave, cents and confidence of a frequency against the current reference.
    TunerResult MakeTunerResult(double frequency) const;

    std::uint64_t SamplesSinceAnalysis() const { return samplesSinceAnalysis; }

private:
    void Analyse(double sampleRate);

    std::atomic<bool> enabled{false};
    std::atomic<double> referenceHz{440.0};
    Callback callback;
    std::vector<double> ring;
    std::uint64_t writePosition = 0;
    std::uint64_t samplesSinceAnalysis = 0;
    std::vector<double> window;
    PitchDetector detector;
};

} // namespace guitarfx
