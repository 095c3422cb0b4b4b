#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "platform/stft/RealFft.h"

namespace guitarfx::platform {

// Phase-vocoder pitch shifter for the frames of a ShortTimeTransform with the same sizes and hop.
// Each frame's bins are turned into magnitudes and instantaneous frequencies, resampled along the
// frequency axis by the pitch factor, and turned back into bins by advancing each bin's phase by
// its new frequency over one hop.
//
// Timbre: with a quefrency above zero the magnitudes are split into a smooth spectral envelope
// (the cepstrum lifted to that many seconds) and the fine structure; only the fine structure is
// shifted, and the envelope is put back stretched by the distortion factor (1 keeps the formants
// where they were). Normalisation scales each shifted frame to the energy of its input frame.
//
// A bin that was silent in the previous frame starts from the phase of its source bin rather than
// from an accumulated one, so a transient after silence keeps its place in time.
class PitchShiftCore {
public:
    PitchShiftCore(RealFft& fft, std::size_t analysisSize, std::size_t synthesisSize, std::size_t hop,
                   double sampleRate);

    // Settings take effect at the next frame; none of them allocates.
    void SetFactor(double pitchFactor);          // > 0; 2 is an octave up
    void SetQuefrency(double seconds);           // 0 turns the envelope handling off
    void SetDistortion(double timbreFactor);     // > 0
    void SetNormalization(bool on);
    double Factor() const { return factor; }
    double Quefrency() const { return quefrency; }
    double Distortion() const { return distortion; }
    bool Normalization() const { return normalization; }

    // Forgets the previous frame (phases and magnitudes).
    void Reset();

    // Shifts one frame of analysisSize/2 + 1 bins in place; a span of another length is left alone.
    void ShiftPitch(std::span<std::complex<double>> frame);

private:
    void ComputeEnvelope();
    // Linear interpolation of values at a fractional index; 0 beyond the last index.
    static double Interpolate(const std::vector<double>& values, double index);

    RealFft& fft;
    std::size_t analysisSize;
    std::size_t hop;
    double sampleRate;
    double factor = 1.0;
    double quefrency = 0.0;
    double distortion = 1.0;
    bool normalization = false;
    double referencePosition; // phases are measured from here, the synthesis window's centre
    double transientOffset;   // from there to where a transient enters the frame

    std::vector<double> magnitude;
    std::vector<double> frequency;     // radians per sample
    std::vector<double> sourcePhase;   // relative to referencePosition
    std::vector<double> previousPhase;
    std::vector<double> envelope;
    std::vector<double> shiftedMagnitude;
    std::vector<double> shiftedFrequency;
    std::vector<double> shiftedPhase;
    std::vector<double> previousShiftedMagnitude;
    std::vector<double> synthesisPhase;
    std::vector<double> cepstrum;
    std::vector<std::size_t> peaks;
    std::vector<double> peakPhase;
    std::vector<std::complex<double>> work;
};

} // namespace guitarfx::platform
