#include "effects/convolution/ConvolverFft.h"

#include <cmath>
#include <numbers>
#include <utility>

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

void ConvolverFft::RunStages(float* re, float* im, bool inverse) const {
    const float sign = inverse ? -1.0f : 1.0f;
    std::size_t tableOffset = 0;
    for (std::size_t half = 1; half < size; half *= 2) {
        const float* wRe = twiddleRe.data() + tableOffset;
        const float* wIm = twiddleIm.data() + tableOffset;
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
    for (std::size_t k = 0; k <= size; ++k) {
        const std::size_t a = k % size;
        const std::size_t b = (size - k) % size;
        const float zRe = workRe[a], zIm = workIm[a];
        const float cRe = workRe[b], cIm = -workIm[b]; // conj(Z[size-k])
        const float eRe = 0.5f * (zRe + cRe), eIm = 0.5f * (zIm + cIm);
        // (Z - conj) / 2i = (dIm, -dRe) / 2
        const float oRe = 0.5f * (zIm - cIm), oIm = -0.5f * (zRe - cRe);
        const float wRe = k < size ? packRe[k] : -1.0f;
        const float wIm = k < size ? packIm[k] : 0.0f;
        binsRe[k] = eRe + (wRe * oRe - wIm * oIm);
        binsIm[k] = eIm + (wRe * oIm + wIm * oRe);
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

__attribute__((target_clones("arch=haswell", "default")))
void ComplexMultiplyAccumulate(float* __restrict accRe, float* __restrict accIm, const float* __restrict aRe,
                               const float* __restrict aIm, const float* __restrict bRe, const float* __restrict bIm,
                               std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        accRe[i] += aRe[i] * bRe[i] - aIm[i] * bIm[i];
        accIm[i] += aRe[i] * bIm[i] + aIm[i] * bRe[i];
    }
}

} // namespace guitarfx
