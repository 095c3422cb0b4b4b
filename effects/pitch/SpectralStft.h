#pragma once

#include <cstddef>

#include "effects/pitch/AlignedVector.h"
#include "effects/pitch/SpectralFft.h"

namespace guitarfx {

// Short-time Fourier layer of the spectral engine. Per channel it keeps a ring of input history and
// a ring of overlap-added output; it cuts Kaiser-windowed frames from the input, transforms them
// with a half-bin real FFT (bin k at (k + 0.5)/fftSamples), and adds inverse-transformed frames back
// with a running sum of analysis × synthesis window products by which each output sample is
// divided when read. Frames are rotated so the window peak sits at time zero.
//
// Use: Configure (allocates) → Reset → per interval: WriteInput per channel and AdvanceInput,
// Analyse per channel, change Spectrum(c), Synthesise per channel; per output sample OutputSample
// per channel then MoveOutput(1). Nothing but Configure allocates.
//
// With Spectrum left unchanged the output is the input delayed by
// BlockSamples() − AnalysisOffset() + SynthesisOffset() samples (BlockSamples() for an even block).
class SpectralStft {
public:
    // intervalSamples must be 1 … blockSamples and extraInputHistory at least intervalSamples (the
    // engine passes interval + 1). Ends with Reset(1.0).
    void Configure(std::size_t channels, std::size_t blockSamples, std::size_t extraInputHistory,
                   std::size_t intervalSamples);

    // Clears the rings and spectrum and prefills the window products as if a stream had been
    // running, scaled by productWeight (the engine uses 0.1 so the first frames fade in).
    void Reset(float productWeight);

    // Writes count samples into the channel's history starting offset slots after the input
    // position, wrapping. AdvanceInput moves the position once every channel is written.
    void WriteInput(std::size_t channel, std::size_t offset, std::size_t count, const float* samples);
    void AdvanceInput(std::size_t count) { inputPos = (inputPos + count) % inputLength; }

    // Transforms the frame that ends offset samples before the input position into Spectrum(channel).
    void Analyse(std::size_t channel, std::size_t offset);
    // Inverse-transforms Spectrum(channel) and overlap-adds it at the output position. Channel 0
    // first adds the frame's window products, so every frame must synthesise channel 0 first.
    void Synthesise(std::size_t channel);
    void AddWindowProducts();

    // out[j] = output ring ÷ window product at (offset + output position + j) mod blockSamples.
    void ReadOutput(std::size_t channel, std::size_t offset, std::size_t count, float* out) const;
    float OutputSample(std::size_t channel) const {
        return outputRing[channel * blockSamples + outputPos] / windowProducts[outputPos];
    }
    // Clears count slots from the output position (zero output, almost-zero weight) and moves past them.
    void MoveOutput(std::size_t count);

    SpectralComplex* Spectrum(std::size_t channel) { return spectrum.data() + channel * bins; }
    const SpectralComplex* Spectrum(std::size_t channel) const { return spectrum.data() + channel * bins; }

    std::size_t Channels() const { return channels; }
    std::size_t BlockSamples() const { return blockSamples; }
    std::size_t IntervalSamples() const { return intervalSamples; }
    std::size_t FftSamples() const { return fftSamples; }
    std::size_t Bins() const { return bins; }
    std::size_t InputLength() const { return inputLength; }
    std::size_t InputPosition() const { return inputPos; }
    std::size_t OutputPosition() const { return outputPos; }
    std::size_t AnalysisOffset() const { return analysisOffset; }
    std::size_t SynthesisOffset() const { return synthesisOffset; }
    const float* AnalysisWindow() const { return analysisWindow.data(); }
    const float* SynthesisWindow() const { return synthesisWindow.data(); }
    const float* WindowProducts() const { return windowProducts.data(); }

private:
    void DesignWindows(std::size_t interval);

    SpectralRealFft fft;
    std::size_t inputPos = 0;
    AlignedVector<float> inputRing;
    std::size_t outputPos = 0;
    AlignedVector<float> outputRing;
    AlignedVector<float> windowProducts;
    std::size_t channels = 0;
    std::size_t inputLength = 0;
    std::size_t blockSamples = 0;
    std::size_t fftSamples = 0;
    std::size_t bins = 0;
    std::size_t intervalSamples = 0;
    AlignedVector<float> analysisWindow;
    AlignedVector<float> synthesisWindow;
    std::size_t analysisOffset = 0;
    std::size_t synthesisOffset = 0;
    AlignedVector<SpectralComplex> spectrum;
    AlignedVector<float> timeBuffer;
};

} // namespace guitarfx
