/*
 * Adapts double-precision samples and bins to the convolver's float transform. Both directions
 * share the same work arrays, so one object serves one call at a time.
 */
#include "effects/pitch/StftTransposeFft.h"

namespace guitarfx::detail {

StftTransposeFft::StftTransposeFft(std::size_t realSize)
    : realSize(realSize), fft(realSize / 2), samplesWork(realSize, 0.0f), binsRe(realSize / 2 + 1, 0.0f),
      binsIm(realSize / 2 + 1, 0.0f) {}

void StftTransposeFft::Forward(std::span<const double> samples, std::span<std::complex<double>> bins) {
    for (std::size_t n = 0; n < realSize; ++n) {
        samplesWork[n] = static_cast<float>(samples[n]);
    }
    fft.ForwardReal(samplesWork.data(), binsRe.data(), binsIm.data());
    for (std::size_t k = 0; k < binsRe.size(); ++k) {
        bins[k] = {binsRe[k], binsIm[k]};
    }
}

void StftTransposeFft::Inverse(std::span<const std::complex<double>> bins, std::span<double> samples) {
    const std::size_t last = binsRe.size() - 1;
    for (std::size_t k = 0; k <= last; ++k) {
        binsRe[k] = static_cast<float>(bins[k].real());
        // A real signal has no imaginary part at zero frequency or at Nyquist, so whatever the
        // caller left there is dropped.
        binsIm[k] = k == 0 || k == last ? 0.0f : static_cast<float>(bins[k].imag());
    }
    fft.InverseReal(binsRe.data(), binsIm.data(), samplesWork.data());
    // Forward applies no scale here; with realSize 1024, Inverse multiplies by 1/1024.
    const double scale = 1.0 / static_cast<double>(realSize);
    for (std::size_t n = 0; n < realSize; ++n) {
        samples[n] = scale * samplesWork[n];
    }
}

} // namespace guitarfx::detail
