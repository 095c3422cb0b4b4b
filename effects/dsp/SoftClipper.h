#pragma once

#include <algorithm>
#include <cmath>

namespace guitarfx {

// The soft clipper shared by the dynamics and drive effects. Above the knee T the magnitude bends
// smoothly towards 1.0 and never passes it; below it the sample is untouched.
struct SoftClipper {
    float knee = 0.995f; // T
    float width = 0.005f; // max(1 - T, 0.0001)

    // Knee for a clip amount 0..1: from 0.995 (gentlest) down to 0.92.
    static SoftClipper ForAmount(double amount) {
        const double clamped = std::clamp(std::isnan(amount) ? 0.0 : amount, 0.0, 1.0);
        return ForKnee(static_cast<float>(0.995 - 0.075 * clamped));
    }

    static SoftClipper ForKnee(float kneePoint) {
        SoftClipper clipper;
        clipper.knee = std::clamp(kneePoint, 0.0f, 0.9999f);
        clipper.width = std::max(1.0f - clipper.knee, 0.0001f);
        return clipper;
    }

    float Apply(float y) const {
        const float magnitude = std::fabs(y);
        if (!(magnitude > knee)) {
            return y;
        }
        const float bent = std::min(knee + width * std::tanh((magnitude - knee) / width), 1.0f);
        return std::copysign(bent, y);
    }
};

} // namespace guitarfx
