#pragma once

#include "engine/EffectProcessor.h"

namespace guitarfx {

// Rates a device or a file can plausibly run at (the WAV decoder refuses others too) and the
// largest block an effect sizes its buffers for. Prepare outside these keeps the earlier state.
inline constexpr double kMinimumPlausibleSampleRate = 1000.0;
inline constexpr double kMaximumPlausibleSampleRate = 768000.0;
inline constexpr int kMaximumPlausibleBlockSize = 65536;

bool IsPlausibleSampleRate(double sampleRate);
bool IsPlausiblePreparation(double sampleRate, int maxBlockSize);

// False when any sample is NaN or infinite. One branch-free pass over the bits.
bool IsFiniteBlock(const float* samples, int numSamples);
// Both present channels of a pair; a null pair or channel counts as finite.
bool IsFiniteBlock(const ChannelPair* pair, int numSamples);

// Input copied to output, channel by channel where both are present (an absent input channel
// leaves its output as it was, as the pass-through processor does).
void CopyThrough(const ChannelPair* input, ChannelPair* output, int numSamples);
void WriteSilence(ChannelPair* output, int numSamples);

// The frame of every effect's Process, declared first in it:
//
//     const GuardedBlock block(*this, input, output, numSamples);
//     if (!block.Runs()) return;
//
// The block does not run when either pair is missing or numSamples < 1 (nothing is written),
// when the effect was never prepared or only refused (input copied through), or when the input
// holds a non-finite sample (silence written; the state never sees it). When it ran, leaving the
// scope checks the output: a non-finite sample there resets the state and silences the block, so
// nothing stays poisoned past one block. Reset then runs on the audio thread.
class GuardedBlock {
public:
    GuardedBlock(EffectProcessor& effect, const ChannelPair* input, ChannelPair* output, int numSamples);
    ~GuardedBlock();
    GuardedBlock(const GuardedBlock&) = delete;
    GuardedBlock& operator=(const GuardedBlock&) = delete;

    bool Runs() const { return runs; }

private:
    EffectProcessor& effect;
    ChannelPair* output;
    int numSamples;
    bool runs = false;
};

} // namespace guitarfx
