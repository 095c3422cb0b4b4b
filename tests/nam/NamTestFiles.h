#pragma once

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/GainModelFile.h"

namespace guitarfx::testing {

// A model of the repository's test models (tests/models); an empty name gives the folder. A
// missing file throws, so the test fails with one line naming it instead of running on without it.
inline std::filesystem::path TestModel(const std::string& fileName) {
    const auto path = std::filesystem::path(GUITARFX_TEST_MODELS_DIR) / fileName;
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        throw std::runtime_error("missing test model: " + path.lexically_normal().string());
    }
    return path;
}

inline std::filesystem::path WriteText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

inline std::filesystem::path WriteJson(const std::filesystem::path& path, const nlohmann::json& document) {
    return WriteText(path, document.dump());
}

// One layer array with every size 1: y = headScale * (head * (conv * (rechannel * x) + bias + mixin * x)).
// With the weights below, y = 2.5 x + 0.25 exactly.
inline nlohmann::json TinyWaveNet() {
    nlohmann::json document = GainWaveNet(1.0);
    document["config"]["head_scale"] = 0.02;
    // rechannel 2 | conv 1, bias 0.25 | mixin 0.5 | residual 0, bias 0 | head 1 | head scale 1
    document["weights"] = {2.0, 1.0, 0.25, 0.5, 0.0, 0.0, 1.0, 1.0};
    return document;
}

// An impulse-friendly WaveNet: one channel, kernel 2, dilation 3, nothing else, so
// y[t] = x[t] + 0.5 x[t - 3]. The taps differ so that a reversed kernel shows.
inline nlohmann::json TwoTapWaveNet() {
    nlohmann::json document = TinyWaveNet();
    auto& layer = document["config"]["layers"][0];
    layer["kernel_size"] = 2;
    layer["dilations"] = {3};
    // rechannel 1 | taps 0.5 (3 back), 1 (now), bias 0 | mixin 0 | residual 0, 0 | head 1 | scale 1
    document["weights"] = {1.0, 0.5, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 1.0};
    return document;
}

// An LSTM with one layer of hidden size 2 and hand-picked weights.
inline nlohmann::json SmallLstm(int numLayers = 1) {
    std::vector<double> weights;
    const int h = 2;
    for (int l = 0; l < numLayers; ++l) {
        const int x = l == 0 ? 1 : h;
        for (int r = 0; r < 4 * h; ++r) {
            for (int c = 0; c < x + h; ++c) {
                weights.push_back(0.3 * std::sin(1.7 * r + 0.9 * c + l) + 0.1);
            }
        }
        for (int r = 0; r < 4 * h; ++r) {
            weights.push_back(0.05 * (r - 3));
        }
        weights.push_back(0.2);  // initial hidden
        weights.push_back(-0.1);
        weights.push_back(0.4);  // initial cell
        weights.push_back(-0.3);
    }
    weights.push_back(0.8); // head
    weights.push_back(-0.6);
    weights.push_back(0.05); // head bias
    return {
        {"version", "0.5.4"},
        {"architecture", "LSTM"},
        {"config", {{"num_layers", numLayers}, {"input_size", 1}, {"hidden_size", h}}},
        {"weights", weights},
    };
}

} // namespace guitarfx::testing
