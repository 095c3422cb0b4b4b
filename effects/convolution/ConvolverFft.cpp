#include "effects/convolution/ConvolverFft.h"

#include <cmath>
#include <numbers>
#include <utility>

// Hot loops get an AVX2 clone picked at load time, except in sanitizer builds. The clone is chosen by
// the feature, not by "arch=haswell": that one is matched by processor model and never runs on AMD.
#if defined(GUITARFX_SANITIZED_BUILD)
#define GUITARFX_AVX2_CLONES
#else
#define GUITARFX_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#endif

namespace guitarfx {

ConvolverFft::ConvolverFft(std::size_t length) : size(length) {
    while ((std::size_t{1} << stages) < size) {
        ++stages;
    }
    bitReverse.resize(size);
    for (std::size_t i = 0; i < size; ++i) {
        std::uint32_t reversed = 0;
        for (std::size_t b = 0; b < stages; ++b) {
            reversed |= static_cast<std::uint32_t>((i >> b) & 1u) << (stages - 1 - b);
        }
        bitReverse[i] = reversed;
    }
    for (std::size_t half = 1; half < size; half *= 2) {
        for (std::size_t j = 0; j < half; ++j) {
            const double angle = -std::numbers::pi * static_cast<double>(j) / static_cast<double>(half);
            twiddleRe.push_back(static_cast<float>(std::cos(angle)));
            twiddleIm.push_back(static_cast<float>(std::sin(angle)));
        }
    }
    packRe.resize(size);
    packIm.resize(size);
    for (std::size_t k = 0; k < size; ++k) {
        const double angle = -std::numbers::pi * static_cast<double>(k) / static_cast<double>(size);
        packRe[k] = static_cast<float>(std::cos(angle));
        packIm[k] = static_cast<float>(std::sin(angle));
    }
    workRe.resize(size);
    workIm.resize(size);
}

namespace {

// The butterfly stages over a buffer in bit-reversed order. The first two stages (twiddles 1 and
// ±i) run as one radix-4 pass; the later ones have inner loops long enough to vectorise.
GUITARFX_AVX2_CLONES
void RunStagesKernel(float* __restrict re, float* __restrict im, std::size_t size, const float* __restrict twiddleRe,
                     const float* __restrict twiddleIm, bool inverse) {
    std::size_t half = 1;
    std::size_t tableOffset = 0;
    if (size >= 4) {
        // Radix-4 pass: stage of span 2, then span 4 with twiddle -i (forward) or +i (inverse).
        for (std::size_t g = 0; g < size; g += 4) {
            const float r0 = re[g] + re[g + 1], i0 = im[g] + im[g + 1];
            const float r1 = re[g] - re[g + 1], i1 = im[g] - im[g + 1];
            const float r2 = re[g + 2] + re[g + 3], i2 = im[g + 2] + im[g + 3];
            const float r3 = re[g + 2] - re[g + 3], i3 = im[g + 2] - im[g + 3];
            // t = w · x3 with w = -i (forward): (i3, -r3); inverse w = +i: (-i3, r3)
            const float t3r = inverse ? -i3 : i3;
            const float t3i = inverse ? r3 : -r3;
            re[g] = r0 + r2;
            im[g] = i0 + i2;
            re[g + 2] = r0 - r2;
            im[g + 2] = i0 - i2;
            re[g + 1] = r1 + t3r;
            im[g + 1] = i1 + t3i;
            re[g + 3] = r1 - t3r;
            im[g + 3] = i1 - t3i;
        }
        half = 4;
        tableOffset = 1 + 2;
    }
    const float sign = inverse ? -1.0f : 1.0f;
    for (; half < size; half *= 2) {
        const float* wRe = twiddleRe + tableOffset;
        const float* wIm = twiddleIm + tableOffset;
        const std::size_t span = half * 2;
        for (std::size_t group = 0; group < size; group += span) {
            float* aRe = re + group;
            float* aIm = im + group;
            float* bRe = aRe + half;
            float* bIm = aIm + half;
            for (std::size_t k = 0; k < half; ++k) {
                const float twRe = wRe[k];
                const float twIm = sign * wIm[k];
                const float tRe = twRe * bRe[k] - twIm * bIm[k];
                const float tIm = twRe * bIm[k] + twIm * bRe[k];
                bRe[k] = aRe[k] - tRe;
                bIm[k] = aIm[k] - tIm;
                aRe[k] += tRe;
                aIm[k] += tIm;
            }
        }
        tableOffset += half;
    }
}

} // namespace

void ConvolverFft::RunStages(float* re, float* im, bool inverse) const {
    RunStagesKernel(re, im, size, twiddleRe.data(), twiddleIm.data(), inverse);
}

void ConvolverFft::Transform(float* re, float* im, bool inverse) const {
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t j = bitReverse[i];
        if (j > i) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    RunStages(re, im, inverse);
}

void ConvolverFft::ForwardReal(const float* input, float* binsRe, float* binsIm) const {
    // Even samples as real parts, odd samples as imaginary parts, loaded in bit-reversed order.
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t j = bitReverse[i];
        workRe[i] = input[2 * j];
        workIm[i] = input[2 * j + 1];
    }
    RunStages(workRe.data(), workIm.data(), false);
    // Split Z into the spectra of the even (E) and odd (O) samples; X[k] = E[k] + W^k O[k].
    const float* zRe = workRe.data();
    const float* zIm = workIm.data();
    binsRe[0] = zRe[0] + zIm[0];
    binsIm[0] = 0.0f;
    binsRe[size] = zRe[0] - zIm[0];
    binsIm[size] = 0.0f;
    for (std::size_t k = 1; k < size; ++k) {
        const float cRe = zRe[size - k], cIm = -zIm[size - k]; // conj(Z[size-k])
        const float eRe = 0.5f * (zRe[k] + cRe), eIm = 0.5f * (zIm[k] + cIm);
        // (Z - conj) / 2i
        const float oRe = 0.5f * (zIm[k] - cIm), oIm = -0.5f * (zRe[k] - cRe);
        binsRe[k] = eRe + (packRe[k] * oRe - packIm[k] * oIm);
        binsIm[k] = eIm + (packRe[k] * oIm + packIm[k] * oRe);
    }
}

void ConvolverFft::InverseReal(const float* binsRe, const float* binsIm, float* output) const {
    // E[k] = X[k] + conj(X[size-k]); O[k] = (X[k] - conj(X[size-k])) · conj(W^k); Z = E + iO.
    // Dropping the halves of the exact split scales the result by 2·size, as an unscaled
    // transform of the full length would.
    for (std::size_t k = 0; k < size; ++k) {
        const float xRe = binsRe[k], xIm = binsIm[k];
        const float cRe = binsRe[size - k], cIm = -binsIm[size - k];
        const float eRe = xRe + cRe, eIm = xIm + cIm;
        const float dRe = xRe - cRe, dIm = xIm - cIm;
        const float wRe = packRe[k], wIm = -packIm[k];
        const float oRe = dRe * wRe - dIm * wIm;
        const float oIm = dRe * wIm + dIm * wRe;
        const std::size_t j = bitReverse[k];
        workRe[j] = eRe - oIm;
        workIm[j] = eIm + oRe;
    }
    RunStages(workRe.data(), workIm.data(), true);
    for (std::size_t n = 0; n < size; ++n) {
        output[2 * n] = workRe[n];
        output[2 * n + 1] = workIm[n];
    }
}

GUITARFX_AVX2_CLONES
void ComplexMultiplyAccumulate(float* __restrict accRe, float* __restrict accIm, const float* __restrict aRe,
                               const float* __restrict aIm, const float* __restrict bRe, const float* __restrict bIm,
                               std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        accRe[i] += aRe[i] * bRe[i] - aIm[i] * bIm[i];
        accIm[i] += aRe[i] * bIm[i] + aIm[i] * bRe[i];
    }
}

} // namespace guitarfx
