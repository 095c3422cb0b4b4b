/*
 * Provides a direct real DFT and its inverse as a reference for tests. Forward fills bins 0 to
 * size / 2, and Inverse rebuilds the samples from them, dividing by the size.
 */
#pragma once

#include <cmath>
#include <complex>
#include <numbers>
#include <span>

#include "platform/stft/RealFft.h"

namespace guitarfx::testing {

// A direct DFT: slow, but independent of every FFT in the code under test.
class NaiveRealFft : public platform::RealFft {
public:
    explicit NaiveRealFft(std::size_t size) : size(size) {}

    std::size_t Size() const override { return size; }

    void Forward(std::span<const double> samples, std::span<std::complex<double>> bins) override {
        for (std::size_t k = 0; k <= size / 2; ++k) {
            std::complex<double> sum;
            for (std::size_t n = 0; n < size; ++n) {
                sum += samples[n] * std::polar(1.0, -Angle(k * n));
            }
            bins[k] = sum;
        }
    }

    void Inverse(std::span<const std::complex<double>> bins, std::span<double> samples) override {
        for (std::size_t n = 0; n < size; ++n) {
            // The first and last bins have no mirrored partner and count once, while those between
            // count twice: for size 8, bins 1 to 3. This needs an even size.
            double sum = bins[0].real() + ((n % 2 == 0) ? 1.0 : -1.0) * bins[size / 2].real();
            for (std::size_t k = 1; k < size / 2; ++k) {
                sum += 2.0 * (bins[k] * std::polar(1.0, Angle(k * n))).real();
            }
            samples[n] = sum / static_cast<double>(size);
        }
    }

private:
    double Angle(std::size_t kn) const {
        // Reducing the product first keeps the angle within one turn, so large indices cost no
        // precision.
        return 2.0 * std::numbers::pi * static_cast<double>(kn % size) / static_cast<double>(size);
    }

    std::size_t size;
};

} // namespace guitarfx::testing
