#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace guitarfx::platform::namcore {

// A model of the neural-model library layer: plain double-precision reference networks, one
// sample at a time, with their state carried from call to call. Used by one thread at a time.
class DSP {
public:
    virtual ~DSP() = default;

    // Clears the state and feeds silence until it has settled. The model always runs at the rate
    // it is fed; the rate is only recorded. Any block size works.
    void Reset(double sampleRate, int maxBlockSize);
    void Process(const double* input, double* output, int numFrames);

    // The rate the model was trained for; 0 or below when the file gives none.
    double GetExpectedSampleRate() const { return expectedSampleRate; }
    bool HasInputLevel() const { return inputLevel.has_value(); }
    double GetInputLevel() const { return inputLevel.value_or(0.0); }
    bool HasOutputLevel() const { return outputLevel.has_value(); }
    double GetOutputLevel() const { return outputLevel.value_or(0.0); }
    bool HasLoudness() const { return loudness.has_value(); }
    double GetLoudness() const { return loudness.value_or(0.0); }

    // Written once by the loader.
    double expectedSampleRate = -1.0;
    std::optional<double> inputLevel;
    std::optional<double> outputLevel;
    std::optional<double> loudness;

protected:
    virtual double Step(double x) = 0;
    virtual void ClearState() = 0;
    // Silent samples after which the state no longer depends on what came before.
    virtual long long SettleSamples() const = 0;

private:
    double hostSampleRate = -1.0;
};

// Builds a model of one architecture from the file's "config" and its whole weight list. Throws
// for a configuration or weight list that does not fit the architecture.
using ModelFactory = std::function<std::unique_ptr<DSP>(const nlohmann::json& config,
                                                        const std::vector<double>& weights)>;

// Factories are looked up by the file's "architecture" text. Safe from any thread.
void RegisterFactory(const std::string& architecture, ModelFactory factory);
bool HasFactory(const std::string& architecture);
// WaveNet, LSTM and ConvNet; calling it again changes nothing.
void RegisterStandardFactories();

// A model, or nothing when the file does not exist or no factory knows its architecture. Throws
// for malformed content. Safe to call from several threads at once.
std::unique_ptr<DSP> LoadModel(const std::filesystem::path& path);

} // namespace guitarfx::platform::namcore
