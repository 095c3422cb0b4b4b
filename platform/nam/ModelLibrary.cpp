#include "platform/nam/ModelLibrary.h"

#include <fstream>
#include <map>
#include <mutex>

#include "platform/nam/ReferenceModels.h"

namespace guitarfx::platform::namcore {

namespace {

struct FactoryTable {
    std::mutex mutex;
    std::map<std::string, ModelFactory> factories;
};

FactoryTable& Factories() {
    static FactoryTable table;
    return table;
}

ModelFactory FindFactory(const std::string& architecture) {
    FactoryTable& table = Factories();
    const std::lock_guard lock(table.mutex);
    const auto found = table.factories.find(architecture);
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

void DSP::Reset(double sampleRate, int /*maxBlockSize*/) {
    hostSampleRate = sampleRate;
    ClearState();
    for (long long i = SettleSamples(); i > 0; --i) {
        Step(0.0);
    }
}

void DSP::Process(const double* input, double* output, int numFrames) {
    for (int t = 0; t < numFrames; ++t) {
        output[t] = Step(input[t]);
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
    std::call_once(once, [] {
        RegisterFactory("WaveNet", MakeReferenceWaveNet);
        RegisterFactory("LSTM", MakeReferenceLstm);
        RegisterFactory("ConvNet", MakeReferenceConvNet);
    });
}

std::unique_ptr<DSP> LoadModel(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        return nullptr;
    }
    const nlohmann::json document = nlohmann::json::parse(stream);
    if (!document.is_object()) {
        throw std::runtime_error("model file is not a JSON object");
    }
    const auto architecture = document.value("architecture", std::string());
    const ModelFactory factory = FindFactory(architecture);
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
    auto model = factory(config != document.end() ? *config : nlohmann::json::object(), weights);
    if (!model) {
        return nullptr;
    }
    model->expectedSampleRate = NumberMember(document, "sample_rate").value_or(-1.0);
    if (const auto metadata = document.find("metadata"); metadata != document.end()) {
        model->inputLevel = NumberMember(*metadata, "input_level_dbu");
        model->outputLevel = NumberMember(*metadata, "output_level_dbu");
        model->loudness = NumberMember(*metadata, "loudness");
    }
    return model;
}

} // namespace guitarfx::platform::namcore
