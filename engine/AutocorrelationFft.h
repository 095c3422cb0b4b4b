#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace guitarfx {

// Linear autocorrelation of a real window through one forward and one inverse FFT, in double
// precision: r[τ] = Σ_{k=0}^{n-τ-1} x[k]·x[k+τ]. The same sums as the direct loops, within
// rounding, in O(M log M) instead of O(n·lags).
//
// Every buffer is sized by the constructor; Compute allocates nothing and may run on the audio
// thread.
class AutocorrelationFft {
public:
    // Windows of up to maxWindow samples (at least 2).
    explicit AutocorrelationFft(int maxWindow);

    int MaxWindow() const { return maxWindow; }

    // Fills r[0 … maxLag]. False, with r untouched, when n is outside 1 … MaxWindow() or maxLag is
    // outside 0 … n - 1.
    bool Compute(const double* x, int n, int maxLag, double* r);

private:
    // In-place forward complex FFT of `half` points on the split arrays (e^(-2πi·jk/half), unscaled).
    void Transform();

    int maxWindow;
    bool useAvx2; // chosen once from the processor's features
    std::size_t realSize; // M, a power of two of at least 2 × maxWindow, so no lag wraps round
    std::size_t half;     // M / 2 complex points
    std::vector<double> re;
    std::vector<double> im;
    std::vector<double> power;       // |X[k]|², k = 0 … half
    std::vector<double> packCos;     // cos(2πk/M), k < half
    std::vector<double> packSin;     // sin(2πk/M), k < half
    std::vector<double> twiddleRe;   // per stage of half-width h: e^(-2πi·j/(2h)) at h - 1 + j
    std::vector<double> twiddleIm;
    std::vector<std::uint32_t> swapPairs; // bit-reversal swaps, flattened (a, b, a, b, …)
};

} // namespace guitarfx
