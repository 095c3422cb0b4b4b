// Every registered effect's definition rows against its own setter: a value below the range, above
// it and NaN must read back as the row's clamped value. This is what keeps a stored preset loading
// the value the page shows when a range is edited in one place and not another.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <algorithm>
#include <string>

#include "engine/EffectRegistry.h"
#include "engine/Numeric.h"
#include "nam/RegisterAllEffects.h"

namespace guitarfx {
namespace {

// Keys that are not plain stored settings: a derived read-out, or the neural nodes' level
// settings (switches and calibration points kept in the level block, not read back as values).
bool NotAPlainSetting(const std::string& key) {
    return key == "effectiveRate" || key == "autoLevelInput" || key == "autoLevelOutput" ||
           key == "calibrationInputLevel" || key == "calibrationOutputLevel";
}

// What a row's setter makes of a value: the range's bound, or NaN at the lower bound. Two effects
// take values their own way on purpose: the noise gate takes any threshold and only keeps its
// times above a floor; the parametric EQ sets a NaN band value back to its default.
double Expected(const std::string& name, const ParameterDescriptor& row, double value) {
    if (name == "Noise Gate") {
        if (std::isnan(value)) {
            return row.key == "thresholdDb" ? -80.0 : row.min;
        }
        return row.key == "thresholdDb" ? value : std::max(value, row.min);
    }
    if (name == "Parametric EQ" && std::isnan(value)) {
        return row.defaultValue;
    }
    return ClampToRange(value, row.min, row.max);
}

TEST(RegisteredEffectParameterRanges, EveryRowClampsThroughTheEffectsOwnSetter) {
    RegisterAllEffects();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    int rowsChecked = 0;
    for (const auto& definition : EffectRegistry::Instance().GetCatalog()) {
        for (const auto& row : definition.parameters) {
            if (NotAPlainSetting(row.key)) {
                continue;
            }
            for (const double value : {row.min - 1.0, row.max + 1.0, nan}) {
                const double expected = Expected(definition.name, row, value);
                auto effect = EffectRegistry::Instance().CreateProcessor(definition.type);
                ASSERT_NE(effect, nullptr) << definition.name;
                effect->Prepare(48000.0, 128);
                effect->SetParameter(row.key, value);
                const double readBack = effect->GetParameter(row.key);
                // Settings kept as float read back with float rounding.
                EXPECT_NEAR(readBack, expected, 1e-6 * std::max(1.0, std::abs(expected)))
                    << definition.name << " \"" << row.key << "\" set to " << value << " (range " << row.min
                    << ".." << row.max << ")";
            }
            ++rowsChecked;
        }
    }
    EXPECT_GT(rowsChecked, 100);
}

} // namespace
} // namespace guitarfx
