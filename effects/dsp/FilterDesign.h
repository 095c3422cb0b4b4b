#pragma once

#include "effects/dsp/Biquad.h"

namespace guitarfx::filters {

// Audio EQ Cookbook designs (R. Bristow-Johnson), normalised by a0. alpha = sin(w0) / (2Q).
// Callers keep frequencies inside (0, sampleRate/2); each effect applies its own limits first.
BiquadCoefficients LowPass(double sampleRate, double frequency, double q);
BiquadCoefficients HighPass(double sampleRate, double frequency, double q);
// Band-pass with 0 dB peak gain.
BiquadCoefficients BandPass(double sampleRate, double frequency, double q);
// Band-pass with constant skirt gain (peak gain = Q).
BiquadCoefficients BandPassSkirt(double sampleRate, double frequency, double q);
BiquadCoefficients Notch(double sampleRate, double frequency, double q);
BiquadCoefficients AllPass(double sampleRate, double frequency, double q);
BiquadCoefficients Peak(double sampleRate, double frequency, double q, double gainDb);
BiquadCoefficients LowShelf(double sampleRate, double frequency, double q, double gainDb);
BiquadCoefficients HighShelf(double sampleRate, double frequency, double q, double gainDb);

// Shelf Q for the cookbook's shelf slope S (S = 1 is the steepest monotonic shelf).
double ShelfSlopeToQ(double gainDb, double slope);

} // namespace guitarfx::filters
