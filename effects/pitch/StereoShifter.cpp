/*
 * Shifts a stereo pair into internal wet buffers, then blends them with the dry input. Prepare
 * must succeed before Shift does anything. Process goes through Shift, which caps the block at the
 * buffers' size and clears stale engine history after a bypass. Blending starts only once both
 * channels are shifted, so an output may share its own input's buffer.
 */
#include "effects/pitch/StereoShifter.h"

#include <algorithm>

namespace guitarfx::detail {

bool StereoShifter::Prepare(double sampleRate, int maxBlockSize) {
    // Cleared first, so a refused rate or block size leaves the shifter disabled even if an
    // earlier Prepare succeeded.
    prepared = false;
    if (maxBlockSize < 1 || !stretcher.ConfigureForSampleRate(2, sampleRate)) {
        return false;
    }
    const auto size = static_cast<std::size_t>(maxBlockSize);
    wetLeft.assign(size, 0.0f);
    wetRight.assign(size, 0.0f);
    silence.assign(size, 0.0f);
    prepared = true;
    resumeAfterBypass = false;
    return true;
}

void StereoShifter::Reset() {
    if (prepared) {
        stretcher.Reset();
    }
    resumeAfterBypass = false;
}

int StereoShifter::Shift(const ChannelPair& input, int n) {
    n = std::min(n, Capacity());
    if (!prepared || n <= 0) {
        return 0;
    }
    if (resumeAfterBypass) {
        stretcher.Reset();
        resumeAfterBypass = false;
    }
    const float* inputs[2] = {input.left != nullptr ? input.left : silence.data(),
                              input.right != nullptr ? input.right : silence.data()};
    float* outputs[2] = {wetLeft.data(), wetRight.data()};
    stretcher.Process(inputs, n, outputs, n);
    return n;
}

void StereoShifter::Process(const ChannelPair& input, const ChannelPair& output, int n, double mix) {
    // From here n is the count really shifted, so an unprepared shifter leaves the outputs
    // untouched.
    n = Shift(input, n);
    const auto wet = static_cast<float>(mix);
    const auto dry = static_cast<float>(1.0 - mix);
    const auto blend = [&](float* out, const float* in, const float* shifted) {
        if (out == nullptr) {
            return;
        }
        for (int i = 0; i < n; ++i) {
            out[i] = wet * shifted[i] + dry * (in != nullptr ? in[i] : 0.0f);
        }
    };
    blend(output.left, input.left, wetLeft.data());
    blend(output.right, input.right, wetRight.data());
}

void CopyPresentChannels(const ChannelPair& input, const ChannelPair& output, int n) {
    if (n <= 0) {
        return;
    }
    // A channel processed in place already holds its input, and one without an input keeps
    // whatever its output held.
    if (input.left != nullptr && output.left != nullptr && input.left != output.left) {
        std::copy_n(input.left, n, output.left);
    }
    if (input.right != nullptr && output.right != nullptr && input.right != output.right) {
        std::copy_n(input.right, n, output.right);
    }
}

ChannelPair OffsetPair(const ChannelPair& pair, int offset) {
    return {pair.left != nullptr ? pair.left + offset : nullptr, pair.right != nullptr ? pair.right + offset : nullptr};
}

} // namespace guitarfx::detail
