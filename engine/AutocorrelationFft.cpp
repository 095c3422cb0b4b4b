/*
 * Computes autocorrelation by way of the power spectrum: transform the zero-padded window, square
 * the magnitudes, and transform back. The constructor picks the sizes and builds the twiddle,
 * packing and bit-reversal tables, which stay fixed afterwards. Compute packs the real samples
 * into half as many complex points, calls Transform, unpacks the spectrum into power, repacks that
 * and calls Transform again. Both transforms work in place on re and im, so one object can serve
 * only one Compute at a time.
 */
#include "engine/AutocorrelationFft.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace guitarfx {

namespace {

// One radix-4 pass (radix-2 stages of half-widths h and 2h) over four disjoint quarters of a block.
[[gnu::always_inline]] inline void Radix4Span(double* __restrict q0r, double* __restrict q0i, double* __restrict q1r,
                                              double* __restrict q1i, double* __restrict q2r, double* __restrict q2i,
                                              double* __restrict q3r, double* __restrict q3i,
                                              const double* __restrict w1r, const double* __restrict w1i,
                                              const double* __restrict w2r, const double* __restrict w2i,
                                              std::size_t h) {
    for (std::size_t j = 0; j < h; ++j) {
        // First stage: q1 and q3 are turned by w1 and combined with q0 and q2. All four quarters
        // are read at j before any is written, which is what lets the pass run in place.
        const double br = w1r[j] * q1r[j] - w1i[j] * q1i[j];
        const double bi = w1r[j] * q1i[j] + w1i[j] * q1r[j];
        const double dr = w1r[j] * q3r[j] - w1i[j] * q3i[j];
        const double di = w1r[j] * q3i[j] + w1i[j] * q3r[j];
        const double ar = q0r[j] + br, ai = q0i[j] + bi;
        const double er = q0r[j] - br, ei = q0i[j] - bi;
        const double cr = q2r[j] + dr, ci = q2i[j] + di;
        const double fr = q2r[j] - dr, fi = q2i[j] - di;
        // c·w2 and f·w2·(-i)
        const double cwr = w2r[j] * cr - w2i[j] * ci;
        const double cwi = w2r[j] * ci + w2i[j] * cr;
        // The second stage's twiddles for its upper h positions are the lower ones times -i. That
        // is why w2 is read only at j, and the factor is folded in here by swapping parts and
        // changing a sign.
        const double fwr = w2r[j] * fi + w2i[j] * fr;
        const double fwi = w2i[j] * fi - w2r[j] * fr;
        q0r[j] = ar + cwr;
        q0i[j] = ai + cwi;
        q2r[j] = ar - cwr;
        q2i[j] = ai - cwi;
        q1r[j] = er + fwr;
        q1i[j] = ei + fwi;
        q3r[j] = er - fwr;
        q3i[j] = ei - fwi;
    }
}

[[gnu::always_inline]] inline void Radix2Span(double* __restrict ar, double* __restrict ai, double* __restrict br,
                                              double* __restrict bi, const double* __restrict wr,
                                              const double* __restrict wi, std::size_t h) {
    for (std::size_t j = 0; j < h; ++j) {
        const double tr = wr[j] * br[j] - wi[j] * bi[j];
        const double ti = wr[j] * bi[j] + wi[j] * br[j];
        // The lower half is written first because it needs the old a, which the two additions
        // below overwrite.
        br[j] = ar[j] - tr;
        bi[j] = ai[j] - ti;
        ar[j] += tr;
        ai[j] += ti;
    }
}

// In-place forward transform of `half` points (a power of two, at least 8), unscaled.
[[gnu::always_inline]] inline void RunTransform(double* xr, double* xi, std::size_t half, const double* twiddleRe,
                                                const double* twiddleIm, const std::uint32_t* swapPairs,
                                                std::size_t swapValues) {
    // The butterflies expect bit-reversed input and leave their output in natural order, so the
    // reordering has to come first.
    for (std::size_t p = 0; p < swapValues; p += 2) {
        std::swap(xr[swapPairs[p]], xr[swapPairs[p + 1]]);
        std::swap(xi[swapPairs[p]], xi[swapPairs[p + 1]]);
    }
    // The first two stages have trivial twiddles (1 and -i): one radix-4 pass.
    for (std::size_t s = 0; s + 3 < half; s += 4) {
        const double ar = xr[s] + xr[s + 1], ai = xi[s] + xi[s + 1];
        const double br = xr[s] - xr[s + 1], bi = xi[s] - xi[s + 1];
        const double cr = xr[s + 2] + xr[s + 3], ci = xi[s + 2] + xi[s + 3];
        const double dr = xr[s + 2] - xr[s + 3], di = xi[s + 2] - xi[s + 3];
        xr[s] = ar + cr;
        xi[s] = ai + ci;
        xr[s + 2] = ar - cr;
        xi[s + 2] = ai - ci;
        // (dr + i·di)·(-i) = di - i·dr
        xr[s + 1] = br + di;
        xi[s + 1] = bi - dr;
        xr[s + 3] = br - di;
        xi[s + 3] = bi + dr;
    }
    // Two radix-2 stages per pass over the data, so half as many passes.
    std::size_t h = 4;
    // The pass above covered half-widths 1 and 2, so this starts at 4. Each round handles h and
    // 2h, and so needs both below half. With 16 points one round finishes the work.
    for (; 2 * h < half; h *= 4) {
        for (std::size_t start = 0; start < half; start += 4 * h) {
            double* const r = xr + start;
            double* const i = xi + start;
            // The twiddles for half-width h start at index h - 1. For h = 4 the two stages read
            // entries 3 to 6 and 7 to 10.
            Radix4Span(r, i, r + h, i + h, r + 2 * h, i + 2 * h, r + 3 * h, i + 3 * h, twiddleRe + (h - 1),
                       twiddleIm + (h - 1), twiddleRe + (2 * h - 1), twiddleIm + (2 * h - 1), h);
        }
    }
    // One stage is left over when the number of stages is odd: 8 points reach here with h = 4, and
    // 32 points with h = 16.
    if (h < half) {
        for (std::size_t start = 0; start < half; start += 2 * h) {
            Radix2Span(xr + start, xi + start, xr + start + h, xi + start + h, twiddleRe + (h - 1), twiddleIm + (h - 1),
                       h);
        }
    }
}

void TransformDefault(double* xr, double* xi, std::size_t half, const double* twiddleRe, const double* twiddleIm,
                      const std::uint32_t* swapPairs, std::size_t swapValues) {
    RunTransform(xr, xi, half, twiddleRe, twiddleIm, swapPairs, swapValues);
}

#if defined(__x86_64__)
// The same always-inlined body, built for AVX2 and FMA. It may be called only when HasAvx2AndFma
// has answered true, since other processors lack these instructions.
[[gnu::target("avx2,fma")]] void TransformAvx2(double* xr, double* xi, std::size_t half, const double* twiddleRe,
                                               const double* twiddleIm, const std::uint32_t* swapPairs,
                                               std::size_t swapValues) {
    RunTransform(xr, xi, half, twiddleRe, twiddleIm, swapPairs, swapValues);
}
#endif

bool HasAvx2AndFma() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

} // namespace

// Selects the build of RunTransform by the flag set in the constructor, so the processor is not
// queried per call.
void AutocorrelationFft::Transform() {
#if defined(__x86_64__)
    if (useAvx2) {
        TransformAvx2(re.data(), im.data(), half, twiddleRe.data(), twiddleIm.data(), swapPairs.data(), swapPairs.size());
        return;
    }
#endif
    TransformDefault(re.data(), im.data(), half, twiddleRe.data(), twiddleIm.data(), swapPairs.data(), swapPairs.size());
}

AutocorrelationFft::AutocorrelationFft(int maxWindowSamples)
    : maxWindow(std::max(maxWindowSamples, 2)), useAvx2(HasAvx2AndFma()) {
    // Starting at 16 keeps half at 8 or more, as RunTransform requires. A maximum window of 1000
    // needs 2000 and ends at 2048, with half at 1024.
    realSize = 16;
    while (realSize < 2 * static_cast<std::size_t>(maxWindow)) {
        realSize *= 2;
    }
    half = realSize / 2;
    re.assign(half, 0.0);
    im.assign(half, 0.0);
    // One entry more than half, because the bins run from zero up to and including the Nyquist
    // bin.
    power.assign(half + 1, 0.0);
    packCos.resize(half);
    packSin.resize(half);
    for (std::size_t k = 0; k < half; ++k) {
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(realSize);
        packCos[k] = std::cos(angle);
        packSin[k] = std::sin(angle);
    }
    twiddleRe.resize(half);
    twiddleIm.resize(half);
    // The stages hold 1, 2, 4, … entries one after another, half - 1 in total, so the last slot of
    // each table stays unused.
    for (std::size_t h = 1; h < half; h *= 2) {
        for (std::size_t j = 0; j < h; ++j) {
            const double angle = -std::numbers::pi * static_cast<double>(j) / static_cast<double>(h);
            twiddleRe[h - 1 + j] = std::cos(angle);
            twiddleIm[h - 1 + j] = std::sin(angle);
        }
    }
    unsigned bits = 0;
    while ((std::size_t{1} << bits) < half) {
        ++bits;
    }
    for (std::size_t i = 0; i < half; ++i) {
        std::size_t reversed = 0;
        for (unsigned b = 0; b < bits; ++b) {
            reversed |= ((i >> b) & 1u) << (bits - 1 - b);
        }
        // Records each swap once; doing it a second time would undo it. Indices that are their own
        // reversal need none. For 8 points the list is 1, 4, 3, 6.
        if (i < reversed) {
            swapPairs.push_back(static_cast<std::uint32_t>(i));
            swapPairs.push_back(static_cast<std::uint32_t>(reversed));
        }
    }
}

bool AutocorrelationFft::Compute(const double* x, int n, int maxLag, double* r) {
    // All checks come before the first write to r. A lag below n also keeps the index in the final
    // loop within half.
    if (x == nullptr || r == nullptr || n < 1 || n > maxWindow || maxLag < 0 || maxLag >= n) {
        return false;
    }
    const auto count = static_cast<std::size_t>(n);
    // Real samples packed as complex pairs: z[m] = x[2m] + i·x[2m+1], zero-padded to M.
    for (std::size_t m = 0; m < half; ++m) {
        const std::size_t even = 2 * m;
        re[m] = even < count ? x[even] : 0.0;
        // With an odd count the last pair has a zero imaginary part: for n = 5, z[2] is x[4] + 0i.
        im[m] = even + 1 < count ? x[even + 1] : 0.0;
    }
    Transform();

    // Unpack the real spectrum X[k] = E[k] + e^(-2πik/M)·O[k] and keep its power.
    power[0] = (re[0] + im[0]) * (re[0] + im[0]);
    // Bins 0 and half are both real and both come from Z[0], as E[0] + O[0] and E[0] - O[0]. They
    // are handled apart because the loop's mirror index half - k would be out of range for k = 0.
    power[half] = (re[0] - im[0]) * (re[0] - im[0]);
    for (std::size_t k = 1; k < half; ++k) {
        const double zr = re[k], zi = im[k];
        const double cr = re[half - k], ci = -im[half - k]; // conj(Z[half - k])
        const double er = 0.5 * (zr + cr), ei = 0.5 * (zi + ci);
        const double or_ = 0.5 * (zi - ci), oi = -0.5 * (zr - cr); // (Z - conj)/(2i)
        const double wr = packCos[k], wi = -packSin[k];
        const double xr = er + wr * or_ - wi * oi;
        const double xi = ei + wr * oi + wi * or_;
        power[k] = xr * xr + xi * xi;
    }

    // The power spectrum is real and even: pack it for a half-size inverse, conjugated so that
    // the forward transform serves as the inverse.
    for (std::size_t k = 0; k < half; ++k) {
        // power[half - k] stands in for the bin at k + half, which is equal by symmetry. The sum
        // carries the even lags and the difference the odd ones.
        const double e = 0.5 * (power[k] + power[half - k]);
        const double o = 0.5 * (power[k] - power[half - k]);
        re[k] = e - o * packSin[k];
        im[k] = -(o * packCos[k]);
    }
    Transform();

    // Undoes the gain of the unscaled transform. A window holding the single sample 2 has power 4
    // in every bin, which makes re[0] equal to 4·half and r[0] equal to 4.
    const double scale = 1.0 / static_cast<double>(half);
    for (int lag = 0; lag <= maxLag; ++lag) {
        const auto m = static_cast<std::size_t>(lag) / 2;
        // Even lags sit in the real parts and odd lags in the imaginary parts, negated because the
        // result is still conjugated. Lag 5 is read from -im[2].
        r[lag] = (lag % 2 == 0 ? re[m] : -im[m]) * scale;
    }
    return true;
}

} // namespace guitarfx
