#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/EffectProcessor.h"
#include "tests/effects/EffectRunner.h"
#include "tests/nam/NamTestFiles.h"

namespace guitarfx::testing {

// The linear tiny WaveNet (y = 2.5 x + 0.25) with the given metadata and expected rate.
inline nlohmann::json TinyWaveNetWith(const nlohmann::json& metadata, double expectedRate = -1.0) {
    nlohmann::json document = TinyWaveNet();
    if (!metadata.is_null()) {
        document["metadata"] = metadata;
    }
    if (expectedRate > 0.0) {
        document["config"]["sample_rate"] = expectedRate;
    }
    return document;
}

// A WaveNet with y = gain * x exactly, to tell models apart in a mix.
inline nlohmann::json ScalingWaveNet(double gain) {
    nlohmann::json document = TinyWaveNet();
    // rechannel 1 | conv gain, bias 0 | mixin 0 | residual 0, bias 0 | head 1 | head scale 1
    document["weights"] = {1.0, gain, 0.0, 0.0, 0.0, 0.0, 1.0, 1.0};
    return document;
}

// One block through an effect, both channels present.
inline StereoSignal ProcessOnce(EffectProcessor& effect, const std::vector<float>& left,
                                const std::vector<float>& right) {
    return RunEffect(effect, left, right, static_cast<int>(left.size()));
}

inline std::vector<float> Constant(std::size_t length, float value) { return std::vector<float>(length, value); }

} // namespace guitarfx::testing
