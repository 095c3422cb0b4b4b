/*
 * Holds one neural model in one of two engines and sends audio through the engine that has it.
 * Load gets the parsed file from a shared cache, offers it to the own loader first when asked to,
 * then to the library, and finishes with Reset, which sizes the buffers that Process relies on.
 * The library engine works in double, so its samples pass through two scratch vectors, while the
 * own engine reads and writes the caller's floats directly.
 */
#include "nam/NamModelSlot.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "engine/SharedResourceCache.h"
#include "nam/NamModelLoader.h"
#include "platform/nam/ModelLibrary.h"

namespace guitarfx {

namespace {

// The file parsed once while any slot holds it; null when it cannot be opened. Throws for content
// that is not JSON.
std::shared_ptr<const nlohmann::json> ParsedModelFile(const std::filesystem::path& path) {
    const auto parse = [&path]() -> std::shared_ptr<const nlohmann::json> {
        std::optional<nlohmann::json> document = platform::namcore::ReadModelDocument(path);
        return document ? std::make_shared<const nlohmann::json>(std::move(*document)) : nullptr;
    };
    return SharedResourceCache::Instance().Get<nlohmann::json>(FileResourceKey("nam-file", FileIdentity(path)), parse);
}

} // namespace

bool NamModelSlot::Load(const std::filesystem::path& path, bool preferOptimized, double sampleRate,
                        int maxBlockSize) {
    // Dropping the old model first means that a file that cannot be opened leaves the slot empty,
    // not on the previous model.
    Release();
    std::shared_ptr<const nlohmann::json> parsed = ParsedModelFile(path);
    if (parsed == nullptr) {
        return false;
    }
    if (preferOptimized) {
        ownModel = nam::LoadOptimizedNamModelFromDocument(*parsed, path);
    }
    // Also true when preferOptimized is false, as Release has just emptied ownModel.
    if (!ownModel) {
        platform::namcore::RegisterStandardFactories();
        libraryModel = platform::namcore::LoadModelFromDocument(*parsed);
        if (!libraryModel) {
            return false;
        }
    }
    // Kept only once a model exists; holding the pointer lets other slots share this parse for as
    // long as this one stays loaded.
    document = std::move(parsed);
    Reset(sampleRate, maxBlockSize);
    return true;
}

void NamModelSlot::Release() {
    ownModel.reset();
    libraryModel.reset();
    document.reset();
}

double NamModelSlot::ExpectedSampleRate() const {
    if (ownModel) {
        return ownModel->expectedSampleRate;
    }
    return libraryModel ? libraryModel->GetExpectedSampleRate() : 0.0;
}

NamModelLevels NamModelSlot::Levels() const {
    NamModelLevels levels;
    if (ownModel) {
        levels.input = ownModel->inputLevel;
        levels.output = ownModel->outputLevel;
        levels.loudness = ownModel->loudness;
    } else if (libraryModel) {
        // The library's levels are the capture interface's full-scale points in dBu.
        if (libraryModel->HasInputLevel()) {
            levels.inputDbu = libraryModel->GetInputLevel();
        }
        if (libraryModel->HasOutputLevel()) {
            levels.outputDbu = libraryModel->GetOutputLevel();
        }
        if (libraryModel->HasLoudness()) {
            levels.loudness = libraryModel->GetLoudness();
        }
    }
    return levels;
}

void NamModelSlot::Reset(double sampleRate, int maxBlockSize) {
    // At least one frame: a negative size would turn into a huge count in the casts below.
    const int frames = std::max(maxBlockSize, 1);
    if (ownModel) {
        ownModel->Reset(sampleRate, frames);
        // Must follow the Reset above directly, as this is the state that ResetState brings back.
        ownModel->KeepSettledState();
    }
    if (libraryModel) {
        libraryModel->Reset(sampleRate, frames);
        libraryInput.assign(static_cast<std::size_t>(frames), 0.0);
        libraryOutput.assign(static_cast<std::size_t>(frames), 0.0);
    }
}

void NamModelSlot::ResetState() {
    if (ownModel) {
        ownModel->ResetState();
    }
    if (libraryModel) {
        libraryModel->ResetState();
    }
    ClearBuffers();
}

void NamModelSlot::Process(const float* input, float* output, int numFrames) {
    if (ownModel) {
        ownModel->Process(input, output, numFrames);
        return;
    }
    if (!libraryModel) {
        return;
    }
    // Cut to the scratch size set by Reset, so neither copy runs past the vectors: 512 frames
    // against buffers of 256 give 256.
    const int frames = std::min(numFrames, static_cast<int>(libraryInput.size()));
    std::copy(input, input + frames, libraryInput.begin());
    libraryModel->Process(libraryInput.data(), libraryOutput.data(), frames);
    for (int i = 0; i < frames; ++i) {
        output[i] = static_cast<float>(libraryOutput[static_cast<std::size_t>(i)]);
    }
}

void NamModelSlot::ClearBuffers() {
    // Overwrites the values but keeps the sizes, so Process can go on without another Reset.
    std::fill(libraryInput.begin(), libraryInput.end(), 0.0);
    std::fill(libraryOutput.begin(), libraryOutput.end(), 0.0);
}

} // namespace guitarfx
