#include "platform/stft/PitchShiftCore.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace guitarfx::platform {

namespace {

constexpr double twoPi = 2.0 * std::numbers::pi;
// Magnitudes at or below this count as silence (an all-zero input gives exactly zero).
constexpr double silentMagnitude = 1e-12;

// Into [-π, π]; cheaper than std::remainder and exact enough for phases.
double WrapPhase(double phase) { return phase - twoPi * std::nearbyint(phase * (1.0 / twoPi)); }

} // namespace

PitchShiftCore::PitchShiftCore(RealFft& fft, std::size_t analysisSize, std::size_t synthesisSize, std::size_t hop,
                               double sampleRate)
    : fft(fft), analysisSize(analysisSize), hop(hop), sampleRate(sampleRate) {
    if (analysisSize != fft.Size() || hop == 0 || synthesisSize < hop || synthesisSize > analysisSize ||
        !(sampleRate > 0.0)) {
        throw std::invalid_argument("pitch-shift core: unsupported sizes, hop or sample rate");
    }
    // Resampling the bins stretches each partial's time envelope about the point its phases are
    // measured from. The centre of the synthesis window keeps the part that is heard intact; a
    // transient, though, enters the frame at its end and is placed about that point instead.
    referencePosition = static_cast<double>(analysisSize) - 0.5 * static_cast<double>(synthesisSize);
    transientOffset = 0.5 * static_cast<double>(synthesisSize) - 0.5 * static_cast<double>(hop);
    const std::size_t binCount = analysisSize / 2 + 1;
    for (auto* values : {&magnitude, &frequency, &sourcePhase, &previousPhase, &envelope, &shiftedMagnitude,
                         &shiftedFrequency, &shiftedPhase, &previousShiftedMagnitude, &synthesisPhase}) {
        values->assign(binCount, 0.0);
    }
    cepstrum.assign(analysisSize, 0.0);
    work.assign(binCount, {});
    peaks.assign(binCount, 0);
    peakPhase.assign(binCount, 0.0);
}

void PitchShiftCore::SetFactor(double pitchFactor) { factor = pitchFactor > 0.0 ? pitchFactor : 1.0; }

void PitchShiftCore::SetQuefrency(double seconds) { quefrency = seconds > 0.0 ? seconds : 0.0; }

void PitchShiftCore::SetDistortion(double timbreFactor) { distortion = timbreFactor > 0.0 ? timbreFactor : 1.0; }

void PitchShiftCore::SetNormalization(bool on) { normalization = on; }

void PitchShiftCore::Reset() {
    std::fill(previousPhase.begin(), previousPhase.end(), 0.0);
    std::fill(previousShiftedMagnitude.begin(), previousShiftedMagnitude.end(), 0.0);
    std::fill(synthesisPhase.begin(), synthesisPhase.end(), 0.0);
}

double PitchShiftCore::Interpolate(const std::vector<double>& values, double index) {
    const auto last = static_cast<double>(values.size() - 1);
    if (!(index >= 0.0) || index > last) {
        return 0.0;
    }
    const auto lower = static_cast<std::size_t>(index);
    if (lower + 1 >= values.size()) {
        return values[lower];
    }
    const double fraction = index - static_cast<double>(lower);
    return values[lower] + fraction * (values[lower + 1] - values[lower]);
}

void PitchShiftCore::ComputeEnvelope() {
    // Real cepstrum of the log magnitudes, lifted to the quefrency, back to a smooth log envelope.
    for (std::size_t k = 0; k < magnitude.size(); ++k) {
        work[k] = std::log(std::max(magnitude[k], silentMagnitude));
    }
    fft.Inverse(work, cepstrum);
    const double lifter = std::round(quefrency * sampleRate);
    const std::size_t half = analysisSize / 2;
    const auto keep = static_cast<std::size_t>(std::clamp(lifter, 1.0, static_cast<double>(half - 1)));
    for (std::size_t n = keep + 1; n < analysisSize - keep; ++n) {
        cepstrum[n] = 0.0;
    }
    fft.Forward(cepstrum, work);
    for (std::size_t k = 0; k < envelope.size(); ++k) {
        envelope[k] = std::exp(work[k].real());
    }
}

void PitchShiftCore::ShiftPitch(std::span<std::complex<double>> frame) {
    const std::size_t binCount = magnitude.size();
    if (frame.size() != binCount) {
        return;
    }
    const double hopLength = static_cast<double>(hop);
    const double binSpacing = twoPi / static_cast<double>(analysisSize);

    double inputEnergy = 0.0;
    for (std::size_t k = 0; k < binCount; ++k) {
        // A non-finite bin would poison the running phases for good: it counts as silence.
        const std::complex<double> bin =
            std::isfinite(frame[k].real()) && std::isfinite(frame[k].imag()) ? frame[k] : std::complex<double>{};
        const double omega = binSpacing * static_cast<double>(k);
        const double phase = WrapPhase(std::arg(bin) + omega * referencePosition);
        magnitude[k] = std::sqrt(std::norm(bin));
        inputEnergy += magnitude[k] * magnitude[k];
        // Instantaneous frequency: the bin's centre plus the phase advance it did not explain.
        const double deviation = WrapPhase(phase - previousPhase[k] - omega * hopLength);
        frequency[k] = omega + deviation / hopLength;
        sourcePhase[k] = phase;
        previousPhase[k] = phase;
    }

    const bool unchanged = factor == 1.0 && (quefrency == 0.0 || distortion == 1.0);
    if (unchanged) {
        for (std::size_t k = 0; k < binCount; ++k) {
            frame[k] = std::polar(magnitude[k], sourcePhase[k] - binSpacing * static_cast<double>(k) * referencePosition);
        }
        std::copy(magnitude.begin(), magnitude.end(), previousShiftedMagnitude.begin());
        std::copy(sourcePhase.begin(), sourcePhase.end(), synthesisPhase.begin());
        return;
    }

    const bool withEnvelope = quefrency > 0.0;
    if (withEnvelope) {
        ComputeEnvelope();
        for (std::size_t k = 0; k < binCount; ++k) {
            magnitude[k] /= envelope[k];
        }
    }

    double shiftedEnergy = 0.0;
    const auto lastBin = static_cast<double>(binCount - 1);
    for (std::size_t j = 0; j < binCount; ++j) {
        const double source = static_cast<double>(j) / factor;
        double m = Interpolate(magnitude, source);
        if (withEnvelope) {
            m *= Interpolate(envelope, std::min(static_cast<double>(j) / distortion, lastBin));
        }
        shiftedMagnitude[j] = m;
        shiftedFrequency[j] = factor * Interpolate(frequency, source);
        // Phase at the fractional source index, interpolated along the shorter way round.
        if (source <= lastBin) {
            const auto lower = static_cast<std::size_t>(source);
            const double fraction = source - static_cast<double>(lower);
            const double next = lower + 1 < binCount ? sourcePhase[lower + 1] : sourcePhase[lower];
            shiftedPhase[j] = sourcePhase[lower] + fraction * WrapPhase(next - sourcePhase[lower]);
        } else {
            shiftedPhase[j] = 0.0;
        }
        shiftedEnergy += m * m;
    }

    double gain = 1.0;
    if (normalization && shiftedEnergy > 0.0 && inputEnergy > 0.0) {
        gain = std::sqrt(inputEnergy / shiftedEnergy);
    }

    // Identity phase locking: only spectral peaks advance their phase by their frequency; the bins
    // around a peak keep this frame's phase offsets to it, so each partial keeps the shape the
    // analysis window gave it instead of drifting apart bin by bin.
    // A partial that starts from silence keeps the phase of its source, measured from where a
    // transient enters the frame, so the transient keeps its place in time.
    const double transientSlope = binSpacing * transientOffset * (1.0 / factor - 1.0);
    const auto onsetPhase = [&](std::size_t j) { return shiftedPhase[j] + transientSlope * static_cast<double>(j); };
    std::size_t peakCount = 0;
    for (std::size_t j = 0; j < binCount; ++j) {
        const double m = shiftedMagnitude[j];
        const bool aboveLower = j == 0 || m > shiftedMagnitude[j - 1];
        const bool aboveUpper = j + 1 == binCount || m >= shiftedMagnitude[j + 1];
        if (m > silentMagnitude && aboveLower && aboveUpper) {
            peaks[peakCount++] = j;
        }
    }
    for (std::size_t i = 0; i < peakCount; ++i) {
        const std::size_t j = peaks[i];
        const bool onset = previousShiftedMagnitude[j] <= silentMagnitude;
        peakPhase[i] = onset ? onsetPhase(j) : WrapPhase(synthesisPhase[j] + hopLength * shiftedFrequency[j]);
    }
    std::size_t nearest = 0;
    for (std::size_t j = 0; j < binCount; ++j) {
        if (peakCount == 0) {
            synthesisPhase[j] = onsetPhase(j);
        } else {
            // The region of a peak reaches halfway to the next one.
            const auto distance = [j](std::size_t peak) { return peak > j ? peak - j : j - peak; };
            while (nearest + 1 < peakCount && distance(peaks[nearest + 1]) < distance(peaks[nearest])) {
                ++nearest;
            }
            const std::size_t p = peaks[nearest];
            const bool onset = previousShiftedMagnitude[p] <= silentMagnitude;
            const double offset = onset ? onsetPhase(j) - onsetPhase(p) : shiftedPhase[j] - shiftedPhase[p];
            synthesisPhase[j] = WrapPhase(peakPhase[nearest] + offset);
        }
    }
    for (std::size_t j = 0; j < binCount; ++j) {
        const double m = gain * shiftedMagnitude[j];
        previousShiftedMagnitude[j] = m;
        const double omega = binSpacing * static_cast<double>(j);
        frame[j] = std::polar(m, synthesisPhase[j] - omega * referencePosition);
    }
}

} // namespace guitarfx::platform
