#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "nam/OptimizedDSP.h"

namespace guitarfx::nam {

enum class NamArchitecture { Unknown = 0, WaveNet = 1, LSTM = 2, ConvNet = 3, Linear = 4 };

// Exact, case-sensitive: "WaveNet"/"CatWaveNet", "LSTM"/"CatLSTM", "ConvNet", "Linear".
NamArchitecture ParseNamArchitecture(const std::string& text);

// Builds the system's own model from a ".nam" file. Nothing when the file is not a regular file
// that can be read (or is larger than kMaxModelFileBytes), its
// architecture is not WaveNet or LSTM, or its shape is one these models cannot run (the caller may
// try another loader). Throws for malformed content (not JSON, values of the wrong type, missing
// required keys, a weight list of the wrong length). The model is not reset yet.
std::unique_ptr<OptimizedDSP> LoadOptimizedNamModel(const std::filesystem::path& path);
// The same from the file's parsed content; the path only names the file in messages.
std::unique_ptr<OptimizedDSP> LoadOptimizedNamModelFromDocument(const nlohmann::json& document,
                                                                const std::filesystem::path& path);

} // namespace guitarfx::nam
