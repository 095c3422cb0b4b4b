#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/EffectProcessor.h"

namespace guitarfx::testing {

struct StereoSignal {
    std::vector<float> left;
    std::vector<float> right;
};

// Runs a whole signal through an effect in blocks, the way the graph does: both channels present
// unless rightIsNull, outputs pre-filled with a marker so untouched samples show.
inline StereoSignal RunEffect(EffectProcessor& effect, const std::vector<float>& left,
                              const std::vector<float>& right, int blockSize, bool rightIsNull = false,
                              float marker = 7.0f) {
    StereoSignal out{std::vector<float>(left.size(), marker), std::vector<float>(left.size(), marker)};
    std::vector<float> inL = left;
    std::vector<float> inR = right;
    inR.resize(left.size(), 0.0f);
    for (std::size_t start = 0; start < left.size(); start += static_cast<std::size_t>(blockSize)) {
        const int count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(blockSize),
                                                                 left.size() - start));
        ChannelPair input{inL.data() + start, rightIsNull ? nullptr : inR.data() + start};
        ChannelPair output{out.left.data() + start, out.right.data() + start};
        effect.Process(&input, &output, count);
    }
    return out;
}

inline std::vector<float> Impulse(std::size_t length, std::size_t at = 0, float height = 1.0f) {
    std::vector<float> signal(length, 0.0f);
    signal[at] = height;
    return signal;
}

inline std::vector<float> Sine(std::size_t length, double frequency, double sampleRate, float amplitude = 1.0f) {
    std::vector<float> signal(length);
    for (std::size_t i = 0; i < length; ++i) {
        signal[i] = amplitude * static_cast<float>(std::sin(2.0 * 3.14159265358979323846 * frequency *
                                                            static_cast<double>(i) / sampleRate));
    }
    return signal;
}

// Deterministic noise in -1..1.
inline std::vector<float> Noise(std::size_t length, unsigned seed = 12345u) {
    std::vector<float> signal(length);
    unsigned state = seed;
    for (auto& sample : signal) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    return signal;
}

inline float PeakOf(const std::vector<float>& signal, std::size_t from, std::size_t to) {
    float peak = 0.0f;
    for (std::size_t i = from; i < std::min(to, signal.size()); ++i) {
        peak = std::max(peak, std::fabs(signal[i]));
    }
    return peak;
}

inline std::size_t IndexOfPeak(const std::vector<float>& signal) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < signal.size(); ++i) {
        if (std::fabs(signal[i]) > std::fabs(signal[best])) {
            best = i;
        }
    }
    return best;
}

} // namespace guitarfx::testing
