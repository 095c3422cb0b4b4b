/*
 * Reduces a stereo take to a short JSON array of peaks by splitting its frames into consecutive
 * buckets and scanning each once.
 */
#include "practice/WaveformPeaks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>

namespace guitarfx {

nlohmann::json BuildWaveformPeaks(const std::vector<float>& left, const std::vector<float>& right,
                                  std::size_t bucketCount) {
    nlohmann::json peaks = nlohmann::json::array();
    if (left.empty() || right.empty() || left.size() != right.size() || bucketCount == 0) {
        return peaks;
    }
    const std::uint64_t frames = left.size();
    const std::uint64_t buckets = std::min<std::uint64_t>(frames, bucketCount);
    for (std::uint64_t i = 0; i < buckets; ++i) {
        // Integer bounds share out the remainder without gaps or overlaps: 10 frames in 4 buckets
        // start at 0, 2, 5 and 7. As buckets never exceed frames, each holds at least one.
        const std::uint64_t start = frames * i / buckets;
        const std::uint64_t end = std::max(start + 1, frames * (i + 1) / buckets);
        float peak = 0.0f;
        for (std::uint64_t f = start; f < end; ++f) {
            // Written as "greater than" so a NaN sample leaves the peak alone.
            for (const float magnitude : {std::fabs(left[f]), std::fabs(right[f])}) {
                if (magnitude > peak) {
                    peak = magnitude;
                }
            }
        }
        // Limited only here, so samples beyond full scale draw as 1.
        peaks.push_back(static_cast<double>(std::min(peak, 1.0f)));
    }
    return peaks;
}

} // namespace guitarfx
