#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "engine/EffectProcessor.h"

namespace guitarfx::detail {

// Reads a delay line `delay` samples behind its write position, interpolating linearly between the
// two neighbouring samples. 0 for an empty line. The distance is kept inside the line (a negative
// or NaN distance reads at the write position), so a bad delay never reads out of bounds.
inline float ReadInterpolated(const float* line, std::size_t length, std::size_t position, float delay) {
    if (length == 0) {
        return 0.0f;
    }
    const float farthest = static_cast<float>(length - 1);
    const float d = delay >= 0.0f ? std::min(delay, farthest) : 0.0f;
    const auto whole = static_cast<std::size_t>(d);
    const std::size_t next = std::min(length - 1, whole + 1);
    std::size_t first = position + length - whole;
    if (first >= length) {
        first -= length;
    }
    std::size_t second = position + length - next;
    if (second >= length) {
        second -= length;
    }
    const float a = line[first];
    const float b = line[second];
    return a + (b - a) * (d - static_cast<float>(whole));
}

inline float ReadInterpolated(const std::vector<float>& line, std::size_t position, float delay) {
    return ReadInterpolated(line.data(), line.size(), position, delay);
}

// The hot-loop form of ReadInterpolated, for callers that keep `delay` within [1, max(1, length − 2)]
// (clamp with std::min(limit, std::max(1.0f, d)), which also turns a NaN into 1). Int indices and
// branchless wraps; no clamping of its own.
inline float ReadInterpolatedInside(const float* line, int length, int position, float delay) {
    const int whole = static_cast<int>(delay);
    int first = position - whole;
    first += (first >> 31) & length;
    int second = first - 1;
    second += (second >> 31) & length;
    const float a = line[first];
    return a + (line[second] - a) * (delay - static_cast<float>(whole));
}

// Reads a delay line `back` whole samples behind its write position (at most its length - 1).
inline float ReadBack(const float* line, std::size_t length, std::size_t position, std::size_t back) {
    std::size_t index = position + length - std::min(length - 1, back);
    if (index >= length) {
        index -= length;
    }
    return line[index];
}

// A delay line's length for a time in samples: truncated, at least 1.
std::size_t LineSamples(double samples);

// A zeroed delay line of LineSamples(samples).
std::vector<float> LineOf(double samples);

// The pass-through of an unprepared or disabled reverb: each output channel that exists gets its
// own input channel, or silence when that input is missing.
void CopyOrSilence(const ChannelPair* input, ChannelPair* output, int numSamples);

} // namespace guitarfx::detail
