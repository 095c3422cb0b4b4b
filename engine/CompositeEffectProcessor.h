#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/CompositeEffectDefinition.h"
#include "engine/EffectProcessor.h"
#include "engine/SignalGraph.h"

namespace guitarfx {

class ResourceLibraryIndex;

// Raised while a composite is built when its inner graph reaches its own type again, directly or
// through other composites: building it would never end.
class CompositeCycleError : public std::runtime_error {
public:
    CompositeCycleError(std::string compositeId, const std::string& path);
    const std::string& CompositeId() const { return compositeId; }

private:
    std::string compositeId;
};

// Runs one composite definition as a single node through a private inner graph.
//
// Threads: as every effect. The definition copy never changes, so the audio thread shares nothing
// with the library or the registry; the inner graph is built before the processor is handed out.
class CompositeEffectProcessor : public EffectProcessor {
public:
    // Builds the inner graph at once, so parameters can be set before Prepare. Throws
    // CompositeCycleError when the definition reaches itself, and CompositeBoundError, before
    // building anything, when it nests too deep or expands to too many nodes.
    explicit CompositeEffectProcessor(const CompositeEffectDefinition& source);
    CompositeEffectProcessor(const CompositeEffectProcessor&) = delete;
    CompositeEffectProcessor& operator=(const CompositeEffectProcessor&) = delete;

    // What a registered factory returns: the processor, or null (a pass-through node) when the
    // definition contains itself; the refusal is logged.
    static std::unique_ptr<EffectProcessor> Create(const CompositeEffectDefinition& source);
    // How many composites this thread is building inside each other; 0 outside any build.
    static std::size_t BuildDepth();

    // Hands the enclosing graph's resource index to the inner graph and loads the bindings the
    // inner nodes carry in the definition.
    void SetResourceIndex(const ResourceLibraryIndex* index);

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    void SetConfig(const std::string& key, const std::string& value) override;
    double GetParameter(const std::string& key) const override;
    bool LoadResources(const std::vector<ResourceBinding>& bindings,
                       const std::vector<std::filesystem::path>& paths) override;
    // The inner graph's longest path, so the host's latency compensation sees the inner nodes.
    int GetLatencySamples() const override;
    std::string GetTypeId() const override;
    std::string GetCategory() const override;

    const CompositeEffectDefinition& GetDefinition() const { return definition; }
    const SignalGraph& GetInnerGraph() const { return innerGraph; }

private:
    void DeliverPendingResources();

    CompositeEffectDefinition definition;
    SignalGraph innerGraph;
    std::unordered_map<std::string, const ExposedParameter*> parameterIndex;
    std::vector<std::pair<std::string, ResourceBinding>> pendingResources;
    bool prepared = false;
};

} // namespace guitarfx
