#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace guitarfx {

struct ResourceBinding;

// The channels of one block. A null pointer is an absent channel; a null right is a mono block.
struct ChannelPair {
    float* left = nullptr;
    float* right = nullptr;
};

// Every node of a signal graph runs one of these.
//
// Block convention: the graph always passes both pairs, both channels present, input and output
// distinct and non-overlapping, numSamples <= the maxBlockSize given to Prepare. An effect never
// writes through a null output channel. Prepare sizes buffers; Reset clears running signal state
// and keeps settings. Process runs on the audio thread (or one mixer worker): no allocation, no
// locks, no logging, no exceptions.
class EffectProcessor {
public:
    virtual ~EffectProcessor() = default;

    virtual void Prepare(double sampleRate, int maxBlockSize) = 0;
    virtual void Reset() {}
    virtual void Process(const ChannelPair* input, ChannelPair* output, int numSamples) = 0;
    virtual void SetParameter(const std::string& key, double value);
    virtual void SetConfig(const std::string& key, const std::string& value);
    virtual double GetParameter(const std::string& key) const;
    virtual std::string GetConfig(const std::string& key) const;
    virtual bool LoadResource(const std::filesystem::path& path);
    // The lists are parallel: paths[i] belongs to bindings[i]; an empty path marks a binding that
    // could not be resolved, so every binding keeps its slot. The base loads the first non-empty
    // path only.
    virtual bool LoadResources(const std::vector<ResourceBinding>& bindings,
                               const std::vector<std::filesystem::path>& paths);
    virtual bool IsResourceLoading() const { return false; }
    // An effect that needs no resource counts as loaded.
    virtual bool IsResourceLoaded() const { return true; }
    virtual std::filesystem::path GetResourcePath() const { return {}; }
    virtual int GetLatencySamples() const { return 0; }
    virtual std::string GetTypeId() const = 0;
    virtual std::string GetCategory() const = 0;

    // True once a Prepare was accepted. Until then Process passes its input through.
    bool IsPrepared() const { return prepared; }

    // Switched by the message thread while the audio thread may be inside Process.
    std::atomic<bool> enabled{true};
    double sampleRate = 44100.0;
    int maxBlockSize = 512;

protected:
    // For Prepare: stores a plausible rate and block size and returns true; anything else (a rate
    // no device runs at, a block of 0 or beyond 65536) returns false and keeps the earlier
    // preparation, so no buffer is ever sized from an unchecked value and nothing throws.
    bool AcceptPreparation(double newSampleRate, int newMaxBlockSize);

private:
    bool prepared = false;
};

// Input and output nodes, splitters, and the answer for a type nobody registered.
class PassthroughProcessor : public EffectProcessor {
public:
    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    std::string GetTypeId() const override { return "passthrough"; }
    std::string GetCategory() const override { return "utility"; }
};

std::unique_ptr<EffectProcessor> MakePassthroughProcessor();

} // namespace guitarfx
