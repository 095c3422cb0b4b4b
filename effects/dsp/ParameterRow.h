#pragma once

#include <string>

#include "engine/EffectDefinition.h"

namespace guitarfx {

// A continuous parameter row: no group, not advanced, step 0, no labels.
inline ParameterDescriptor MakeParameterRow(std::string key, std::string name, double defaultValue,
                                            double min, double max, std::string unit) {
    ParameterDescriptor row;
    row.key = std::move(key);
    row.name = std::move(name);
    row.defaultValue = defaultValue;
    row.min = min;
    row.max = max;
    row.unit = std::move(unit);
    return row;
}

} // namespace guitarfx
