/*
 * Evaluates a biquad's transfer function on the unit circle, with z1 as the one-sample delay; the
 * result is linear gain, not decibels.
 */
#include "effects/dsp/Biquad.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace guitarfx {

double BiquadCoefficients::MagnitudeAt(double frequencyHz, double sampleRate) const {
    const double w = 2.0 * std::numbers::pi * frequencyHz / sampleRate;
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2));
}

} // namespace guitarfx
