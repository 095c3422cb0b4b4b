#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace guitarfx {

// A click kit's samples at the device rate; never changed once handed to the audio thread. Each
// list holds channels of equal length; an empty list is a missing sample.
struct MetronomeClickSamples {
    std::vector<std::vector<float>> low;
    std::vector<std::vector<float>> high;
};

enum class BeatAccent { High, Low, Silent };

// One character per beat, repeating: "H" accent; "S", "-" and "." silent; anything else plain.
// An empty pattern accents the first beat of the bar.
BeatAccent GetBeatAccent(std::string_view pattern, std::int64_t beatIndex);

// What one block of clicks follows. The pattern and the samples must stay alive for the call.
struct MetronomeClickBlock {
    double sampleRate = 0.0;
    double tempoBpm = 120.0;
    int beatsPerBar = 4;
    // Length of one beat in quarter notes.
    double beatFactor = 1.0;
    double levelDb = -12.0;
    double pan = 0.0;
    std::string_view pattern;
    // Null plays the synthesized 1800 Hz tone.
    const MetronomeClickSamples* samples = nullptr;
};

// The click generator: adds beats into a stereo output. Audio thread; allocates nothing. The beat
// grid carries fractional samples over, so beats never drift.
class MetronomeClick {
public:
    static constexpr double kToneFrequency = 1800.0;
    static constexpr double kToneSeconds = 0.02;
    static constexpr double kMaxLevelDb = 12.0;
    static constexpr double kMinLevelDb = -60.0;

    // The next rendered sample starts a beat at the first beat of the bar.
    void Reset();
    void Render(float* left, float* right, int numSamples, const MetronomeClickBlock& block);

private:
    const std::vector<std::vector<float>>* ClickList(const MetronomeClickSamples& samples, bool high) const;

    double samplesUntilBeat = 0.0;
    std::int32_t clickRemaining = 0;
    double sinePhase = 0.0;
    std::int32_t beatIndex = 0;
    std::int32_t samplePosition = 0;
    bool accentHigh = false;
};

} // namespace guitarfx
