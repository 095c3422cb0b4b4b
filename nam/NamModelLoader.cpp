/*
 * Turns the JSON of a model file into a WaveNet or LSTM processor. Values are read and
 * type-checked first, the shape is then held against fixed limits, and the model is constructed
 * last, because its buffer sizes follow from numbers in the file. Failure takes two forms that
 * must stay apart: malformed content throws, while a well-formed model that cannot run here gives
 * a null pointer so that the caller can turn to another loader. Name, author and levels are copied
 * onto the model once it has been built.
 */
#include "nam/NamModelLoader.h"

#include <iostream>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/JsonRead.h"
#include "nam/OptimizedLSTMDSP.h"
#include "nam/OptimizedWaveNetDSP.h"
#include "platform/nam/ModelLibrary.h"

namespace guitarfx::nam {

namespace {

using nlohmann::json;

// Limits on what a file may ask for before its buffers are allocated. Each layer buffer holds
// 65,536 frames of history beyond its receptive field, so channels times layers is what costs.
constexpr long long kMaxChannels = 512;
// Inclusive. A layer with kernel 1024 and dilation 1 adds 1023 samples to the receptive field, so
// 64 of them (65,473) still fit under kMaxReceptiveField and a 65th does not.
constexpr long long kMaxKernelSize = 1024;
// For kernels of 2 or more the receptive field limit is reached long before this one. It matters
// for kernel size 1, where a layer adds (1 - 1) * d = 0 samples and any dilation would otherwise
// pass.
constexpr long long kMaxDilation = 1 << 20;
// Prewarm feeds the whole receptive field through the model at every reset: a few bytes of
// dilations must not buy seconds of work. Real models reach a few thousand samples.
constexpr long long kMaxReceptiveField = 1 << 16;
// At 65,536 frames per layer this leaves room for at most 2048 channels times layers, for example
// four layers of 512 channels with a receptive field of 1.
constexpr long long kMaxLayerBufferFloats = 1LL << 27; // 512 MB
constexpr int kMaxLstmLayers = 64;
constexpr int kMaxLstmHidden = 2048;

// Raises the JSON library's own exception type with its id for a wrong type, so one catch for json
// exceptions covers these checks and the errors the library throws itself.
[[noreturn]] void ThrowTypeError(const std::string& what, const json& value) {
    throw json::type_error::create(302, what + " must be a number, but is " + std::string(value.type_name()), &value);
}

// Integers and floats pass; strings, booleans and null throw. Testing before get lets the message
// name the field.
double ReadNumber(const json& value, const std::string& what) {
    if (!value.is_number()) {
        ThrowTypeError(what, value);
    }
    return value.get<double>();
}

// A missing key is reported as a null value: "channels" must be a number, but is null. An LSTM
// document without a config ends here too.
std::int32_t RequireInt(const json& object, const std::string& key) {
    if (!object.is_object() || !object.contains(key)) {
        ThrowTypeError("\"" + key + "\"", json());
    }
    return detail::ReadInt32(object, key, 0);
}

// A missing key throws from at(). An empty list is returned as it is and turned down later by
// WaveNetShapeProblem.
std::vector<int> ReadIntList(const json& object, const std::string& key) {
    const json& list = object.at(key);
    if (!list.is_array()) {
        throw json::type_error::create(302, "\"" + key + "\" must be an array, but is " + std::string(list.type_name()),
                                       &list);
    }
    std::vector<int> values;
    values.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        // ReadInt32 looks a key up in an object, so each element is wrapped in a one-key object to
        // be read by the same rules as the scalar fields.
        values.push_back(detail::ReadInt32(json{{"value", list[i]}}, "value", 0));
    }
    return values;
}

LayerArrayConfig ReadLayerArrayConfig(const json& entry) {
    LayerArrayConfig config;
    config.inputSize = RequireInt(entry, "input_size");
    config.conditionSize = RequireInt(entry, "condition_size");
    config.headSize = RequireInt(entry, "head_size");
    config.channels = RequireInt(entry, "channels");
    config.kernelSize = RequireInt(entry, "kernel_size");
    config.dilations = ReadIntList(entry, "dilations");
    // These three keys may be absent and then take the default given here, but one that is present
    // with the wrong type still throws.
    config.activation = entry.value("activation", std::string("Tanh"));
    config.gated = entry.value("gated", false);
    config.headBias = entry.value("head_bias", false);
    return config;
}

// Why these arrays cannot run as a mono WaveNet, or nothing when they can.
std::optional<std::string> WaveNetShapeProblem(const std::vector<LayerArrayConfig>& configs) {
    if (configs.empty()) {
        return "no layer arrays";
    }
    long long bufferFloats = 0;
    for (std::size_t i = 0; i < configs.size(); ++i) {
        const auto& c = configs[i];
        if (c.channels < 1 || c.channels > kMaxChannels || c.headSize < 1 || c.headSize > kMaxChannels) {
            return "channel or head size out of range";
        }
        if (c.kernelSize < 1 || c.kernelSize > kMaxKernelSize) {
            return "kernel size out of range";
        }
        if (c.dilations.empty()) {
            return "an array without layers";
        }
        if (c.conditionSize != 1) {
            return "condition size other than 1";
        }
        // Arrays are chained. With channels 16 then 8, the first array needs input size 1 and head
        // size 8, and the second needs input size 16. The last array's head size has no successor
        // to match and is only range-checked.
        if (c.inputSize != (i == 0 ? 1 : configs[i - 1].channels)) {
            return "input size does not match the previous array";
        }
        if (i + 1 < configs.size() && c.headSize != configs[i + 1].channels) {
            return "head size does not match the next array";
        }
        // Counted afresh for each array: kernel 3 with dilations 1, 2 and 4 gives 1 + 2 + 4 + 8 =
        // 15 samples. The limit is tested after every layer, so a long list stops early.
        long long receptiveField = 1;
        for (const int d : c.dilations) {
            if (d < 1 || d > kMaxDilation) {
                return "dilation out of range";
            }
            receptiveField += static_cast<long long>(c.kernelSize - 1) * d;
            if (receptiveField > kMaxReceptiveField) {
                return "receptive field too long";
            }
        }
        // Every layer is charged with the whole array's receptive field. Three layers of 16
        // channels with a field of 15 count as 48 * (kMaxBlockSize + 14) floats. The sum runs on
        // over all arrays, so many modest arrays can also exceed the limit.
        bufferFloats += static_cast<long long>(c.dilations.size()) * c.channels *
                        (OptimizedDSP::kMaxBlockSize + receptiveField - 1);
        if (bufferFloats > kMaxLayerBufferFloats) {
            return "model too large";
        }
    }
    return std::nullopt;
}

// Only logs; the caller still has to return null itself.
void Decline(const std::filesystem::path& path, const std::string& why) {
    std::cerr << "[NamModelLoader] WARNING: " << path.filename().string() << " not loaded by the own loader: " << why
              << "\n";
}

std::unique_ptr<OptimizedDSP> BuildWaveNet(const json& config, const std::vector<float>& weights,
                                           double expectedSampleRate, const std::filesystem::path& path) {
    const json& layers = config.at("layers");
    if (!layers.is_array()) {
        throw json::type_error::create(302, "\"layers\" must be an array, but is " + std::string(layers.type_name()),
                                       &layers);
    }
    // Must come before the entries are read: a newer layout may lack keys that
    // ReadLayerArrayConfig requires, and would then throw instead of being declined.
    if (const auto newer = platform::namcore::NewerWaveNetLayout(config)) {
        Decline(path, "newer WaveNet layout (" + *newer + ")");
        return nullptr;
    }
    std::vector<LayerArrayConfig> configs;
    for (const auto& entry : layers) {
        configs.push_back(ReadLayerArrayConfig(entry));
    }
    float headScale = 1.0f;
    if (config.contains("head_scale")) {
        headScale = static_cast<float>(ReadNumber(config.at("head_scale"), "\"head_scale\""));
    }
    // Last gate before construction, which receives the sizes from the file unchanged.
    if (const auto problem = WaveNetShapeProblem(configs)) {
        Decline(path, *problem);
        return nullptr;
    }
    return std::make_unique<OptimizedWaveNetDSP>(configs, headScale, weights, expectedSampleRate);
}

std::unique_ptr<OptimizedDSP> BuildLstm(const json& config, const std::vector<float>& weights,
                                        double expectedSampleRate, const std::filesystem::path& path) {
    const int numLayers = RequireInt(config, "num_layers");
    const int inputSize = RequireInt(config, "input_size");
    const int hiddenSize = RequireInt(config, "hidden_size");
    // Hidden size 0 is accepted only together with zero layers: 0 layers with hidden size 0 pass,
    // 1 layer with hidden size 0 is declined.
    if (inputSize != 1 || numLayers < 0 || numLayers > kMaxLstmLayers || hiddenSize < 0 ||
        hiddenSize > kMaxLstmHidden || (numLayers > 0 && hiddenSize < 1)) {
        Decline(path, "LSTM shape out of range");
        return nullptr;
    }
    return std::make_unique<OptimizedLSTMDSP>(numLayers, inputSize, hiddenSize, weights, expectedSampleRate);
}

} // namespace

// ConvNet and Linear are recognised by name, yet the loader below returns null for them just as
// for Unknown.
NamArchitecture ParseNamArchitecture(const std::string& text) {
    if (text == "WaveNet" || text == "CatWaveNet") {
        return NamArchitecture::WaveNet;
    }
    if (text == "LSTM" || text == "CatLSTM") {
        return NamArchitecture::LSTM;
    }
    if (text == "ConvNet") {
        return NamArchitecture::ConvNet;
    }
    if (text == "Linear") {
        return NamArchitecture::Linear;
    }
    return NamArchitecture::Unknown;
}

std::unique_ptr<OptimizedDSP> LoadOptimizedNamModel(const std::filesystem::path& path) {
    const std::optional<json> document = platform::namcore::ReadModelDocument(path);
    return document ? LoadOptimizedNamModelFromDocument(*document, path) : nullptr;
}

std::unique_ptr<OptimizedDSP> LoadOptimizedNamModelFromDocument(const nlohmann::json& document,
                                                                const std::filesystem::path& path) {
    if (!document.is_object()) {
        throw json::type_error::create(302, "a model file must hold a JSON object, but holds " +
                                                std::string(document.type_name()), &document);
    }
    const std::string version = document.value("version", std::string());
    const NamArchitecture architecture = ParseNamArchitecture(document.value("architecture", std::string()));
    // Without a "config" key this is null, which makes both builders throw; the other
    // architectures never look at it.
    const json config = document.contains("config") ? document.at("config") : json();

    // Weights are converted before the architecture is considered, so a weight that is not a
    // number throws even in a document that would otherwise give null.
    std::vector<float> weights;
    if (document.contains("weights")) {
        const json& list = document.at("weights");
        if (!list.is_array()) {
            throw json::type_error::create(302, "\"weights\" must be an array, but is " + std::string(list.type_name()),
                                           &list);
        }
        weights.reserve(list.size());
        for (const auto& value : list) {
            weights.push_back(static_cast<float>(ReadNumber(value, "a weight")));
        }
    }

    // -1 stands for an unknown rate. The metadata entry wins over the config's "sample_rate",
    // which is consulted only when the first is absent.
    double expectedSampleRate = -1.0;
    const auto metadata = document.find("metadata");
    // Metadata that is not an object is ignored rather than treated as an error.
    const bool hasMetadataObject = metadata != document.end() && metadata->is_object();
    if (hasMetadataObject && metadata->contains("expected_sample_rate")) {
        expectedSampleRate = ReadNumber(metadata->at("expected_sample_rate"), "\"expected_sample_rate\"");
    } else if (config.is_object() && config.contains("sample_rate")) {
        expectedSampleRate = ReadNumber(config.at("sample_rate"), "\"sample_rate\"");
    }

    std::unique_ptr<OptimizedDSP> model;
    switch (architecture) {
    case NamArchitecture::WaveNet: model = BuildWaveNet(config, weights, expectedSampleRate, path); break;
    case NamArchitecture::LSTM: model = BuildLstm(config, weights, expectedSampleRate, path); break;
    case NamArchitecture::ConvNet:
    case NamArchitecture::Linear:
    case NamArchitecture::Unknown: return nullptr;
    }
    // The builder has already logged its reason for declining.
    if (!model) {
        return nullptr;
    }
    model->expectedSampleRate = expectedSampleRate;

    if (hasMetadataObject) {
        if (metadata->contains("name")) {
            model->name = metadata->at("name").get<std::string>();
        }
        if (metadata->contains("author")) {
            model->author = metadata->at("author").get<std::string>();
        }
        // An absent key leaves the level unset, which keeps "unknown" distinct from a level of 0
        // dB.
        const auto readLevel = [&](const char* key, std::optional<double>& target) {
            if (metadata->contains(key)) {
                target = ReadNumber(metadata->at(key), std::string("\"") + key + "\"");
            }
        };
        readLevel("input_level", model->inputLevel);
        readLevel("output_level", model->outputLevel);
        readLevel("loudness", model->loudness);
    }
    return model;
}

} // namespace guitarfx::nam
