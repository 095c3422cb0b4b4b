/*
 * Fills caller-owned float buffers with Kaiser or approximate confined Gaussian windows, working
 * in double and narrowing only on storage; a size of 0 writes nothing.
 */
#include "effects/pitch/SpectralWindows.h"

#include <cmath>

namespace guitarfx {

namespace {

// The series with (x²/4) given directly, so a window can pass (1 − r²)·β² without a square root.
double BesselI0FromSquare(double xSquared) {
    double term = 1.0;
    double sum = 0.0;
    double k = 0.0;
    // Terms grow while k < x/2 and only shrink after that, so the first small one lies past the
    // peak. For x = 2 the terms 1, 1, 0.25, 0.028 and 0.0017 are summed to about 2.28.
    while (term > 1e-4) {
        k += 1.0;
        sum += term;
        term *= xSquared / (4.0 * k * k);
    }
    return sum;
}

} // namespace

double BesselI0(double x) { return BesselI0FromSquare(x * x); }

void KaiserWindow(float* window, std::size_t size, double beta) {
    if (size == 0) {
        return;
    }
    const double offset = size % 2 == 1 ? 1.0 : 0.0;
    const double normaliser = 1.0 / BesselI0(beta);
    for (std::size_t i = 0; i < size; ++i) {
        const double r = (2.0 * static_cast<double>(i) + offset) / static_cast<double>(size) - 1.0;
        const double inner = (1.0 - r * r) * beta * beta;
        window[i] = static_cast<float>(BesselI0FromSquare(inner > 0.0 ? inner : 0.0) * normaliser);
    }
}

void ConfinedGaussianWindow(float* window, std::size_t size, double k) {
    if (size == 0) {
        return;
    }
    const double offset = size % 2 == 1 ? 1.0 : 2.0;
    const auto g = [k](double x) { return std::exp(-k * x * x); };
    // This λ makes the numerator vanish at r = ±1, so the last sample of an even window is zero up
    // to rounding.
    const double lambda = std::exp(-k) / (std::exp(-k) + std::exp(-9.0 * k));
    // The numerator's value at r = 0, which scales the peak to 1.
    const double denominator = 1.0 - 2.0 * lambda * g(2.0);
    for (std::size_t i = 0; i < size; ++i) {
        const double r = (2.0 * static_cast<double>(i) + offset) / static_cast<double>(size) - 1.0;
        window[i] = static_cast<float>((g(r) - lambda * (g(r + 2.0) + g(r - 2.0))) / denominator);
    }
}

} // namespace guitarfx
