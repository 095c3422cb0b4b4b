#pragma once

#include <atomic>

#include "engine/EffectDefinition.h"
#include "engine/Numeric.h"

namespace guitarfx::detail {

// The settings the convolution effects keep beside their tables, each limited by its own row:
// levels stored as linear gains but shown in dB, and choices kept as whole indices.
inline double GainFromRow(double db, const ParameterDescriptor& row) {
    return DbToGain(ClampToRange(db, row.min, row.max));
}

// A choice index, truncated toward zero within the row's range.
inline int ChoiceFromRow(double value, const ParameterDescriptor& row) {
    return static_cast<int>(ClampToRange(value, row.min, row.max));
}

// The quality a convolution effect reports: the one waiting to be applied, else the one in force.
inline double QualityShown(const std::atomic<int>& requested, int current) {
    const int waiting = requested;
    return waiting >= 0 ? waiting : current;
}

} // namespace guitarfx::detail
