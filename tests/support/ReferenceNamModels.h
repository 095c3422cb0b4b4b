#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/nam/ModelLibrary.h"

namespace guitarfx::platform::namcore {

// The reference networks of the model library layer, built from a ".nam" file's "config" and its
// flat weight list. Each throws std::runtime_error (or nlohmann's type error) for a configuration
// it cannot run and for a weight list of the wrong length.
//
// WaveNet: layer arrays of dilated causal convolutions with a residual and a summed head path;
// a gated layer computes tanh(top) * sigmoid(bottom).
std::unique_ptr<DSP> MakeReferenceWaveNet(const nlohmann::json& config, const std::vector<double>& weights);
// LSTM: stacked cells with gates in the order input, forget, candidate, output, and a linear head.
std::unique_ptr<DSP> MakeReferenceLstm(const nlohmann::json& config, const std::vector<double>& weights);
// ConvNet: blocks of kernel-2 dilated convolutions (optionally batch-normalised), then a linear head.
std::unique_ptr<DSP> MakeReferenceConvNet(const nlohmann::json& config, const std::vector<double>& weights);

} // namespace guitarfx::platform::namcore
