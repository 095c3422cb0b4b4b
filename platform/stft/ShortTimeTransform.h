#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "platform/stft/RealFft.h"

namespace guitarfx::platform {

// Short-time Fourier transform with asymmetric windows for low latency: a long analysis window of
// analysisSize samples (frequency resolution) and a short synthesis window that covers only the
// last synthesisSize samples of each frame (latency). Their product over those last samples is a
// Hann window of synthesisSize, which overlap-adds to a constant at the given hop, so a frame
// callback that leaves the spectrum alone reconstructs the input exactly.
//
// Requirements: analysisSize == fft.Size(), synthesisSize <= analysisSize / 2 and a hop that
// divides synthesisSize at least twice. The transform keeps a reference to the FFT.
class ShortTimeTransform {
public:
    ShortTimeTransform(RealFft& fft, std::size_t analysisSize, std::size_t synthesisSize, std::size_t hop);

    std::size_t AnalysisSize() const { return analysisSize; }
    std::size_t SynthesisSize() const { return synthesisSize; }
    std::size_t Hop() const { return hop; }
    std::size_t BinCount() const { return bins.size(); }

    // Frames start at 0, hop, 2·hop, … for every start below input.size() − analysisSize. Each
    // frame's spectrum (analysisSize/2 + 1 bins) goes to callback(std::span<std::complex<double>>),
    // which may change it in place; the synthesised frame is added into output at the frame's
    // start. With an input of analysisSize + synthesisSize samples, output[analysisSize −
    // synthesisSize … analysisSize − 1] holds every frame that touches it after the call, provided
    // earlier calls saw the same stream shifted by synthesisSize. No allocation.
    template <typename FrameCallback>
    void Run(std::span<const double> input, std::span<double> output, FrameCallback&& callback) {
        for (std::size_t start = 0; start + analysisSize < input.size() && start + analysisSize <= output.size();
             start += hop) {
            Analyse(input.subspan(start, analysisSize));
            callback(std::span<std::complex<double>>(bins));
            Synthesise(output.subspan(start, analysisSize));
        }
    }

    const std::vector<double>& AnalysisWindow() const { return analysisWindow; }
    const std::vector<double>& SynthesisWindow() const { return synthesisWindow; }

private:
    void Analyse(std::span<const double> frameInput);
    void Synthesise(std::span<double> frameOutput);

    RealFft& fft;
    std::size_t analysisSize;
    std::size_t synthesisSize;
    std::size_t hop;
    std::vector<double> analysisWindow;
    std::vector<double> synthesisWindow; // zero before analysisSize − synthesisSize
    std::vector<double> frame;
    std::vector<std::complex<double>> bins;
};

} // namespace guitarfx::platform
