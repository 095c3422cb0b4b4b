/*
 * Computes biquad coefficients for the common equaliser shapes. Each design turns frequency and Q
 * into a cosine and alpha, forms six raw coefficients from them, and passes these through one
 * normalising step, so that filters can run without a0. Nothing is stored or range-checked here,
 * so limits on frequency and Q belong to the caller.
 */
#include "effects/dsp/FilterDesign.h"

#include <cmath>
#include <numbers>

namespace guitarfx::filters {

namespace {

struct Angles {
    double cosw;
    double alpha;
};

// q divides, so it must not be 0; a larger q gives a smaller alpha and a narrower resonance.
Angles AnglesFor(double sampleRate, double frequency, double q) {
    const double w0 = 2.0 * std::numbers::pi * frequency / sampleRate;
    return {std::cos(w0), std::sin(w0) / (2.0 * q)};
}

BiquadCoefficients Normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

} // namespace

BiquadCoefficients LowPass(double sampleRate, double frequency, double q) {
    const auto [c, alpha] = AnglesFor(sampleRate, frequency, q);
    return Normalised((1.0 - c) / 2.0, 1.0 - c, (1.0 - c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

BiquadCoefficients HighPass(double sampleRate, double frequency, double q) {
    const auto [c, alpha] = AnglesFor(sampleRate, frequency, q);
    return Normalised((1.0 + c) / 2.0, -(1.0 + c), (1.0 + c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

BiquadCoefficients BandPass(double sampleRate, double frequency, double q) {
    const auto [c, alpha] = AnglesFor(sampleRate, frequency, q);
    return Normalised(alpha, 0.0, -alpha, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

// q × alpha equals sin(w0) / 2, so the numerator no longer depends on q and only the peak grows
// with it.
BiquadCoefficients BandPassSkirt(double sampleRate, double frequency, double q) {
    const auto [c, alpha] = AnglesFor(sampleRate, frequency, q);
    return Normalised(q * alpha, 0.0, -q * alpha, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

BiquadCoefficients Notch(double sampleRate, double frequency, double q) {
    const auto [c, alpha] = AnglesFor(sampleRate, frequency, q);
    return Normalised(1.0, -2.0 * c, 1.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

// The numerator is the denominator in reverse order, which keeps the magnitude at 1 and changes
// only the phase.
BiquadCoefficients AllPass(double sampleRate, double frequency, double q) {
    const auto [c, alpha] = AnglesFor(sampleRate, frequency, q);
    return Normalised(1.0 - alpha, -2.0 * c, 1.0 + alpha, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

BiquadCoefficients Peak(double sampleRate, double frequency, double q, double gainDb) {
    const auto [c, alpha] = AnglesFor(sampleRate, frequency, q);
    // Dividing by 40 gives the square root of the linear gain, because the centre gain is (alpha ×
    // a) / (alpha / a) = a². For +12 dB, a ≈ 1.995 and the centre gain ≈ 3.98; at 0 dB numerator
    // and denominator match and the filter passes its input unchanged.
    const double a = std::pow(10.0, gainDb / 40.0);
    return Normalised(1.0 + alpha * a, -2.0 * c, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * c, 1.0 - alpha / a);
}

// Gain is a² at DC and 1 at Nyquist.
BiquadCoefficients LowShelf(double sampleRate, double frequency, double q, double gainDb) {
    const auto [c, alpha] = AnglesFor(sampleRate, frequency, q);
    const double a = std::pow(10.0, gainDb / 40.0);
    const double k = 2.0 * std::sqrt(a) * alpha;
    return Normalised(a * ((a + 1.0) - (a - 1.0) * c + k), 2.0 * a * ((a - 1.0) - (a + 1.0) * c),
                      a * ((a + 1.0) - (a - 1.0) * c - k), (a + 1.0) + (a - 1.0) * c + k,
                      -2.0 * ((a - 1.0) + (a + 1.0) * c), (a + 1.0) + (a - 1.0) * c - k);
}

// This is LowShelf mirrored in frequency: the sign of c flips, and b1 and a1 are negated. Keep the
// two in step when editing either.
BiquadCoefficients HighShelf(double sampleRate, double frequency, double q, double gainDb) {
    const auto [c, alpha] = AnglesFor(sampleRate, frequency, q);
    const double a = std::pow(10.0, gainDb / 40.0);
    const double k = 2.0 * std::sqrt(a) * alpha;
    return Normalised(a * ((a + 1.0) + (a - 1.0) * c + k), -2.0 * a * ((a - 1.0) + (a + 1.0) * c),
                      a * ((a + 1.0) + (a - 1.0) * c - k), (a + 1.0) - (a - 1.0) * c + k,
                      2.0 * ((a - 1.0) - (a + 1.0) * c), (a + 1.0) - (a - 1.0) * c - k);
}

double ShelfSlopeToQ(double gainDb, double slope) {
    const double a = std::pow(10.0, gainDb / 40.0);
    // A slope of 1 gives Q = 0.7071 at any gain. For slopes above 0 and up to 1 the root's
    // argument is at least 2, so Q never exceeds that.
    return 1.0 / std::sqrt((a + 1.0 / a) * (1.0 / slope - 1.0) + 2.0);
}

} // namespace guitarfx::filters
