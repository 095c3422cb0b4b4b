#pragma once

namespace guitarfx {

// The difference function of lag-based pitch detectors:
//   d(τ) = Σ_{k < span(τ)} (x[k] − x[k + τ])²,   span(τ) = fixedSpan when it is above 0, else length − τ,
// for lagCount consecutive lags from firstLag, written to out[0 … lagCount − 1].
//
// Each sum is taken in ascending k in Accumulator precision, exactly as the plain double loop would,
// so results are bit-identical to it; speed comes from running 8 or 16 lags side by side (one vector
// lane each) instead of reordering any sum. The caller keeps every k + τ below length.
void SquaredDifferences(const float* x, int length, int fixedSpan, int firstLag, int lagCount, float* out);
void SquaredDifferences(const float* x, int length, int fixedSpan, int firstLag, int lagCount, double* out);

} // namespace guitarfx
