#pragma once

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

} // namespace guitarfx
