/*
 * Measures peak, RMS and clip count in one pass over up to two channels, pooling their samples
 * into one reading.
 */
#include "engine/LevelStats.h"

#include <algorithm>
#include <cmath>

namespace guitarfx {

LevelStats MeasureLevels(const float* left, const float* right, int numSamples) {
    LevelStats result;
    if (numSamples <= 0) {
        return result;
    }
    double peak = 0.0;
    double sumOfSquares = 0.0;
    std::int32_t clipCount = 0;
    std::int64_t measured = 0;
    for (const float* channel : {left, right}) {
        if (channel == nullptr) {
            continue;
        }
        for (int i = 0; i < numSamples; ++i) {
            const double x = channel[i];
            const double magnitude = std::fabs(x);
            // With this argument order a NaN sample leaves the peak as it was, though it still
            // turns the RMS into NaN.
            peak = std::max(peak, magnitude);
            sumOfSquares += x * x;
            if (magnitude > 1.0) {
                ++clipCount;
            }
        }
        // Counts only channels present: one channel holding 1, -1 gives sqrt(2 / 2) = 1.
        measured += numSamples;
    }
    result.peak = peak;
    result.clipCount = clipCount;
    if (measured > 0) {
        result.rms = std::sqrt(sumOfSquares / static_cast<double>(measured));
    }
    return result;
}

} // namespace guitarfx
