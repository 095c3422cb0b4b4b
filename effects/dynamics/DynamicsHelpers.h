#pragma once

#include <atomic>
#include <cmath>

#include "effects/dsp/ParameterRow.h"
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

// The output soft-clip amount of the compressors and the limiter: an advanced "Output" row.
inline ParameterDescriptor MakeSoftClipRow() {
    ParameterDescriptor row = MakeParameterRow("softClip", "Soft Clip", 0.0, 0.0, 1.0, "amount");
    row.group = "Output";
    row.advanced = true;
    return row;
}

} // namespace guitarfx::detail
