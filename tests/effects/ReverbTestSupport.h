/*
 * Supplies test signals for the reverb tests, a way to push them through an effect block by block,
 * and measures for the result. A test builds an impulse or a tone signal, passes it through
 * RunInBlocks, and judges the output by its level or by whether it is finite. Both channels of a
 * signal must have the same length, since the loops take their bounds from the left one or from
 * the caller.
 */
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

// Runs a whole signal through an effect in blocks of `blockSize`, as the graph would.
inline StereoSignal RunInBlocks(EffectProcessor& effect, const StereoSignal& in, int blockSize) {
    StereoSignal out{std::vector<float>(in.left.size()), std::vector<float>(in.right.size())};
    for (std::size_t start = 0; start < in.left.size(); start += static_cast<std::size_t>(blockSize)) {
        // The last block takes what is left: 100 samples in blocks of 64 run as 64 and then 36.
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(blockSize), in.left.size() - start));
        // ChannelPair holds pointers to mutable samples, so the const signal must be cast. The
        // effect must not write through them, because callers pass `in` as unchanging.
        ChannelPair input{const_cast<float*>(in.left.data() + start), const_cast<float*>(in.right.data() + start)};
        ChannelPair output{out.left.data() + start, out.right.data() + start};
        effect.Process(&input, &output, n);
    }
    return out;
}

// Needs a length of at least one. The right channel carries half the level, so swapped channels
// can be told apart.
inline StereoSignal Impulse(std::size_t length) {
    StereoSignal s{std::vector<float>(length, 0.0f), std::vector<float>(length, 0.0f)};
    s.left[0] = 1.0f;
    s.right[0] = 0.5f;
    return s;
}

// A deterministic, guitar-level test signal: two detuned partials with an attack envelope.
inline StereoSignal Tones(std::size_t length, double sampleRate) {
    StereoSignal s{std::vector<float>(length), std::vector<float>(length)};
    for (std::size_t i = 0; i < length; ++i) {
        const double t = static_cast<double>(i) / sampleRate;
        // The envelope restarts every half second and falls from 1 to e^-1.5, about 0.22, before
        // each restart.
        const double envelope = std::exp(-3.0 * std::fmod(t, 0.5));
        s.left[i] = static_cast<float>(0.5 * envelope * std::sin(2.0 * 3.141592653589793 * 196.0 * t));
        s.right[i] = static_cast<float>(0.4 * envelope * std::sin(2.0 * 3.141592653589793 * 247.0 * t + 0.3));
    }
    return s;
}

// Root mean square of both channels over samples [from, to).
inline double Rms(const StereoSignal& s, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        sum += static_cast<double>(s.left[i]) * s.left[i] + static_cast<double>(s.right[i]) * s.right[i];
    }
    // The factor 2 counts both channels; `to` must be greater than `from`, or the division has no
    // samples to average over.
    return std::sqrt(sum / (2.0 * static_cast<double>(to - from)));
}

inline bool AllFinite(const StereoSignal& s) {
    return std::all_of(s.left.begin(), s.left.end(), [](float x) { return std::isfinite(x); }) &&
           std::all_of(s.right.begin(), s.right.end(), [](float x) { return std::isfinite(x); });
}

} // namespace guitarfx::testing
