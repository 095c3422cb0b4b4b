/*
 * Collects input in a ring and, at intervals, turns its contents into a note name with a deviation
 * in cents. Feed picks or mixes the channel, writes the ring and calls Analyse once enough samples
 * have arrived. Analyse unrolls the ring into window, runs the detector and passes what
 * MakeTunerResult builds to the callback, all on the thread that called Feed. SetEnabled must have
 * switched the tuner on first, since that sizes the ring.
 */
#include "engine/Tuner.h"

#include <array>
#include <cmath>
#include <utility>

#include "engine/Numeric.h"

namespace guitarfx {
namespace {

// Both tables share one index, counted in semitones from C, because octave numbers change at C.
constexpr std::array<const char*, 12> kSharpNames = {"C",  "C#", "D",  "D#", "E",  "F",
                                                     "F#", "G",  "G#", "A",  "A#", "B"};
constexpr std::array<const char*, 12> kFlatNames = {"C",  "Db", "D",  "Eb", "E",  "F",
                                                    "Gb", "G",  "Ab", "A",  "Bb", "B"};
// Semitones from C0 up to the reference A4.
constexpr int kReferenceSemitonesAboveC0 = 57;

} // namespace

// The window gets its full size here, so Analyse can fill it without allocating.
Tuner::Tuner() : window(kRingSize, 0.0), detector(kRingSize) {}

void Tuner::SetEnabled(bool on) {
    if (on) {
        // Clearing drops the sound of an earlier session; until the ring has filled, an analysis
        // sees these zeros as its oldest samples.
        ring.assign(kRingSize, 0.0);
        writePosition = 0;
        samplesSinceAnalysis = 0;
    }
    enabled.store(on, std::memory_order_relaxed);
}

void Tuner::SetCallback(Callback newCallback) { callback = std::move(newCallback); }

void Tuner::SetReferenceFrequency(double hz) {
    referenceHz.store(ClampToRange(hz, 400.0, 480.0), std::memory_order_relaxed);
}

void Tuner::Feed(const ChannelPair* pair, int numSamples, int inputChannel, double sampleRate) {
    if (!IsEnabled() || !callback || pair == nullptr || numSamples <= 0) {
        return;
    }
    // The ring is sized when the tuner is switched on; the audio thread never sizes it.
    if (ring.size() != static_cast<std::size_t>(kRingSize)) {
        return;
    }
    // Channel 0 or 1 is taken strictly: if it is absent the block is dropped. Any other number
    // means the average of both, or whichever channel exists.
    const float* single = nullptr;
    if (inputChannel == 0) {
        single = pair->left;
    } else if (inputChannel == 1) {
        single = pair->right;
    } else if (pair->left == nullptr || pair->right == nullptr) {
        single = pair->left != nullptr ? pair->left : pair->right;
    }
    const bool average = inputChannel != 0 && inputChannel != 1 && pair->left != nullptr && pair->right != nullptr;
    if (single == nullptr && !average) {
        return;
    }
    for (int i = 0; i < numSamples; ++i) {
        ring[writePosition] = average ? (static_cast<double>(pair->left[i]) + pair->right[i]) * 0.5
                                      : static_cast<double>(single[i]);
        writePosition = (writePosition + 1) % kRingSize;
    }
    samplesSinceAnalysis += static_cast<std::uint64_t>(numSamples);
    if (samplesSinceAnalysis >= static_cast<std::uint64_t>(kAnalysisInterval)) {
        // Reset, not reduced by the interval: a block of any length yields at most one analysis.
        samplesSinceAnalysis = 0;
        Analyse(sampleRate);
    }
}

void Tuner::Analyse(double sampleRate) {
    double energy = 0.0;
    for (int i = 0; i < kRingSize; ++i) {
        // After a write, writePosition points at the oldest sample, so reading from there puts the
        // window in time order.
        const double value = ring[(writePosition + static_cast<std::uint64_t>(i)) % kRingSize];
        window[i] = value;
        energy += value * value;
    }
    const double frequency = detector.Detect(window.data(), kRingSize, sampleRate);
    TunerResult result = MakeTunerResult(frequency);
    result.rms = std::sqrt(energy / kRingSize);
    result.rawFrequency = frequency;
    // Called even when no pitch was found, so the receiver still gets the level; Feed has already
    // checked that a callback is set.
    callback(result);
}

double Tuner::DetectPitch(const double* values, int count, double sampleRate) {
    return detector.Detect(values, count, sampleRate);
}

TunerResult Tuner::MakeTunerResult(double frequency) const {
    TunerResult result;
    // The negated form also turns NaN away, leaving detected at its default.
    if (!(frequency >= 20.0 && frequency <= 20000.0)) {
        return result;
    }
    const double reference = GetReferenceFrequency();
    result.frequency = frequency;
    result.detected = true;
    // With a 440 Hz reference, 450 Hz lies 0.39 semitones up and rounds to 0: A4, about 39 cents
    // sharp, confidence about 0.22.
    const double semitones = std::round(12.0 * std::log2(frequency / reference)); // halves away from zero
    const int fromC0 = static_cast<int>(semitones) + kReferenceSemitonesAboveC0;
    const double nearest = reference * std::pow(2.0, semitones * (1.0 / 12.0));
    result.centOffset = ClampToRange(1200.0 * std::log2(frequency / nearest), -50.0, 50.0);
    // Rounds down, where plain integer division would truncate towards zero: 57 gives octave 4 and
    // index 9, A, while -1 would give octave -1 and index 11, B. The index thus stays within 0 to
    // 11.
    const int octave = fromC0 >= 0 ? fromC0 / 12 : -((-fromC0 + 11) / 12);
    const int noteIndex = fromC0 - octave * 12;
    result.octave = octave;
    const std::string sharp = kSharpNames[noteIndex];
    const std::string flat = kFlatNames[noteIndex];
    // Natural notes have the same name in both tables; the others show both, as in C#/Db.
    result.noteName = sharp == flat ? sharp : sharp + "/" + flat;
    result.confidence = ClampToRange(1.0 - 0.02 * std::abs(result.centOffset), 0.0, 1.0);
    return result;
}

} // namespace guitarfx
