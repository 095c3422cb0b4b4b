#pragma once

#include <cstddef>

namespace guitarfx {

// Modified Bessel function of the first kind, order 0, as the series Σ (x²/4)^j / (j!)², stopped at
// the first term not above 1e-4. The spectral engine's Kaiser windows are built with it.
double BesselI0(double x);

// Kaiser window over size samples: w[i] = I0(β·√(1 − r²)) / I0(β) with r = (2i + o)/size − 1,
// o = 1 for an odd size and 0 for an even one (the peak of an even window is at size/2).
void KaiserWindow(float* window, std::size_t size, double beta);

// Approximate confined Gaussian window: r = (2i + o)/size − 1 with o = 1 for an odd size and 2 for
// an even one, g(x) = e^(−k·x²), λ = e^(−k)/(e^(−k) + e^(−9k)),
// w[i] = [g(r) − λ·(g(r + 2) + g(r − 2))] / [1 − 2λ·g(2)].
void ConfinedGaussianWindow(float* window, std::size_t size, double k);

} // namespace guitarfx
