#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "effects/convolution/ConvolverFft.h"
#include "platform/stft/RealFft.h"

namespace guitarfx::detail {

// The platform pitch-shift layer's real FFT, run on the convolver's transform. Samples and bins
// pass through float work arrays sized here, so a transform allocates nothing.
class StftTransposeFft : public platform::RealFft {
public:
    explicit StftTransposeFft(std::size_t realSize);

    std::size_t Size() const override { return realSize; }
    void Forward(std::span<const double> samples, std::span<std::complex<double>> bins) override;
    void Inverse(std::span<const std::complex<double>> bins, std::span<double> samples) override;

private:
    std::size_t realSize;
    ConvolverFft fft;
    std::vector<float> samplesWork;
    std::vector<float> binsRe;
    std::vector<float> binsIm;
};

} // namespace guitarfx::detail
