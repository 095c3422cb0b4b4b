#include "engine/PitchDetector.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace guitarfx {
namespace {

constexpr double kMinimumRms = 0.003;
constexpr double kThreshold = 0.15;
constexpr double kNoPeriodAbove = 0.5;
constexpr double kLowestHz = 40.0;
constexpr double kHighestHz = 1500.0;

} // namespace

PitchDetector::PitchDetector(int maxWindow)
    : autocorrelation(maxWindow),
      difference(static_cast<std::size_t>(autocorrelation.MaxWindow())),
      normalised(static_cast<std::size_t>(autocorrelation.MaxWindow())) {}

bool PitchDetector::DifferenceFunction(const double* x, int n, int maxLag, double* d) {
    if (!autocorrelation.Compute(x, n, maxLag, d)) {
        return false;
    }
    // (x[k] - x[k+τ])² summed = energy of x[0 … n-τ-1] + energy of x[τ … n-1] - 2·r[τ].
    double total = 0.0;
    for (int k = 0; k < n; ++k) {
        total += x[k] * x[k];
    }
    double head = 0.0; // x[0 … τ-1]
    double tail = 0.0; // x[n-τ … n-1]
    for (int lag = 0; lag <= maxLag; ++lag) {
        const double value = (total - tail) + (total - head) - 2.0 * d[lag];
        d[lag] = std::max(value, 0.0); // a sum of squares; rounding must not make it negative
        head += x[lag] * x[lag];
        tail += x[n - 1 - lag] * x[n - 1 - lag];
    }
    return true;
}

double PitchDetector::Detect(const double* x, int n, double sampleRate) {
    if (x == nullptr || n < 2) {
        return 0.0;
    }
    double energy = 0.0;
    for (int k = 0; k < n; ++k) {
        energy += x[k] * x[k];
    }
    const double rms = std::sqrt(energy / n);
    if (!std::isfinite(rms) || rms < kMinimumRms) {
        return 0.0;
    }
    // Two lags past the 40 Hz period, so its dip still has neighbours for the refinement. A lag is
    // compared over at least half the window: at high rates that sets the lowest pitch instead
    // (about 47 Hz at 96 kHz for 4096 values).
    const int maxLag = std::min(static_cast<int>(sampleRate * (1.0 / kLowestHz)) + 2, n / 2 - 1);
    const int minLag = static_cast<int>(sampleRate * (1.0 / kHighestHz));
    if (minLag < 2 || minLag >= maxLag || n > MaxWindow()) {
        return 0.0;
    }

    double* const d = difference.data();
    if (!DifferenceFunction(x, n, maxLag, d)) {
        return 0.0;
    }

    // The mean runs over every lag from 1, not only the searched ones: started at minLag it stays
    // small, which lifts the short lags and hides the first dip of a high note (an octave low).
    double* const c = normalised.data();
    std::fill(c, c + maxLag + 1, 1.0);
    double running = 0.0;
    for (int lag = 1; lag <= maxLag; ++lag) {
        running += d[lag];
        if (running > 0.0) {
            c[lag] = lag * d[lag] / running;
        }
    }

    int tau = -1;
    for (int lag = minLag; lag < maxLag; ++lag) {
        if (c[lag] < kThreshold) {
            while (lag + 1 <= maxLag && c[lag] > c[lag + 1]) {
                ++lag;
            }
            tau = lag;
            break;
        }
    }
    if (tau < 0) {
        tau = minLag;
        for (int lag = minLag + 1; lag <= maxLag; ++lag) {
            if (c[lag] < c[tau]) {
                tau = lag;
            }
        }
        if (c[tau] > kNoPeriodAbove) {
            return 0.0;
        }
    }

    double refined = tau;
    if (tau > minLag && tau < maxLag) {
        const double a = c[tau - 1];
        const double b = c[tau];
        const double e = c[tau + 1];
        const double denominator = 2.0 * (2.0 * b - a - e);
        if (std::abs(denominator) > 1e-10) {
            refined = tau + (e - a) / denominator;
        }
    }
    return sampleRate / refined;
}

} // namespace guitarfx
