#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace guitarfx::detail {

// The sine and cosine of a phase that advances a fixed step per sample, by rotating a phasor: one
// complex multiply per sample instead of sine calls. A reverb starts one from its exact phase every
// block, which keeps the rotation's rounding drift negligible; the phase itself wraps at 2π.
class QuadratureOscillator {
public:
    QuadratureOscillator(double startPhase, double radiansPerSample)
        : phase(startPhase), step(radiansPerSample), stepCos(std::cos(radiansPerSample)),
          stepSin(std::sin(radiansPerSample)), sine(std::sin(startPhase)), cosine(std::cos(startPhase)) {}

    float Sin() const { return static_cast<float>(sine); }
    float Cos() const { return static_cast<float>(cosine); }
    double Phase() const { return phase; }

    // The sine before a step, then the sine and cosine after it: what a reverb's modulators read
    // each sample.
    struct Step {
        float previousSin;
        float sin;
        float cos;
    };
    Step Next() {
        const float previous = Sin();
        Advance();
        return {previous, Sin(), Cos()};
    }

    void Advance() {
        phase += step;
        if (phase >= kTwoPi) {
            phase -= kTwoPi;
        }
        const double nextSine = sine * stepCos + cosine * stepSin;
        cosine = cosine * stepCos - sine * stepSin;
        sine = nextSine;
    }

private:
    static constexpr double kTwoPi = 2.0 * std::numbers::pi;

    double phase;
    double step;
    double stepCos;
    double stepSin;
    double sine;
    double cosine;
};

// Fixed phase offsets of a bank of modulated lanes: sin(phase + offset) = sin·cos(offset) +
// cos·sin(offset), so every lane follows one oscillator. Lane j takes offsets[j % N], so the left
// and right halves of a bank share their offsets.
template <std::size_t Lanes>
struct PhaseOffsets {
    template <std::size_t N>
    explicit PhaseOffsets(const std::array<double, N>& offsets) {
        for (std::size_t j = 0; j < Lanes; ++j) {
            cosines[j] = static_cast<float>(std::cos(offsets[j % N]));
            sines[j] = static_cast<float>(std::sin(offsets[j % N]));
        }
    }

    // sin(phase + offset of lane j), from the oscillator's sine `s` and cosine `c` of the phase.
    float SinAt(std::size_t j, float s, float c) const { return s * cosines[j] + c * sines[j]; }

    alignas(16) std::array<float, Lanes> cosines{};
    alignas(16) std::array<float, Lanes> sines{};
};

} // namespace guitarfx::detail
