#pragma once

#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

namespace guitarfx {

// The outline the page draws for a stereo take: one peak per bucket, the largest magnitude of
// either channel, limited to 0 ... 1. A take shorter than the bucket count gives one peak per
// frame. Empty for empty or unequal channels, or no buckets.
nlohmann::json BuildWaveformPeaks(const std::vector<float>& left, const std::vector<float>& right,
                                  std::size_t bucketCount);

} // namespace guitarfx
