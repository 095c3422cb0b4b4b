#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "engine/EffectProcessor.h"

namespace guitarfx::testing {

// Two channels of samples with the pair an effect's Process takes.
struct StereoSignal {
    std::vector<float> left;
    std::vector<float> right;

    explicit StereoSignal(int length = 0, float value = 0.0f) : left(length, value), right(length, value) {}

    int Length() const { return static_cast<int>(left.size()); }
    ChannelPair PairAt(int offset) { return {left.data() + offset, right.data() + offset}; }

    static StereoSignal Sine(int length, double frequency, double sampleRate, double amplitude) {
        StereoSignal signal(length);
        for (int i = 0; i < length; ++i) {
            const auto value = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / sampleRate));
            signal.left[i] = value;
            signal.right[i] = value;
        }
        return signal;
    }
};

// Runs the whole signal through the effect in blocks of at most blockSize samples.
inline StereoSignal RunBlocks(EffectProcessor& effect, StereoSignal input, int blockSize = 256) {
    StereoSignal output(input.Length());
    for (int offset = 0; offset < input.Length(); offset += blockSize) {
        const int count = std::min(blockSize, input.Length() - offset);
        const ChannelPair in = input.PairAt(offset);
        ChannelPair out = output.PairAt(offset);
        effect.Process(&in, &out, count);
    }
    return output;
}

inline float PeakOf(const std::vector<float>& samples, int from = 0) {
    float peak = 0.0f;
    for (int i = from; i < static_cast<int>(samples.size()); ++i) {
        peak = std::max(peak, std::fabs(samples[i]));
    }
    return peak;
}

inline double RmsOf(const std::vector<float>& samples, int from) {
    double sum = 0.0;
    for (int i = from; i < static_cast<int>(samples.size()); ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    return std::sqrt(sum / std::max<int>(1, static_cast<int>(samples.size()) - from));
}

// Gain in dB of a linear effect for a steady sine, measured on the left channel once the filters
// have settled (the first half of the run is discarded).
inline double MeasuredGainDb(EffectProcessor& effect, double frequency, double sampleRate) {
    const int length = static_cast<int>(sampleRate); // one second
    const auto input = StereoSignal::Sine(length, frequency, sampleRate, 0.25);
    const auto output = RunBlocks(effect, input);
    return 20.0 * std::log10(RmsOf(output.left, length / 2) / RmsOf(input.left, length / 2));
}

} // namespace guitarfx::testing
