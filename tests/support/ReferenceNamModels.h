#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/nam/ModelLibrary.h"

namespace guitarfx::testing {

using platform::namcore::DSP;

// The test oracle of the model library layer: plain double-precision networks, one sample at a
// time, with exact activations, built from a ".nam" file's "config" and its
// flat weight list. Each throws std::runtime_error (or nlohmann's type error) for a configuration
// it cannot run and for a weight list of the wrong length.
//
// WaveNet: layer arrays of dilated causal convolutions with a residual and a summed head path;
// a gated layer applies its activation to the top half and the sigmoid to the bottom half.
std::unique_ptr<DSP> MakeReferenceWaveNet(const nlohmann::json& config, const std::vector<double>& weights);
// LSTM: stacked cells with gates in the order input, forget, candidate, output, and a linear head.
std::unique_ptr<DSP> MakeReferenceLstm(const nlohmann::json& config, const std::vector<double>& weights);
// ConvNet: blocks of kernel-2 dilated convolutions (optionally batch-normalised), then a linear head.
std::unique_ptr<DSP> MakeReferenceConvNet(const nlohmann::json& config, const std::vector<double>& weights);
// Linear: one causal filter, first weight the newest sample.
std::unique_ptr<DSP> MakeReferenceLinear(const nlohmann::json& config, const std::vector<double>& weights);
// A ".nam" file loaded by the layer's loader with these networks in place of the float ones.
std::unique_ptr<DSP> LoadReferenceModel(const std::filesystem::path& path);

} // namespace guitarfx::testing
