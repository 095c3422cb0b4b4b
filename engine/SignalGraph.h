#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/EffectProcessor.h"
#include "engine/GraphDefinition.h"
#include "engine/LevelStats.h"

namespace guitarfx {

class MixerInputWeighting;
class ResourceLibraryIndex;

// Node types the graph treats specially, by their exact registry keys.
inline constexpr const char* kSplitterTypeKey = "f5f2541b-fcea-4cfd-9e62-eeddf583ef4e";
inline constexpr const char* kMixerTypeKey = "d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97";

// A graph definition turned into running effect processors, processed block by block.
//
// Threads: SetDefinition, Prepare, Reset, LoadNodeResource, the lookups, GetNodeTimings and
// GetNodeLevels run on the message thread while the owner holds the audio thread off the graph
// (except the last two, which may run alongside Process). Process and SetTempo run on the audio
// thread (or one mixer worker), one call at a time. SetNodeEnabled and SetNodeParameter may be
// called while the graph processes; they take effect at the next block.
//
// Everything Process touches is built in SetDefinition and sized in Prepare: it allocates
// nothing, reads no map and never waits (a busy statistics lock drops that block's figures).
class SignalGraph {
public:
    struct NodeRuntime {
        std::string id;
        std::string type;
        std::unique_ptr<EffectProcessor> processor; // may be null
        std::vector<float> left;
        std::vector<float> right;
        bool processed = false;
        AtomicLevelStats levels;
        // The processor's enabled flag as the audio thread reads it; SetNodeEnabled sets both.
        std::atomic<bool> enabled{true};
        std::size_t slot = 0; // position in id order
        // Blocks this node put out with a NaN or infinite sample, since the graph was built; each
        // was replaced by silence and the node's effect reset.
        std::atomic<std::int32_t> nonFiniteBlocks{0};
    };

    struct NodeLevel {
        std::string nodeId;
        std::string nodeType;
        LevelStats levels;
        std::int32_t nonFiniteBlocks = 0;
    };

    SignalGraph();
    ~SignalGraph();
    SignalGraph(SignalGraph&& other) noexcept;
    SignalGraph& operator=(SignalGraph&& other) noexcept;
    SignalGraph(const SignalGraph&) = delete;
    SignalGraph& operator=(const SignalGraph&) = delete;

    // Both throw CompositeBoundError, leaving the graph as it was, when the definition's composites
    // nest too deep or expand to too many nodes (CompositeExpansion.h).
    void SetDefinition(const GraphDefinition& newDefinition);
    void Prepare(double newSampleRate, int newBlockSize);
    // SetDefinition and Prepare in one pass: each processor is prepared before its resources load,
    // so a file is fitted to this rate and block size once rather than first to the defaults.
    void Build(const GraphDefinition& newDefinition, double newSampleRate, int newBlockSize);
    void Reset();
    // Runs one block of silence through the graph and resets every node, so that whatever a node
    // leaves for its first block (first partitions, set-up left for later, cold buffers) is done
    // now, while the graph is prepared aside, and its first audio block costs what later ones do.
    // The block's figures and levels are dropped. Before the graph plays; allocates.
    void WarmUp();
    // Input and output may be the same buffers.
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples);

    void SetNodeEnabled(const std::string& nodeId, bool enabled);
    void SetNodeParameter(const std::string& nodeId, const std::string& key, double value);
    void SetNodeConfig(const std::string& nodeId, const std::string& key, const std::string& value);
    void SetConfigForType(const std::string& type, const std::string& key, const std::string& value);
    bool LoadNodeResource(const std::string& nodeId, const ResourceBinding& binding);
    // Loads the bindings the definition's nodes carry, as building the graph does; for an owner
    // that sets resourceIndex only after SetDefinition (a composite's inner graph).
    void LoadDefinitionResources();

    std::string FindNodeIdByType(const std::string& type) const;
    std::string FindNodeIdByTypes(const std::vector<std::string>& types) const;
    std::vector<std::string> GetNodeTypes() const;

    // Sends "bpm" to the nodes whose effect is tempo-synced (known since SetDefinition).
    void SetTempo(double bpm);

    std::vector<NodeLevel> GetNodeLevels() const;
    PerformanceStats GetNodeTimings() const;
    // Processing time of the last block, without a lock: for the thread that ran it, or one that
    // has synchronised with it (the mixer, once a worker's job is done).
    double GetLastProcessingTimeUs() const { return blockFigures.totalProcessingTimeUs; }
    // Longest path: latency adds along a path and the longest path wins at every join.
    int GetLatencySamples() const;

    const GraphDefinition& GetDefinition() const { return definition; }
    const std::vector<std::string>& GetProcessingOrder() const { return processingOrder; }
    bool IsValid() const { return valid; }
    bool IsPrepared() const { return prepared; }
    double GetSampleRate() const { return sampleRate; }
    int GetBlockSize() const { return blockSize; }
    // The node's processor, or null when the node is missing or has none.
    EffectProcessor* GetNodeProcessor(const std::string& nodeId) const;

    // Set directly by the owner. The index is not owned; without it no node resource is loaded
    // when the graph is built.
    const ResourceLibraryIndex* resourceIndex = nullptr;
    std::atomic<double> inputTrimDb{0.0};  // added to the input node's "gainDb"
    std::atomic<double> outputTrimDb{0.0}; // added to the output node's "gainDb"
    std::atomic<bool> levelMeteringEnabled{true};

private:
    // Figures of one block. Per-node arrays are indexed by NodeRuntime::slot and sized when the
    // graph is built, so storing a block's figures copies values and never allocates.
    struct BlockFigures {
        double totalProcessingTimeUs = 0.0;
        double realTimeUs = 0.0;
        double dspLoadPercent = 0.0;
        std::vector<double> nodeTimeUs;
        std::vector<std::uint8_t> nodeTimed;
    };

    struct PlannedEdge {
        const NodeRuntime* source = nullptr;
        float gain = 1.0f;
        std::int32_t toPort = 0;
    };

    enum class NodeRole : std::uint8_t { Effect, Splitter, Output };
    enum class FeedMode : std::uint8_t { Copy, Sum, Mixer };

    // One visit of processingOrder, resolved to pointers when the graph is built.
    struct PlannedNode {
        NodeRuntime* node = nullptr;
        NodeRole role = NodeRole::Effect;
        FeedMode mode = FeedMode::Copy;
        const MixerInputWeighting* weighting = nullptr; // mixer mode with a weighting processor
        std::size_t firstEdge = 0;
        std::size_t edgeCount = 0;
    };

    void Clear();
    void Construct(const GraphDefinition& newDefinition, bool prepareProcessors);
    void AddReservedNodes();
    void BuildEdgeLists();
    void BuildProcessingOrder();
    // With prepareProcessors each one is prepared at the graph's rate and block size before its
    // bindings load.
    void CreateNodeProcessors(bool prepareProcessors);
    void SizeBuffers();
    void LoadBindings(const GraphNode& node, EffectProcessor& processor) const;
    void BuildPlan();
    void MeasureNode(NodeRuntime& node, int numSamples) const;
    static void SilenceNonFinite(NodeRuntime& node, int numSamples);
    void StoreFigures();
    void MoveFrom(SignalGraph& other) noexcept;
    NodeRuntime* FindState(const std::string& nodeId);
    const NodeRuntime* FindState(const std::string& nodeId) const;

    GraphDefinition definition;
    std::map<std::string, NodeRuntime> nodeStates;
    std::vector<std::string> processingOrder;
    std::map<std::string, std::vector<std::size_t>> incomingEdges;
    double sampleRate = 44100.0;
    int blockSize = 512;
    bool valid = false;
    bool prepared = false;
    BlockFigures stats; // guarded by statsMutex
    mutable std::mutex statsMutex;
    std::vector<float> scratchLeft;
    std::vector<float> scratchRight;

    // Built with the definition, for the audio thread.
    std::vector<PlannedNode> plan;
    std::vector<PlannedEdge> plannedEdges;
    std::vector<NodeRuntime*> nodesInIdOrder;
    NodeRuntime* inputNode = nullptr;
    std::vector<NodeRuntime*> outputCandidates; // id order
    std::vector<EffectProcessor*> tempoProcessors;
    // The "gainDb" of "__input__" and "__output__", kept current by SetNodeParameter.
    std::atomic<double> inputGainDb{0.0};
    std::atomic<double> outputGainDb{0.0};
    BlockFigures blockFigures; // audio thread's working copy
};

} // namespace guitarfx
