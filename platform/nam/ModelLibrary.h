#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace guitarfx::platform::namcore {

// A model of the neural-model library layer: single-precision networks run a block at a time on
// the processor's widest vectors, with activations accurate to float rounding. Takes and gives
// double samples; its state carries from call to call. Used by one thread at a time.
class DSP {
public:
    virtual ~DSP() = default;

    // Sizes the block buffers, clears the state and feeds silence until it has settled. The model
    // always runs at the rate it is fed; the rate is only recorded.
    void Reset(double sampleRate, int maxBlockSize);
    // Any number of frames, in blocks of the size given to Reset; allocates nothing once Reset ran.
    // A block whose output is not finite (a NaN or infinity reached the state) is written as zeros
    // and the state is cleared, so the model recovers by the next block.
    void Process(const double* input, double* output, int numFrames);
    // Clears the state and settles it on silence as Reset does, in buffers Reset sized: allocates
    // nothing, so the audio thread can restart a model whose state went non-finite. Before the
    // first Reset it only clears.
    void ResetState();

    // The rate the model was trained for; 0 or below when the file gives none.
    double GetExpectedSampleRate() const { return expectedSampleRate; }
    bool HasInputLevel() const { return inputLevel.has_value(); }
    double GetInputLevel() const { return inputLevel.value_or(0.0); }
    bool HasOutputLevel() const { return outputLevel.has_value(); }
    double GetOutputLevel() const { return outputLevel.value_or(0.0); }
    bool HasLoudness() const { return loudness.has_value(); }
    double GetLoudness() const { return loudness.value_or(0.0); }

    // Written once by the loader. The levels are "input_level_dbu" and "output_level_dbu": the
    // analogue levels, in dBu, that full scale stood for at the capture's input and output.
    double expectedSampleRate = -1.0;
    std::optional<double> inputLevel;
    std::optional<double> outputLevel;
    std::optional<double> loudness;

    static constexpr int kLargestBlock = 1 << 16;

protected:
    // Sizes what a block of up to maxBlockSize frames needs; Reset calls it before ClearState.
    virtual void PrepareBlocks(int maxBlockSize) { (void)maxBlockSize; }
    // Up to the block size given to PrepareBlocks.
    virtual void ProcessBlock(const double* input, double* output, int numFrames) = 0;
    virtual void ClearState() = 0;
    // Silent samples after which the state no longer depends on what came before.
    virtual long long SettleSamples() const = 0;

private:
    double hostSampleRate = -1.0;
    int blockSize = 0;
    std::vector<double> settleInput;  // silence, one block
    std::vector<double> settleOutput; // discarded
};

// Builds a model of one architecture from the file's "config" and its whole weight list. Throws
// for a configuration or weight list that does not fit the architecture.
using ModelFactory = std::function<std::unique_ptr<DSP>(const nlohmann::json& config,
                                                        const std::vector<double>& weights)>;

// Factories are looked up by the file's "architecture" text. Safe from any thread.
void RegisterFactory(const std::string& architecture, ModelFactory factory);
bool HasFactory(const std::string& architecture);
// WaveNet, LSTM, ConvNet and Linear; calling it again changes nothing.
void RegisterStandardFactories();

// A file whose architecture is known but whose layout is newer than this layer can run. what()
// says which part of the layout.
class UnsupportedModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What marks a WaveNet "config" as a newer layout (activation objects, gating modes, bottlenecks,
// grouped or FiLM-modulated convolutions, a condition network), or nothing for the layout both
// loaders read. Unknown keys of the older layout are not a mark.
std::optional<std::string> NewerWaveNetLayout(const nlohmann::json& config);

// A model file's parsed content, or nothing when it is not a regular file that can be read (or is
// larger than kMaxModelFileBytes). Throws for content that is not JSON or nests too deep.
std::optional<nlohmann::json> ReadModelDocument(const std::filesystem::path& path);

// A model, or nothing when the file is not a regular file that can be read (or is larger than
// kMaxModelFileBytes) or no factory knows its architecture. Throws
// UnsupportedModelError for a newer WaveNet layout and other exceptions for malformed content.
// Safe to call from several threads at once.
std::unique_ptr<DSP> LoadModel(const std::filesystem::path& path);
// The same with the factories a lookup gives by architecture (an empty factory: not known).
using FactoryLookup = std::function<ModelFactory(const std::string& architecture)>;
std::unique_ptr<DSP> LoadModel(const std::filesystem::path& path, const FactoryLookup& lookup);
// The same from a file's parsed content.
std::unique_ptr<DSP> LoadModelFromDocument(const nlohmann::json& document);
std::unique_ptr<DSP> LoadModelFromDocument(const nlohmann::json& document, const FactoryLookup& lookup);

} // namespace guitarfx::platform::namcore
