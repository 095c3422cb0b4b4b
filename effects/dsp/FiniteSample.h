#pragma once

#include <cmath>

namespace guitarfx {

// A sample that is not finite becomes 0. Effects with a feedback loop or a running state read their
// input through it, so one bad sample cannot keep the state NaN for good.
inline float FiniteOrZero(float sample) { return std::isfinite(sample) ? sample : 0.0f; }

} // namespace guitarfx
