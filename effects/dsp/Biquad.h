#pragma once

#include <cmath>

namespace guitarfx {

// Five coefficients already divided by a0. The identity filter by default.
struct BiquadCoefficients {
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;

    // Magnitude of the response at a frequency, for tests and displays.
    double MagnitudeAt(double frequencyHz, double sampleRate) const;
};

// The same five coefficients in single precision, for filters that run on floats throughout.
struct BiquadCoefficientsFloat {
    float b0 = 1.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;

    static BiquadCoefficientsFloat From(const BiquadCoefficients& c) {
        return {static_cast<float>(c.b0), static_cast<float>(c.b1), static_cast<float>(c.b2),
                static_cast<float>(c.a1), static_cast<float>(c.a2)};
    }
    bool IsFinite() const {
        return std::isfinite(b0) && std::isfinite(b1) && std::isfinite(b2) && std::isfinite(a1) &&
               std::isfinite(a2);
    }
};

// Transposed direct form II on doubles, one channel:
// y = b0·x + s1; s1 = b1·x − a1·y + s2; s2 = b2·x − a2·y.
struct BiquadStateTdf2 {
    double s1 = 0.0;
    double s2 = 0.0;

    double Process(const BiquadCoefficients& c, double x) {
        const double y = c.b0 * x + s1;
        s1 = c.b1 * x - c.a1 * y + s2;
        s2 = c.b2 * x - c.a2 * y;
        return y;
    }
    void Reset() { s1 = s2 = 0.0; }
};

// Direct form I on floats, one channel, for effects whose history is kept as x1, x2, y1, y2.
struct BiquadStateDf1 {
    float x1 = 0.0f;
    float x2 = 0.0f;
    float y1 = 0.0f;
    float y2 = 0.0f;

    float Process(const BiquadCoefficients& c, float x) {
        const float y = static_cast<float>(c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2);
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
    void Reset() { x1 = x2 = y1 = y2 = 0.0f; }
};

} // namespace guitarfx
