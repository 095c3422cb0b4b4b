#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/nam/ModelLibrary.h"

namespace guitarfx::platform::namcore {

// The networks of the model library layer in single precision, built from a ".nam" file's
// "config" and its flat weight list. Each throws std::runtime_error (or nlohmann's type error) for
// a configuration it cannot run and for a weight list of the wrong length.
//
// WaveNet: layer arrays of dilated causal convolutions with a residual and a summed head path. A
// gated array applies its named activation to the top half and the sigmoid to the bottom half.
std::unique_ptr<DSP> MakeFloatWaveNet(const nlohmann::json& config, const std::vector<double>& weights);
// LSTM: stacked cells with gates in the order input, forget, candidate, output, and a linear head.
std::unique_ptr<DSP> MakeFloatLstm(const nlohmann::json& config, const std::vector<double>& weights);
// ConvNet: blocks of kernel-2 dilated convolutions (optionally grouped and batch-normalised), then
// a linear head.
std::unique_ptr<DSP> MakeFloatConvNet(const nlohmann::json& config, const std::vector<double>& weights);
// Linear: one causal filter over "receptive_field" samples (first weight the newest), optional bias.
std::unique_ptr<DSP> MakeFloatLinear(const nlohmann::json& config, const std::vector<double>& weights);

} // namespace guitarfx::platform::namcore
