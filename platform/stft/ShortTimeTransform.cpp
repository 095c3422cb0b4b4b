#include "platform/stft/ShortTimeTransform.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace guitarfx::platform {

ShortTimeTransform::ShortTimeTransform(RealFft& fft, std::size_t analysisSize, std::size_t synthesisSize,
                                       std::size_t hop)
    : fft(fft), analysisSize(analysisSize), synthesisSize(synthesisSize), hop(hop) {
    if (analysisSize != fft.Size() || synthesisSize < 2 || synthesisSize > analysisSize / 2 || hop == 0 ||
        synthesisSize % hop != 0 || synthesisSize / hop < 2) {
        throw std::invalid_argument("short-time transform: unsupported window sizes or hop");
    }
    constexpr double pi = std::numbers::pi;
    const std::size_t tailStart = analysisSize - synthesisSize;
    // The analysis window rises as a long half sine up to the middle of the synthesis span and
    // falls as the square root of the Hann window there; the synthesis window is the Hann window
    // divided by it, so analysis × synthesis is exactly that Hann window.
    const double rise = static_cast<double>(analysisSize) - 0.5 * static_cast<double>(synthesisSize);
    const auto hann = [&](std::size_t k) {
        return 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(k) / static_cast<double>(synthesisSize));
    };
    analysisWindow.assign(analysisSize, 0.0);
    synthesisWindow.assign(analysisSize, 0.0);
    for (std::size_t n = 0; n < analysisSize; ++n) {
        if (static_cast<double>(n) < rise) {
            analysisWindow[n] = std::sin(0.5 * pi * static_cast<double>(n) / rise);
        } else {
            analysisWindow[n] = std::sqrt(hann(n - tailStart));
        }
    }
    // A periodic Hann window overlap-adds to synthesisSize / (2·hop).
    const double overlapGain = 2.0 * static_cast<double>(hop) / static_cast<double>(synthesisSize);
    for (std::size_t n = tailStart; n < analysisSize; ++n) {
        const double h = hann(n - tailStart);
        synthesisWindow[n] = h > 0.0 ? overlapGain * h / analysisWindow[n] : 0.0;
    }
    frame.assign(analysisSize, 0.0);
    bins.assign(analysisSize / 2 + 1, {});
}

void ShortTimeTransform::Analyse(std::span<const double> frameInput) {
    for (std::size_t n = 0; n < analysisSize; ++n) {
        frame[n] = frameInput[n] * analysisWindow[n];
    }
    fft.Forward(frame, bins);
}

void ShortTimeTransform::Synthesise(std::span<double> frameOutput) {
    fft.Inverse(bins, frame);
    for (std::size_t n = analysisSize - synthesisSize; n < analysisSize; ++n) {
        frameOutput[n] += frame[n] * synthesisWindow[n];
    }
}

} // namespace guitarfx::platform
