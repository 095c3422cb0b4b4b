/*
 * Turns the JSON of a model configuration into checked sizes, dilations, activation kinds and
 * layer shapes, and hands out the flat weight list in order. Builders can then size buffers and
 * weight counts from values known to be in range. A reader keeps one position that only moves
 * forward, so the order of reads decides which weight goes where. Failures leave as
 * std::runtime_error, or as nlohmann's own exceptions for a missing key or wrong type.
 */
#include "platform/nam/ModelConfig.h"

namespace guitarfx::platform::namcore::detail {

ActivationKind ActivationNamed(const std::string& name) {
    struct Row {
        const char* name;
        ActivationKind kind;
    };
    // Matching is exact and case-sensitive, so each accepted spelling needs its own row: "SiLU"
    // gives Swish, while "silu" throws.
    static constexpr Row kRows[] = {
        {"Tanh", ActivationKind::Tanh},           {"tanh", ActivationKind::Tanh},
        {"Sigmoid", ActivationKind::Sigmoid},     {"sigmoid", ActivationKind::Sigmoid},
        {"ReLU", ActivationKind::ReLU},           {"relu", ActivationKind::ReLU},
        {"LeakyReLU", ActivationKind::LeakyReLU}, {"leaky_relu", ActivationKind::LeakyReLU},
        {"HardTanh", ActivationKind::HardTanh},   {"hardtanh", ActivationKind::HardTanh},
        {"Linear", ActivationKind::Linear},       {"linear", ActivationKind::Linear},
        {"none", ActivationKind::Linear},         {"Swish", ActivationKind::Swish},
        {"swish", ActivationKind::Swish},         {"SiLU", ActivationKind::Swish},
        {"HardSwish", ActivationKind::HardSwish}, {"hardswish", ActivationKind::HardSwish},
    };
    for (const Row& row : kRows) {
        if (name == row.name) {
            return row.kind;
        }
    }
    throw std::runtime_error("unknown activation \"" + name + "\"");
}

void AddSettleSamples(long long& settleSamples, long long span) {
    // The sum is tested after the add: a total of 65536 passes, while 65537 throws and leaves
    // settleSamples past the limit.
    settleSamples += span;
    if (settleSamples > kLongestSettle) {
        throw std::runtime_error("receptive field too long");
    }
}

long long RecurrentSettleSamples(double expectedSampleRate) {
    // The comparison is also false for NaN, which therefore takes the 48000 path and gives 24000
    // samples.
    const double rate = expectedSampleRate > 0.0 ? std::min(expectedSampleRate, 192000.0) : 48000.0;
    return std::max(1LL, static_cast<long long>(rate * 0.5));
}

int PositiveInt(const nlohmann::json& object, const char* key) {
    const int value = object.at(key).get<int>();
    if (value < 1 || value > kLargestSize) {
        throw std::runtime_error(std::string("\"") + key + "\" must be between 1 and 65536");
    }
    return value;
}

std::vector<int> Dilations(const nlohmann::json& object) {
    auto dilations = object.at("dilations").get<std::vector<int>>();
    if (dilations.empty() ||
        std::any_of(dilations.begin(), dilations.end(), [](int d) { return d < 1 || d > kLargestSize; })) {
        throw std::runtime_error("dilations must be a non-empty list of values from 1 to 65536");
    }
    return dilations;
}

std::vector<WaveNetArrayShape> ReadWaveNetArrays(const nlohmann::json& config) {
    std::vector<WaveNetArrayShape> shapes;
    for (const auto& entry : config.at("layers")) {
        WaveNetArrayShape shape;
        shape.inputSize = PositiveInt(entry, "input_size");
        const int conditionSize = PositiveInt(entry, "condition_size");
        shape.headSize = PositiveInt(entry, "head_size");
        shape.channels = PositiveInt(entry, "channels");
        shape.kernelSize = PositiveInt(entry, "kernel_size");
        shape.dilations = Dilations(entry);
        shape.gated = entry.value("gated", false);
        shape.headBias = entry.value("head_bias", false);
        shape.activation = ActivationNamed(entry.value("activation", std::string("Tanh")));
        // Until the push below, shapes.back() is the previous array. One with 16 channels and head
        // size 8 must be followed by one with input size 16 and 8 channels.
        const int previousChannels = shapes.empty() ? 1 : shapes.back().channels;
        if (conditionSize != 1 || shape.inputSize != previousChannels ||
            (!shapes.empty() && shapes.back().headSize != shape.channels)) {
            throw std::runtime_error("layer array sizes do not chain");
        }
        shapes.push_back(std::move(shape));
    }
    if (shapes.empty()) {
        throw std::runtime_error("a WaveNet needs at least one layer array");
    }
    return shapes;
}

double WeightReader::Next() {
    if (position >= weights.size()) {
        throw std::runtime_error("weight list ends early");
    }
    return weights[position++];
}

std::vector<double> WeightReader::Take(std::size_t count) {
    // position never passes the list's size, so this subtraction cannot wrap, whereas position +
    // count could for a huge count. With 10 weights and position 7, a count of 3 passes and 4
    // throws.
    if (count > weights.size() - position) {
        throw std::runtime_error("weight list ends early");
    }
    std::vector<double> values(weights.begin() + static_cast<std::ptrdiff_t>(position),
                               weights.begin() + static_cast<std::ptrdiff_t>(position + count));
    position += count;
    return values;
}

void WeightReader::ExpectEnd() const {
    // Meant for after the last read, when leftover values show that the configuration describes a
    // smaller network than the list.
    if (position != weights.size()) {
        throw std::runtime_error("weight list is longer than the network");
    }
}

} // namespace guitarfx::platform::namcore::detail
