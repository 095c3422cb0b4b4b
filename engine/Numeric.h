#pragma once

#include <cmath>

namespace guitarfx {

// Limits a setting to its range. A value below the range, or one that is not a number, becomes the
// lower bound (std::clamp would pass a NaN through).
inline double ClampToRange(double value, double lowest, double highest) {
    if (!(value >= lowest)) {
        return lowest;
    }
    return value > highest ? highest : value;
}

inline float ClampToRange(float value, float lowest, float highest) {
    if (!(value >= lowest)) {
        return lowest;
    }
    return value > highest ? highest : value;
}

// 10^(dB/20); 0 for a non-finite level.
inline double DbToGain(double db) {
    if (!std::isfinite(db)) {
        return 0.0;
    }
    return std::pow(10.0, db / 20.0);
}

} // namespace guitarfx
