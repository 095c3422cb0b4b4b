#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace guitarfx {

// Linear read of a circular line at delaySamples behind writeIndex, for sweeps shorter than the
// line (0 < delaySamples < length). The position is kept in double so whole delays read exactly.
inline float ReadModulatedDelay(const std::vector<float>& line, int length, int writeIndex,
                                double delaySamples) {
    double position = writeIndex - delaySamples;
    if (position < 0.0) {
        position += length;
    }
    int index = static_cast<int>(position);
    const float fraction = static_cast<float>(position - index);
    if (index >= length) { // rounding at the top edge
        index = 0;
    }
    const int next = index + 1 == length ? 0 : index + 1;
    const float here = line[static_cast<std::size_t>(index)];
    return here + fraction * (line[static_cast<std::size_t>(next)] - here);
}

// The two lines of a stereo modulated delay and their shared write position.
struct StereoDelayLines {
    std::vector<float> left;
    std::vector<float> right;
    int length = 0;
    int writeIndex = 0;

    void Allocate(int newLength) {
        length = newLength;
        left.assign(static_cast<std::size_t>(length), 0.0f);
        right.assign(static_cast<std::size_t>(length), 0.0f);
        writeIndex = 0;
    }

    void Clear() {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        writeIndex = 0;
    }

    float ReadLeft(double delaySamples) const { return ReadModulatedDelay(left, length, writeIndex, delaySamples); }
    float ReadRight(double delaySamples) const { return ReadModulatedDelay(right, length, writeIndex, delaySamples); }

    // Writes one stereo sample and moves on.
    void Push(float leftSample, float rightSample) {
        left[static_cast<std::size_t>(writeIndex)] = leftSample;
        right[static_cast<std::size_t>(writeIndex)] = rightSample;
        writeIndex = writeIndex + 1 == length ? 0 : writeIndex + 1;
    }
};

} // namespace guitarfx
