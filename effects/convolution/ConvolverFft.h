#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace guitarfx {

// Radix-2 complex FFT of a power-of-two length, unscaled in both directions. The convolver runs
// real signals through it with the half-length packing trick (ForwardReal / InverseReal), so a
// transform of 2·P real samples costs one complex transform of P points.
class ConvolverFft {
public:
    explicit ConvolverFft(std::size_t length);

    // In place on split real/imaginary arrays of Size() values, natural order in and out.
    void Transform(float* re, float* im, bool inverse) const;

    // Real input of 2·Size() samples -> bins 0..Size() (Size()+1 values) of its spectrum.
    void ForwardReal(const float* input, float* binsRe, float* binsIm) const;
    // Bins 0..Size() of a Hermitian spectrum -> 2·Size() real samples times 2·Size() (unscaled).
    void InverseReal(const float* binsRe, const float* binsIm, float* output) const;

    std::size_t Size() const { return size; }

private:
    void RunStages(float* re, float* im, bool inverse) const;

    std::size_t size = 0;
    std::size_t stages = 0;
    std::vector<std::uint32_t> bitReverse;
    std::vector<float> twiddleRe; // stage tables back to back: 1, 2, 4, ... factors
    std::vector<float> twiddleIm;
    std::vector<float> packRe; // e^(-iπk/size), k < size: the real-packing factors
    std::vector<float> packIm;
    mutable std::vector<float> workRe;
    mutable std::vector<float> workIm;
};

// accumulator += a × b bin by bin, on split real/imaginary arrays.
void ComplexMultiplyAccumulate(float* accRe, float* accIm, const float* aRe, const float* aIm, const float* bRe,
                               const float* bIm, std::size_t count);

} // namespace guitarfx
