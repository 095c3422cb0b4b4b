#pragma once

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace guitarfx::testing {

// A ".nam" WaveNet with every size 1 that computes y = gain * x exactly: rechannel 1, conv 1 without
// bias, no mix-in, head 1 and the gain as head scale. Gain 0 gives a silent model. Other tiny test
// models start from this layout and change its weights.
inline nlohmann::json GainWaveNet(double gain) {
    return {
        {"version", "0.5.4"},
        {"architecture", "WaveNet"},
        {"config",
         {{"layers",
           {{{"input_size", 1},
             {"condition_size", 1},
             {"head_size", 1},
             {"channels", 1},
             {"kernel_size", 1},
             {"dilations", {1}},
             {"activation", "Linear"}}}},
          {"head_scale", gain}}},
        {"weights", {1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, gain}},
    };
}

inline std::filesystem::path WriteGainModel(const std::filesystem::path& path, double gain) {
    std::ofstream(path, std::ios::binary) << GainWaveNet(gain).dump();
    return path;
}

} // namespace guitarfx::testing
