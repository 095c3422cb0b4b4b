#include "engine/SignalHygiene.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace guitarfx {

bool IsPlausibleSampleRate(double sampleRate) {
    return sampleRate >= kMinimumPlausibleSampleRate && sampleRate <= kMaximumPlausibleSampleRate;
}

bool IsPlausiblePreparation(double sampleRate, int maxBlockSize) {
    return IsPlausibleSampleRate(sampleRate) && maxBlockSize >= 1 && maxBlockSize <= kMaximumPlausibleBlockSize;
}

bool IsFiniteBlock(const float* samples, int numSamples) {
    if (samples == nullptr) {
        return true;
    }
    // An all-ones exponent (infinity or NaN) carries into the sign bit when one more exponent
    // step is added; OR-ing every sample keeps the loop free of branches, so it vectorises.
    std::uint32_t carried = 0;
    for (int i = 0; i < numSamples; ++i) {
        carried |= (std::bit_cast<std::uint32_t>(samples[i]) & 0x7f800000u) + 0x00800000u;
    }
    return (carried & 0x80000000u) == 0;
}

bool IsFiniteBlock(const ChannelPair* pair, int numSamples) {
    return pair == nullptr || (IsFiniteBlock(pair->left, numSamples) && IsFiniteBlock(pair->right, numSamples));
}

void CopyThrough(const ChannelPair* input, ChannelPair* output, int numSamples) {
    if (input == nullptr || output == nullptr || numSamples <= 0) {
        return;
    }
    if (input->left != nullptr && output->left != nullptr && input->left != output->left) {
        std::copy_n(input->left, numSamples, output->left);
    }
    if (input->right != nullptr && output->right != nullptr && input->right != output->right) {
        std::copy_n(input->right, numSamples, output->right);
    }
}

void WriteSilence(ChannelPair* output, int numSamples) {
    if (output == nullptr || numSamples <= 0) {
        return;
    }
    if (output->left != nullptr) {
        std::fill_n(output->left, numSamples, 0.0f);
    }
    if (output->right != nullptr) {
        std::fill_n(output->right, numSamples, 0.0f);
    }
}

GuardedBlock::GuardedBlock(EffectProcessor& effect, const ChannelPair* input, ChannelPair* output, int numSamples)
    : effect(effect), output(output), numSamples(numSamples) {
    if (input == nullptr || output == nullptr || numSamples <= 0) {
        return;
    }
    if (!effect.IsPrepared()) {
        CopyThrough(input, output, numSamples);
        return;
    }
    // The state never sees the bad block, so it needs no reset: a reset can be costly (the neural
    // models settle on half a second of silence).
    if (!IsFiniteBlock(input, numSamples)) {
        WriteSilence(output, numSamples);
        return;
    }
    runs = true;
}

GuardedBlock::~GuardedBlock() {
    if (runs && !IsFiniteBlock(output, numSamples)) {
        effect.Reset();
        WriteSilence(output, numSamples);
    }
}

} // namespace guitarfx
