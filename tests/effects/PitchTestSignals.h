/*
 * Builds repeatable test signals and measures them directly from their definitions, with the sums
 * kept in double. Sine or SeededNoise supplies a buffer, and Rms or PeakFrequency reads a stretch
 * of it given in samples. The bounds are not checked, so a caller must keep the stretch inside the
 * buffer.
 */
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <random>
#include <vector>

namespace guitarfx::testing {

inline std::vector<float> Sine(double frequency, double sampleRate, std::size_t length, float amplitude = 0.5f) {
    std::vector<float> samples(length);
    for (std::size_t i = 0; i < length; ++i) {
        // The phase is worked out afresh from i in double, not accumulated, so rounding does not
        // build up along a long buffer.
        samples[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * i / sampleRate));
    }
    return samples;
}

inline std::vector<float> SeededNoise(std::size_t length, unsigned seed, float amplitude = 0.5f) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> samples(length);
    for (float& s : samples) {
        s = uniform(generator);
    }
    return samples;
}

inline double Rms(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    // The end index is exclusive; an empty range divides 0 by 0 and gives NaN.
    return std::sqrt(sum / static_cast<double>(to - from));
}

// Frequency of the strongest DFT bin of a Hann-windowed segment, searched up to maxFrequency.
// Bin spacing is sampleRate / length; the answer is a bin centre.
inline double PeakFrequency(const std::vector<float>& samples, std::size_t from, std::size_t length, double sampleRate,
                            double maxFrequency) {
    std::vector<double> windowed(length);
    for (std::size_t i = 0; i < length; ++i) {
        const double hann = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / length);
        windowed[i] = hann * samples[from + i];
    }
    // At 48000 Hz and length 4800 the bins are 10 Hz apart, so a limit of 1000 Hz searches bins 1
    // to 100.
    const auto maxBin = static_cast<std::size_t>(maxFrequency * length / sampleRate);
    double best = -1.0;
    std::size_t bestBin = 0;
    for (std::size_t k = 1; k <= maxBin; ++k) {
        double re = 0.0;
        double im = 0.0;
        const double step = 2.0 * std::numbers::pi * k / length;
        for (std::size_t i = 0; i < length; ++i) {
            re += windowed[i] * std::cos(step * i);
            im -= windowed[i] * std::sin(step * i);
        }
        const double power = re * re + im * im;
        if (power > best) {
            best = power;
            bestBin = k;
        }
    }
    return bestBin * sampleRate / length;
}

} // namespace guitarfx::testing
