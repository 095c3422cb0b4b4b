#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace guitarfx::detail {

// One pre-delayed sample pair and the early reflections tapped behind it: direct gain × the pair
// plus each tap's gain × its sample.
struct PreDelayedFrame {
    float left;
    float right;
    float earlyLeft;
    float earlyRight;
};

// A reverb's pre-delay: two lines the input is written into and read back `preDelay` samples
// later, with early-reflection taps further back. Sized in Prepare; the audio thread runs it a
// block at a time through a Block.
class StereoPreDelay {
public:
    void Resize(std::size_t samples) {
        left.assign(samples, 0.0f);
        right.assign(samples, 0.0f);
        position = 0;
    }
    void Clear() {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        position = 0;
    }
    std::size_t Size() const { return left.size(); }
    bool Empty() const { return left.empty(); }

    // One block's pass with `Taps` early taps a side. The read distances are fixed for the block
    // and kept inside the lines (at most their length - 1); the write position lives in the block
    // and goes back to the lines when it ends.
    template <std::size_t Taps>
    class Block {
    public:
        Block(StereoPreDelay& delay, std::size_t preDelay, std::span<const std::size_t, Taps> tapsLeft,
              std::span<const std::size_t, Taps> tapsRight)
            : owner(delay), lineLeft(delay.left.data()), lineRight(delay.right.data()),
              length(static_cast<int>(delay.left.size())), position(static_cast<int>(delay.position)) {
            const std::size_t farthest = delay.left.size() - 1;
            preBack = static_cast<int>(std::min(farthest, preDelay));
            for (std::size_t k = 0; k < Taps; ++k) {
                tapBack[k] = static_cast<int>(std::min(farthest, preDelay + tapsLeft[k]));
                tapBack[Taps + k] = static_cast<int>(std::min(farthest, preDelay + tapsRight[k]));
            }
        }
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        ~Block() { owner.position = static_cast<std::size_t>(position); }

        // Writes one pair and reads the pre-delayed pair with its early reflections.
        PreDelayedFrame Step(float inLeft, float inRight, float direct, const std::array<float, Taps>& gains) {
            lineLeft[position] = inLeft;
            lineRight[position] = inRight;
            const int index = Wrap(position - preBack);
            PreDelayedFrame frame{lineLeft[index], lineRight[index], 0.0f, 0.0f};
            alignas(16) std::array<int, 2 * Taps> tapIndex;
            for (std::size_t k = 0; k < 2 * Taps; ++k) {
                tapIndex[k] = Wrap(position - tapBack[k]);
            }
            frame.earlyLeft = direct * frame.left;
            frame.earlyRight = direct * frame.right;
            for (std::size_t k = 0; k < Taps; ++k) {
                frame.earlyLeft += gains[k] * lineLeft[tapIndex[k]];
                frame.earlyRight += gains[k] * lineRight[tapIndex[Taps + k]];
            }
            if (++position >= length) {
                position = 0;
            }
            return frame;
        }

    private:
        // A read index from a distance behind the write position, wrapped without a branch.
        int Wrap(int index) const { return index + ((index >> 31) & length); }

        StereoPreDelay& owner;
        float* const lineLeft;
        float* const lineRight;
        const int length;
        int position;
        int preBack = 0;
        alignas(16) std::array<int, 2 * Taps> tapBack{};
    };

private:
    std::vector<float> left;
    std::vector<float> right;
    std::size_t position = 0;
};

} // namespace guitarfx::detail
