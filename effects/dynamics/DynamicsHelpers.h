#pragma once

#include <atomic>
#include <cmath>

#include "engine/Numeric.h"

namespace guitarfx::detail {

// One-pole smoothing factor for a time constant in ms: the share of the remaining distance a
// state covers per sample. Computed in double, kept as float by the dynamics effects.
inline float TimeConstantCoefficient(double timeMs, double rate) {
    return static_cast<float>(1.0 - std::exp(-1.0 / (timeMs * 0.001 * rate)));
}

// Level of a linear magnitude in dB, with -200 dB for anything at or below 1e-10 (silence).
inline float LevelDb(float magnitude) {
    return magnitude > 1e-10f ? 20.0f * std::log10(magnitude) : -200.0f;
}

// Stores a setting limited to its range (below it, or not a number: the lower bound) as a float.
inline void StoreClamped(std::atomic<float>& member, double value, double lowest, double highest) {
    member.store(static_cast<float>(ClampToRange(value, lowest, highest)), std::memory_order_relaxed);
}

} // namespace guitarfx::detail
