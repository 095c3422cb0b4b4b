#pragma once

#include <complex>
#include <cstddef>
#include <span>

namespace guitarfx::platform {

// The real FFT the short-time transform and the pitch-shift core run on. The platform layer names
// only this interface; the application hands it an implementation of its own.
class RealFft {
public:
    virtual ~RealFft() = default;

    // Real samples per transform (a power of two, at least 4).
    virtual std::size_t Size() const = 0;
    // Size() samples -> bins 0 … Size()/2, unscaled. Called on the audio thread: no allocation.
    virtual void Forward(std::span<const double> samples, std::span<std::complex<double>> bins) = 0;
    // Bins 0 … Size()/2 of a Hermitian spectrum -> Size() samples, scaled so that
    // Inverse(Forward(x)) == x. The imaginary parts of the first and last bin are ignored.
    virtual void Inverse(std::span<const std::complex<double>> bins, std::span<double> samples) = 0;
};

} // namespace guitarfx::platform
