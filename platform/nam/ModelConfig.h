#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// How the model library layer reads a ".nam" file's "config" and flat weight list: shared by its
// networks, so every network checks sizes and walks weights the same way.
namespace guitarfx::platform::namcore::detail {

enum class ActivationKind { Tanh, Sigmoid, ReLU, LeakyReLU, HardTanh, Linear, Swish, HardSwish };

// The kind an activation name stands for; throws for a name the layer does not know.
ActivationKind ActivationNamed(const std::string& name);

// Sizes of real models are far below this; the bound keeps every product of sizes in range.
constexpr int kLargestSize = 1 << 16;

// Every reset feeds this much silence at most: a few bytes of dilations must not buy seconds of work.
constexpr long long kLongestSettle = 1 << 16;
// Adds a span to the silence a reset feeds; throws once it passes kLongestSettle.
void AddSettleSamples(long long& settleSamples, long long span);
// Half a second at the trained rate (48 kHz when the file does not say); past the highest real
// rate a file's rate would only buy settling time.
long long RecurrentSettleSamples(double expectedSampleRate);

// A value of the configuration from 1 to 65536; throws otherwise.
int PositiveInt(const nlohmann::json& object, const char* key);
// A non-empty list of dilations from 1 to 65536; throws otherwise.
std::vector<int> Dilations(const nlohmann::json& object);

// One entry of a WaveNet's "layers".
struct WaveNetArrayShape {
    int inputSize = 1;
    int headSize = 1;
    int channels = 1;
    int kernelSize = 1;
    std::vector<int> dilations;
    bool gated = false;
    bool headBias = false;
    ActivationKind activation = ActivationKind::Tanh;
};

// The layer arrays of a WaveNet "config", each checked, and chained: condition size 1, the first
// input size 1, each later input size the previous array's channels and each head size the next
// array's channels. Throws for anything else and for no arrays at all.
std::vector<WaveNetArrayShape> ReadWaveNetArrays(const nlohmann::json& config);

// A number of weights, multiplied out without overflow.
template <typename... Sizes>
std::size_t Count(Sizes... sizes) {
    return (static_cast<std::size_t>(sizes) * ...);
}

// Walks the flat weight list from the front; running out is an error.
class WeightReader {
public:
    explicit WeightReader(const std::vector<double>& weights) : weights(weights) {}

    double Next();
    // The next count values; throws before sizing anything by a count the list cannot hold.
    std::vector<double> Take(std::size_t count);
    // Throws when values remain.
    void ExpectEnd() const;

private:
    const std::vector<double>& weights;
    std::size_t position = 0;
};

} // namespace guitarfx::platform::namcore::detail
