#pragma once

#include <algorithm>
#include <vector>

#include "engine/EffectProcessor.h"

namespace guitarfx::testing {

// A stereo signal run through an effect block by block, as a graph would.
struct StereoSignal {
    std::vector<float> left;
    std::vector<float> right;

    static StereoSignal Constant(int length, float leftValue, float rightValue) {
        return {std::vector<float>(length, leftValue), std::vector<float>(length, rightValue)};
    }

    // Appends a stretch of constant samples.
    StereoSignal& Then(int length, float leftValue, float rightValue) {
        left.insert(left.end(), length, leftValue);
        right.insert(right.end(), length, rightValue);
        return *this;
    }

    int Length() const { return static_cast<int>(left.size()); }
};

inline StereoSignal RunBlocks(EffectProcessor& effect, const StereoSignal& in, int blockSize = 256) {
    StereoSignal out{std::vector<float>(in.left.size()), std::vector<float>(in.right.size())};
    for (int start = 0; start < in.Length(); start += blockSize) {
        const int count = std::min(blockSize, in.Length() - start);
        ChannelPair input{const_cast<float*>(in.left.data()) + start,
                          const_cast<float*>(in.right.data()) + start};
        ChannelPair output{out.left.data() + start, out.right.data() + start};
        effect.Process(&input, &output, count);
    }
    return out;
}

} // namespace guitarfx::testing
