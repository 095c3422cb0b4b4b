#pragma once

#include <vector>

#include "engine/AutocorrelationFft.h"

namespace guitarfx {

// YIN-style fundamental-frequency detector for 40 … 1500 Hz: difference function, cumulative-mean
// normalised difference (the mean over every lag from 1), absolute threshold 0.15, parabolic
// refinement. The difference function comes from the window's energy and its autocorrelation, so
// one analysis costs two FFTs instead of a sum over every lag.
//
// Buffers are sized by the constructor; Detect allocates nothing.
class PitchDetector {
public:
    explicit PitchDetector(int maxWindow);

    int MaxWindow() const { return autocorrelation.MaxWindow(); }

    // Frequency in Hz, or 0.0 when the window is too short, too quiet (RMS below 0.003 or not a
    // finite number), holds no clear period, or when the lag range does not fit the window. Lags
    // stop short of half the window. A window longer than MaxWindow() is not analysed (0.0).
    double Detect(const double* window, int count, double sampleRate);

    // d[τ] = Σ_{k=0}^{n-τ-1} (x[k] - x[k+τ])² for τ = 0 … maxLag into d; false when the sizes do not fit.
    bool DifferenceFunction(const double* x, int n, int maxLag, double* d);

private:
    AutocorrelationFft autocorrelation;
    std::vector<double> difference;
    std::vector<double> normalised;
};

} // namespace guitarfx
