/*
 * Turns times in samples into delay-line sizes and zeroed buffers, and fills a stereo output block
 * straight from its input when a reverb does no processing.
 */
#include "effects/reverb/ReverbHelpers.h"

#include <cmath>

namespace guitarfx::detail {

// A negative or NaN time also gives 1, because std::max keeps its first argument when the
// comparison fails; 48.9 gives 48.
std::size_t LineSamples(double samples) { return static_cast<std::size_t>(std::max(1.0, std::trunc(samples))); }

std::vector<float> LineOf(double samples) { return std::vector<float>(LineSamples(samples), 0.0f); }

void CopyOrSilence(const ChannelPair* input, ChannelPair* output, int numSamples) {
    if (output == nullptr || numSamples <= 0) {
        return;
    }
    const float* sources[2] = {input != nullptr ? input->left : nullptr,
                               input != nullptr ? input->right : nullptr};
    float* targets[2] = {output->left, output->right};
    for (int c = 0; c < 2; ++c) {
        if (targets[c] == nullptr) {
            continue;
        }
        // A channel processed in place already holds its input, so neither branch touches it.
        if (sources[c] == nullptr) {
            std::fill_n(targets[c], numSamples, 0.0f);
        } else if (sources[c] != targets[c]) {
            std::copy_n(sources[c], numSamples, targets[c]);
        }
    }
}

} // namespace guitarfx::detail
