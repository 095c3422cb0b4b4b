/*
 * Mixes a metronome click into a pair of float buffers, block by block. Render counts samples down
 * to the next beat, asks GetBeatAccent how that beat sounds, and then plays either the supplied
 * click samples or a fading sine tone. Countdown, click progress, sine phase and beat index
 * persist between calls, so a click or a beat interval can span blocks. After Reset the next
 * rendered sample starts beat 0. Output is added to what the buffers already hold.
 */
#include "practice/MetronomeClick.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>

#include "engine/Numeric.h"

namespace guitarfx {
namespace {

bool HasFirstChannel(const std::vector<std::vector<float>>& list) {
    return !list.empty() && !list.front().empty();
}

} // namespace

// Without a pattern only beat 0 is accented. A pattern shorter than the bar repeats: "HL" over
// four beats gives high, low, high, low.
BeatAccent GetBeatAccent(std::string_view pattern, std::int64_t beatIndex) {
    if (pattern.empty())
        return beatIndex == 0 ? BeatAccent::High : BeatAccent::Low;
    const auto length = static_cast<std::int64_t>(pattern.size());
    // The second remainder keeps negative indices in range: for length 4, -1 becomes -1 + 4 = 3.
    const std::int64_t position = ((beatIndex % length) + length) % length;
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(pattern[static_cast<std::size_t>(position)])));
    if (c == 'H')
        return BeatAccent::High;
    if (c == 'S' || c == '-' || c == '.')
        return BeatAccent::Silent;
    // Any other character counts as a low beat.
    return BeatAccent::Low;
}

void MetronomeClick::Reset() {
    samplesUntilBeat = 0.0;
    clickRemaining = 0;
    sinePhase = 0.0;
    beatIndex = 0;
    samplePosition = 0;
    accentHigh = false;
}

// Falls back to the other list when the chosen one has no first channel. The result may still be
// empty, so callers check that at least one list is usable before dereferencing front().
const std::vector<std::vector<float>>* MetronomeClick::ClickList(const MetronomeClickSamples& samples,
                                                                 bool high) const {
    const auto& chosen = high ? samples.high : samples.low;
    const auto& other = high ? samples.low : samples.high;
    return HasFirstChannel(chosen) ? &chosen : &other;
}

void MetronomeClick::Render(float* left, float* right, int numSamples, const MetronomeClickBlock& block) {
    // The negated comparison also rejects a NaN sample rate.
    if (left == nullptr || right == nullptr || !(block.sampleRate > 0.0))
        return;
    const double rate = block.sampleRate;
    const int beatsPerBar = std::max(1, block.beatsPerBar);
    const double beatFactor = std::max(0.125, block.beatFactor);
    const double phaseIncrement = 2.0 * std::numbers::pi * kToneFrequency / rate;
    const double level = ClampToRange(block.levelDb, kMinLevelDb, kMaxLevelDb);
    const double gain = std::clamp(DbToGain(level), 0.0, DbToGain(kMaxLevelDb));
    // At least 1, because the fade divides by it.
    const std::int32_t toneLength = std::max<std::int32_t>(1, static_cast<std::int32_t>(rate * kToneSeconds));
    const double samplesPerBeat = 60.0 / std::max(block.tempoBpm, 1.0) * rate;
    // Equal-power law: pan 0 gives each side cos(pi/4) of the gain.
    const double theta = (ClampToRange(block.pan, -1.0, 1.0) + 1.0) * std::numbers::pi / 4.0;
    const auto leftGain = static_cast<float>(gain * std::cos(theta));
    const auto rightGain = static_cast<float>(gain * std::sin(theta));
    const MetronomeClickSamples* samples = block.samples;
    const bool withSamples =
        samples != nullptr && (HasFirstChannel(samples->low) || HasFirstChannel(samples->high));

    for (int i = 0; i < numSamples; ++i) {
        if (samplesUntilBeat <= 0.0) {
            const BeatAccent accent = GetBeatAccent(block.pattern, beatIndex);
            if (accent == BeatAccent::Silent) {
                // A silent beat also cuts off a click still sounding.
                clickRemaining = 0;
            } else if (!withSamples) {
                clickRemaining = toneLength;
            } else {
                accentHigh = accent == BeatAccent::High;
                clickRemaining = static_cast<std::int32_t>(ClickList(*samples, accentHigh)->front().size());
                samplePosition = 0;
            }
            beatIndex = (beatIndex + 1) % beatsPerBar;
            // Adding instead of assigning carries the fractional remainder over, so rounding to
            // whole samples does not accumulate. With an interval of 100.5 samples, beats fall on
            // samples 0, 101 and 201.
            samplesUntilBeat += samplesPerBeat * beatFactor;
        }
        if (clickRemaining >= 1) {
            float leftValue = 0.0f;
            float rightValue = 0.0f;
            if (withSamples) {
                const auto& list = *ClickList(*samples, accentHigh);
                const auto& first = list.front();
                // The sample lists can change between blocks while a click is running, so the
                // position is checked against the current list.
                if (samplePosition >= 0 && static_cast<std::size_t>(samplePosition) < first.size()) {
                    leftValue = first[static_cast<std::size_t>(samplePosition)];
                    // A missing or shorter second channel repeats the first.
                    rightValue = list.size() >= 2 && static_cast<std::size_t>(samplePosition) < list[1].size()
                                     ? list[1][static_cast<std::size_t>(samplePosition)]
                                     : leftValue;
                }
                ++samplePosition;
            } else {
                // A linear fade over the click; the tone continues where the previous click stopped.
                leftValue = static_cast<float>(std::sin(sinePhase) * clickRemaining / toneLength);
                rightValue = leftValue;
                sinePhase += phaseIncrement;
                if (sinePhase >= 2.0 * std::numbers::pi)
                    sinePhase -= 2.0 * std::numbers::pi;
            }
            --clickRemaining;
            left[i] += leftGain * leftValue;
            right[i] += rightGain * rightValue;
        }
        samplesUntilBeat -= 1.0;
    }
}

} // namespace guitarfx
