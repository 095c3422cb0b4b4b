#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nam/NamLevelSettings.h"
#include "nam/OptimizedDSP.h"
#include "platform/nam/ModelLibrary.h"

namespace guitarfx {

// One loaded ".nam" model of a neural node: the system's own optimized model or, for files the own
// loader declines, the model library layer's. Holds the block buffers the model needs, so that
// Process allocates nothing.
class NamModelSlot {
public:
    // Own loader first when preferOptimized, the library layer when it declines (or when not
    // preferred). False when neither gives a model. Throws what the loaders throw: a malformed file
    // does not fall through to the other loader. A loaded model is reset and its buffers sized.
    bool Load(const std::filesystem::path& path, bool preferOptimized, double sampleRate, int maxBlockSize);
    void Release();

    bool HasModel() const { return ownModel != nullptr || libraryModel != nullptr; }
    bool UsingOptimized() const { return ownModel != nullptr; }
    // 0 or below when the model does not know it; 0 without a model.
    double ExpectedSampleRate() const;
    NamModelLevels Levels() const;

    // Resets the model's state and sizes the buffers for blocks of up to maxBlockSize frames.
    void Reset(double sampleRate, int maxBlockSize);
    // Back to the state the last Reset settled on, without allocating; audio thread.
    void ResetState();
    // Up to the block size of the last Reset; audio thread.
    void Process(const float* input, float* output, int numFrames);
    void ClearBuffers();

private:
    // The parsed file, shared with every slot that loaded the same file (SharedResourceCache).
    std::shared_ptr<const nlohmann::json> document;
    std::unique_ptr<nam::OptimizedDSP> ownModel;
    std::unique_ptr<platform::namcore::DSP> libraryModel;
    std::vector<double> libraryInput;
    std::vector<double> libraryOutput;
};

} // namespace guitarfx
