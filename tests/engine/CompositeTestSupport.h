/*
 * Gives tests small graphs, an effect and a resource index whose recorded state they can inspect
 * afterwards. While a ScopedInnerEffect lives, the registry can build CompositeInnerEffect for any
 * node whose type is kCompositeInnerKey. MakeNode, MakeEdge and SeriesGraph produce the wiring,
 * and MakeComposite wraps such a graph in a definition. Calls, paths and bindings collect in
 * public fields, which are never cleared here.
 */
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/CompositeEffectDefinition.h"
#include "engine/EffectRegistry.h"
#include "engine/ResourceLibraryIndex.h"

namespace guitarfx::testing {

// Registry key of the inner effect the composite tests build from.
inline constexpr const char* kCompositeInnerKey = "test-composite-inner";

// Multiplies by "factor", reports "latency", remembers the files it was given.
class CompositeInnerEffect : public EffectProcessor {
public:
    void Prepare(double newSampleRate, int newMaxBlockSize) override {
        sampleRate = newSampleRate;
        maxBlockSize = newMaxBlockSize;
    }
    // Both pairs need left and right buffers of at least numSamples, because nothing here checks
    // for null.
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override {
        // Read once per block, so a factor stored during the loop takes effect from the next call
        // and one buffer has one gain.
        const auto f = static_cast<float>(factor.load(std::memory_order_relaxed));
        for (int i = 0; i < numSamples; ++i) {
            output->left[i] = f * input->left[i];
            output->right[i] = f * input->right[i];
        }
        processCalls.fetch_add(1, std::memory_order_relaxed);
    }
    void SetParameter(const std::string& key, double value) override {
        if (key == "factor") {
            factor.store(value, std::memory_order_relaxed);
        } else if (key == "latency") {
            // Truncates toward zero, so 12.9 reports 12 samples.
            latency = static_cast<int>(value);
        }
    }
    // Only factor reads back; latency gives 0.0 here and is seen through GetLatencySamples.
    double GetParameter(const std::string& key) const override { return key == "factor" ? factor.load() : 0.0; }
    bool LoadResource(const std::filesystem::path& path) override {
        // Succeeds without touching the disk, so a test may hand over paths that do not exist.
        loadedPaths.push_back(path);
        return true;
    }
    int GetLatencySamples() const override { return latency; }
    std::string GetTypeId() const override { return "inner"; }
    std::string GetCategory() const override { return "test"; }

    std::atomic<double> factor{1.0};
    std::atomic<int> processCalls{0};
    int latency = 0;
    std::vector<std::filesystem::path> loadedPaths;
};

// Registers the inner effect for one scope.
class ScopedInnerEffect {
public:
    ScopedInnerEffect() {
        EffectDefinition definition;
        definition.type = kCompositeInnerKey;
        EffectRegistry::Instance().Register(kCompositeInnerKey, definition,
                                            [] { return std::make_unique<CompositeInnerEffect>(); });
    }
    // Removes the key for the whole process, so two overlapping scopes would leave the
    // longer-lived one without its effect.
    ~ScopedInnerEffect() { EffectRegistry::Instance().Unregister(kCompositeInnerKey); }
    // A copy would unregister the key on its own destruction, while the original still relies on
    // it.
    ScopedInnerEffect(const ScopedInnerEffect&) = delete;
    ScopedInnerEffect& operator=(const ScopedInnerEffect&) = delete;
};

// Library entries by (type, id); remembers every binding it was asked to resolve.
class RecordingResourceIndex : public ResourceLibraryIndex {
public:
    std::optional<std::filesystem::path> ResolvePath(const ResourceBinding& binding) const override {
        // Recorded before delegating, so bindings that resolve to nothing are listed too.
        asked.push_back(binding);
        return ResourceLibraryIndex::ResolvePath(binding);
    }

    std::map<std::pair<std::string, std::string>, std::filesystem::path> entries;
    mutable std::vector<ResourceBinding> asked;

protected:
    std::optional<std::filesystem::path> FindEntryPath(const std::string& type, const std::string& id) const override {
        const auto found = entries.find({type, id});
        // Both strings must match exactly; an unknown pair gives nullopt rather than an empty
        // path.
        if (found == entries.end()) {
            return std::nullopt;
        }
        return found->second;
    }
};

inline GraphNode MakeNode(std::string id, std::string type, std::map<std::string, double> params = {}) {
    GraphNode node;
    node.id = std::move(id);
    node.type = std::move(type);
    node.params = std::move(params);
    return node;
}

inline GraphEdge MakeEdge(std::string from, std::string to) {
    GraphEdge edge;
    edge.from = std::move(from);
    edge.to = std::move(to);
    return edge;
}

// "__input__" -> the given nodes in series -> "__output__".
inline GraphDefinition SeriesGraph(std::vector<GraphNode> nodes) {
    // The terminals appear in edges only, not in nodes; a caller that needs them as nodes adds
    // them afterwards. An empty list gives the single edge from input to output.
    GraphDefinition graph;
    std::string previous = kInputNodeId;
    for (auto& node : nodes) {
        graph.edges.push_back(MakeEdge(previous, node.id));
        // Must come before the move below, which takes the id out of node.
        previous = node.id;
        graph.nodes.push_back(std::move(node));
    }
    graph.edges.push_back(MakeEdge(previous, kOutputNodeId));
    return graph;
}

inline CompositeEffectDefinition MakeComposite(std::string id, GraphDefinition inner) {
    CompositeEffectDefinition definition;
    // Uses id before the next line moves it away; in the other order the name could lose its
    // suffix.
    definition.name = "Composite " + id;
    definition.id = std::move(id);
    definition.category = "stack";
    definition.innerGraph = std::move(inner);
    return definition;
}

} // namespace guitarfx::testing
