#pragma once

#include <algorithm>
#include <vector>

#include "engine/EffectProcessor.h"

namespace guitarfx {

// The neural nodes run on the mono sum of their input: (left + right) / 2 times a gain, in single
// precision, where a missing left reads 0 and a missing right reads the left sample. With neither
// channel present the present outputs get silence and the result is false.
inline bool MixInputToMono(const ChannelPair* input, ChannelPair* output, float* mono, int numSamples, float gain) {
    const float* left = input != nullptr ? input->left : nullptr;
    const float* right = input != nullptr ? input->right : nullptr;
    if (left == nullptr && right == nullptr) {
        if (output != nullptr && output->left != nullptr) {
            std::fill(output->left, output->left + numSamples, 0.0f);
        }
        if (output != nullptr && output->right != nullptr) {
            std::fill(output->right, output->right + numSamples, 0.0f);
        }
        return false;
    }
    for (int i = 0; i < numSamples; ++i) {
        const float l = left != nullptr ? left[i] : 0.0f;
        const float r = right != nullptr ? right[i] : l;
        mono[i] = (l + r) * 0.5f * gain;
    }
    return true;
}

// Copies one mono block into each present output channel.
inline void CopyToOutputs(ChannelPair* output, const float* samples, int numSamples) {
    if (output == nullptr) {
        return;
    }
    if (output->left != nullptr) {
        std::copy(samples, samples + numSamples, output->left);
    }
    if (output->right != nullptr) {
        std::copy(samples, samples + numSamples, output->right);
    }
}

// A host's block size as the neural nodes size their buffers: at least 1 and no more than a model
// takes at once.
inline int NodeBlockSize(int requested) { return std::clamp(requested, 1, 65536); }

// The block length a node processes: what fits its buffers, nothing for a length below 1.
inline int UsableBlockLength(int numSamples, int bufferLength) { return std::clamp(numSamples, 0, bufferLength); }

// The start of a neural node's block, after its guard: the mono input times `gain` into `mono`, cut
// to what the node's buffers hold. Returns the frames for the model to run, or 0 when the block is
// done: no input channel (silence written) or no model to run (the mono input written).
inline int BeginMonoBlock(const ChannelPair* input, ChannelPair* output, int numSamples, int maxBlockSize,
                          std::vector<float>& mono, float gain, bool modelRuns) {
    const int n = UsableBlockLength(std::min(numSamples, maxBlockSize), static_cast<int>(mono.size()));
    if (n == 0 || !MixInputToMono(input, output, mono.data(), n, gain)) {
        return 0;
    }
    if (!modelRuns) {
        CopyToOutputs(output, mono.data(), n);
        return 0;
    }
    return n;
}

} // namespace guitarfx
