#pragma once

#include <cstddef>

#include "effects/pitch/AlignedVector.h"

namespace guitarfx {

// Complex FFT of a power-of-two size on split real and imaginary arrays: radix-4 Stockham passes
// (one radix-2 pass when log2 n is odd), alternating between the data and a work array.
// Unscaled in both directions; forward uses e^(-2πi·nk/N).
class SpectralPow2Fft {
public:
    // n must be a power of two (1 included). Allocates; never call on the audio thread.
    void Resize(std::size_t n);
    std::size_t Size() const { return size; }

    // In place on re[0..n) and im[0..n).
    void Forward(float* re, float* im);
    void Inverse(float* re, float* im);

private:
    template <bool Inverse>
    void Run(float* re, float* im);

    std::size_t size = 0;
    AlignedVector<float> twiddleRe; // e^(-2πi·k/n), k < 3n/4
    AlignedVector<float> twiddleIm;
    AlignedVector<float> workRe;
    AlignedVector<float> workIm;
    AlignedVector<float> firstStageTwiddles;
};

// Complex FFT of M = inner × outer points (inner the largest power of two dividing M, outer odd):
// interleave into outer groups, a power-of-two FFT per group, twiddles, then a length-outer DFT
// across the groups (dedicated butterflies for 3 and 5, a table-driven DFT for any other factor).
class SpectralSplitFft {
public:
    // m >= 1. Allocates; never call on the audio thread.
    void Resize(std::size_t m);
    std::size_t Size() const { return innerSize * outerSize; }
    std::size_t InnerSize() const { return innerSize; }
    std::size_t OuterSize() const { return outerSize; }

    // In place on re[0..M) and im[0..M); unscaled.
    void Forward(float* re, float* im);
    void Inverse(float* re, float* im);

private:
    template <bool Inverse>
    void Run(float* re, float* im);
    template <bool Inverse>
    void CrossGroups(float* re, float* im);

    std::size_t innerSize = 0;
    std::size_t outerSize = 0;
    SpectralPow2Fft pow2;
    AlignedVector<float> workRe;
    AlignedVector<float> workIm;
    AlignedVector<float> outerTwiddleRe; // e^(-2πi·i·s/M) at i + (s-1)·inner
    AlignedVector<float> outerTwiddleIm;
    AlignedVector<float> dftTwiddleRe; // e^(-2πi·s/outer), for the general final pass
    AlignedVector<float> dftTwiddleIm;
};

// Real FFT of N points (N even) whose N/2 bins sit half a bin up: bin k is the frequency
// (k + 0.5)/N cycles per sample, so there is no bin at 0 Hz or at Nyquist.
//   Forward: X[k] = Σn x[n]·e^(-2πi·n·(k + 0.5)/N), k < N/2
//   Inverse: x[n] = 2·Re Σk X[k]·e^(+2πi·n·(k + 0.5)/N), so Inverse(Forward(x)) = N·x.
// Runs on the audio thread once sized: Forward and Inverse allocate nothing.
class SpectralRealFft {
public:
    // Smallest size not below n that is m × p with p a power of two and m in 1..6 or 8, so every
    // size has the odd factor 1, 3 or 5. FastSizeAbove(1103) = 1280.
    static std::size_t FastSizeAbove(std::size_t n);

    // n even and >= 2. Allocates; never call on the audio thread.
    void Resize(std::size_t n);
    std::size_t Size() const { return fftSamples; }
    std::size_t Bins() const { return fftSamples / 2; }

    // time holds N samples, spectrum N/2 bins. Source and destination must not overlap.
    void Forward(const float* time, SpectralComplex* spectrum);
    void Inverse(const SpectralComplex* spectrum, float* time);

private:
    std::size_t fftSamples = 0;
    SpectralSplitFft complexFft;
    AlignedVector<float> bufferRe;
    AlignedVector<float> bufferIm;
    AlignedVector<float> preTwiddleRe; // e^(-2πi·m/N), m < N/2
    AlignedVector<float> preTwiddleIm;
    AlignedVector<float> postTwiddleRe; // e^(i·(-2π(k + 0.5)/N - π/2)), k <= N/4
    AlignedVector<float> postTwiddleIm;
};

} // namespace guitarfx
