/*
 * Builds runnable models from model files and drives them block by block. Loading parses the file,
 * finds a factory by architecture in a table shared by the process, passes it the configuration
 * and weights, then fills in the rate and levels. A null result means the file could not be read
 * or no factory gave a model; malformed content throws. At run time the base class cuts the
 * caller's frames into blocks for the derived network and clears its state when the output stops
 * being finite.
 */
#include "platform/nam/ModelLibrary.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/JsonNesting.h"
#include "platform/RegularFile.h"
#include "platform/nam/FloatModels.h"

namespace guitarfx::platform::namcore {

namespace {

struct FactoryTable {
    std::mutex mutex;
    std::map<std::string, ModelFactory> factories;
};

FactoryTable& Factories() {
    // Built on first use, so a factory can be registered even during static initialisation of
    // another source file.
    static FactoryTable table;
    return table;
}

ModelFactory FindFactory(const std::string& architecture) {
    FactoryTable& table = Factories();
    const std::lock_guard lock(table.mutex);
    const auto found = table.factories.find(architecture);
    // A copy leaves the lock, so the factory later runs without the mutex held and may itself
    // register factories without deadlock.
    return found != table.factories.end() ? found->second : ModelFactory{};
}

// A level the file gives as a number; anything else counts as unknown.
std::optional<double> NumberMember(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number()) {
        return std::nullopt;
    }
    return found->get<double>();
}

} // namespace

std::optional<std::string> NewerWaveNetLayout(const nlohmann::json& config) {
    if (!config.is_object()) {
        return std::nullopt;
    }
    if (config.contains("condition_dsp")) {
        return "a condition network";
    }
    const auto layers = config.find("layers");
    if (layers == config.end() || !layers->is_array()) {
        return std::nullopt;
    }
    static constexpr const char* kNewerLayerKeys[] = {
        "gating_mode",   "bottleneck",     "groups_input",          "groups_input_mixin",    "head1x1",
        "conv_pre_film", "conv_post_film", "input_mixin_pre_film",  "input_mixin_post_film", "secondary_activation",
    };
    for (const auto& layer : *layers) {
        if (!layer.is_object()) {
            continue;
        }
        if (const auto activation = layer.find("activation"); activation != layer.end() && activation->is_object()) {
            return "an activation given as an object";
        }
        for (const char* key : kNewerLayerKeys) {
            // Presence alone counts, so even a null value under one of these keys marks the layout
            // as newer.
            if (layer.contains(key)) {
                return std::string("layer key \"") + key + "\"";
            }
        }
    }
    return std::nullopt;
}

void DSP::Reset(double sampleRate, int maxBlockSize) {
    hostSampleRate = sampleRate;
    blockSize = std::clamp(maxBlockSize, 1, kLargestBlock);
    // This and the two settling buffers must come before ResetState, which runs ProcessBlock on
    // them.
    PrepareBlocks(blockSize);
    settleInput.assign(static_cast<std::size_t>(blockSize), 0.0);
    settleOutput.assign(static_cast<std::size_t>(blockSize), 0.0);
    ResetState();
}

void DSP::ResetState() {
    ClearState();
    const auto block = static_cast<long long>(settleInput.size());
    // Before the first Reset, block is 0, and a step of 0 would never end the loop. With 1200
    // samples to settle and blocks of 512, left goes 1200, 688, 176, and the last call gets 176
    // frames.
    for (long long left = block > 0 ? SettleSamples() : 0; left > 0; left -= block) {
        ProcessBlock(settleInput.data(), settleOutput.data(), static_cast<int>(std::min(left, block)));
    }
}

void DSP::Process(const double* input, double* output, int numFrames) {
    if (blockSize == 0) {
        Reset(hostSampleRate, 4096); // a model run without Reset; the nodes always reset first
    }
    for (int done = 0; done < numFrames;) {
        const int frames = std::min(numFrames - done, blockSize);
        ProcessBlock(input + done, output + done, frames);
        bool finite = true;
        for (int i = done; i < done + frames; ++i) {
            if (!std::isfinite(output[i])) {
                finite = false;
            }
        }
        if (!finite) {
            std::fill(output + done, output + done + frames, 0.0);
            // ClearState is used rather than ResetState, so recovery runs no settling blocks
            // inside this call.
            ClearState();
        }
        done += frames;
    }
}

void RegisterFactory(const std::string& architecture, ModelFactory factory) {
    FactoryTable& table = Factories();
    const std::lock_guard lock(table.mutex);
    table.factories[architecture] = std::move(factory);
}

bool HasFactory(const std::string& architecture) { return static_cast<bool>(FindFactory(architecture)); }

void RegisterStandardFactories() {
    static std::once_flag once;
    // The guard also keeps a later call from overwriting a factory registered under one of these
    // names since the first.
    std::call_once(once, [] {
        RegisterFactory("WaveNet", MakeFloatWaveNet);
        RegisterFactory("LSTM", MakeFloatLstm);
        RegisterFactory("ConvNet", MakeFloatConvNet);
        RegisterFactory("Linear", MakeFloatLinear);
    });
}

std::unique_ptr<DSP> LoadModel(const std::filesystem::path& path) { return LoadModel(path, FindFactory); }

std::optional<nlohmann::json> ReadModelDocument(const std::filesystem::path& path) {
    std::string text;
    if (ReadRegularFile(path, kMaxModelFileBytes, text) != RegularFileStatus::Read) {
        return std::nullopt;
    }
    return ParseBoundedJson(text);
}

std::unique_ptr<DSP> LoadModel(const std::filesystem::path& path, const FactoryLookup& lookup) {
    const std::optional<nlohmann::json> document = ReadModelDocument(path);
    return document ? LoadModelFromDocument(*document, lookup) : nullptr;
}

std::unique_ptr<DSP> LoadModelFromDocument(const nlohmann::json& document) {
    return LoadModelFromDocument(document, FindFactory);
}

std::unique_ptr<DSP> LoadModelFromDocument(const nlohmann::json& document, const FactoryLookup& lookup) {
    if (!document.is_object()) {
        throw std::runtime_error("model file is not a JSON object");
    }
    const auto architecture = document.value("architecture", std::string());
    // Looked up before the weights are converted, so an unknown architecture costs no copy of the
    // list.
    const ModelFactory factory = lookup(architecture);
    if (!factory) {
        return nullptr;
    }
    std::vector<double> weights;
    if (const auto found = document.find("weights"); found != document.end()) {
        weights.reserve(found->size());
        for (const auto& value : *found) {
            weights.push_back(value.get<double>());
        }
    }
    const auto config = document.find("config");
    // The conditional makes a temporary, either a copy of the member or an empty object, and
    // binding it to a const reference keeps it alive until the function returns.
    const nlohmann::json& configValue = config != document.end() ? *config : nlohmann::json::object();
    if (architecture == "WaveNet") {
        // Checked before the factory runs, so the caller can tell a newer layout from malformed
        // content by the exception's type.
        if (const auto newer = NewerWaveNetLayout(configValue)) {
            throw UnsupportedModelError("newer WaveNet layout (" + *newer + ")");
        }
    }
    auto model = factory(configValue, weights);
    if (!model) {
        return nullptr;
    }
    // The factory is not passed the file's rate, so a settling length that depends on it has to be
    // worked out after this line, not while the model is being built.
    model->expectedSampleRate = NumberMember(document, "sample_rate").value_or(-1.0);
    if (const auto metadata = document.find("metadata"); metadata != document.end()) {
        model->inputLevel = NumberMember(*metadata, "input_level_dbu");
        model->outputLevel = NumberMember(*metadata, "output_level_dbu");
        model->loudness = NumberMember(*metadata, "loudness");
    }
    return model;
}

} // namespace guitarfx::platform::namcore
