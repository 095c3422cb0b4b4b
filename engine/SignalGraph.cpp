/*
 * Turns a definition of nodes and edges into a flat plan and runs stereo blocks through it.
 * SetDefinition followed by Prepare, or Build alone, creates the processors, the plan and the
 * buffers; until the graph is both valid and prepared, Process writes silence. Each block is
 * scaled into the input node, then each planned node gathers its sources into its own buffers and
 * runs its effect through shared scratch buffers, and the first output node that was reached feeds
 * the caller. Gains, trims and enable flags are atomics read during the block, while timing
 * figures cross to readers through a mutex that Process only tries to take.
 */
#include "engine/SignalGraph.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <optional>

#include "engine/CompositeEffectProcessor.h"
#include "engine/CompositeExpansion.h"
#include "engine/EffectRegistry.h"
#include "engine/MixerInputWeighting.h"
#include "engine/ResourceLibraryIndex.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

using Clock = std::chrono::steady_clock;

// Measured before anything changes, so a refused definition leaves the graph as it was; once, for
// the outermost graph: a composite's inner graph is part of what its enclosing graph measured.
void CheckOutermostExpansion(const GraphDefinition& definition) {
    if (CompositeEffectProcessor::BuildDepth() == 0) {
        CheckGraphExpansion(definition);
    }
}

// Counting nanoseconds and scaling keeps the fraction: 1500 ns gives 1.5, where a cast to whole
// microseconds would give 1.
double MicrosecondsBetween(Clock::time_point start, Clock::time_point end) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) *
           0.001;
}

bool IsInputNode(const GraphNode& node) { return node.id == kInputNodeId || node.type == kInputNodeType; }

bool IsOutputNode(const GraphNode& node) { return node.id == kOutputNodeId || node.type == kOutputNodeType; }

// A missing node or a node without the parameter counts as 0 dB, which is a gain factor of 1.
double GainDbOf(const GraphDefinition& definition, const char* nodeId) {
    const GraphNode* node = definition.FindNode(nodeId);
    if (node == nullptr) {
        return 0.0;
    }
    const auto found = node->params.find("gainDb");
    return found != node->params.end() ? found->second : 0.0;
}

void ScaleInto(float* destination, const float* source, float gain, int numSamples) {
    for (int i = 0; i < numSamples; ++i) {
        destination[i] = gain * source[i];
    }
}

void AddScaled(float* destination, const float* source, float gain, int numSamples) {
    for (int i = 0; i < numSamples; ++i) {
        destination[i] += gain * source[i];
    }
}

} // namespace

SignalGraph::SignalGraph() = default;

SignalGraph::~SignalGraph() = default;

SignalGraph::SignalGraph(SignalGraph&& other) noexcept { MoveFrom(other); }

SignalGraph& SignalGraph::operator=(SignalGraph&& other) noexcept {
    if (this != &other) {
        MoveFrom(other);
    }
    return *this;
}

// Node states live in map nodes, which a moved map hands over without moving them, so the
// plan's pointers stay valid in the moved-to graph. Each graph keeps its own mutex.
void SignalGraph::MoveFrom(SignalGraph& other) noexcept {
    definition = std::move(other.definition);
    resourceIndex = other.resourceIndex;
    nodeStates = std::move(other.nodeStates);
    processingOrder = std::move(other.processingOrder);
    incomingEdges = std::move(other.incomingEdges);
    sampleRate = other.sampleRate;
    blockSize = other.blockSize;
    inputTrimDb.store(other.inputTrimDb.load());
    outputTrimDb.store(other.outputTrimDb.load());
    valid = other.valid;
    prepared = other.prepared;
    {
        // Taking both mutexes in one step avoids a deadlock when two graphs are moved in opposite
        // directions. The inner scope must end before other.Clear() below, which locks the other
        // graph's mutex again.
        std::scoped_lock lock(statsMutex, other.statsMutex);
        stats = std::move(other.stats);
    }
    levelMeteringEnabled.store(other.levelMeteringEnabled.load());
    scratchLeft = std::move(other.scratchLeft);
    scratchRight = std::move(other.scratchRight);
    plan = std::move(other.plan);
    plannedEdges = std::move(other.plannedEdges);
    nodesInIdOrder = std::move(other.nodesInIdOrder);
    inputNode = other.inputNode;
    outputCandidates = std::move(other.outputCandidates);
    tempoProcessors = std::move(other.tempoProcessors);
    inputGainDb.store(other.inputGainDb.load());
    outputGainDb.store(other.outputGainDb.load());
    blockFigures = std::move(other.blockFigures);

    // The source still holds raw pointers such as inputNode into nodes this graph now owns.
    // Clearing it drops them and marks it invalid, so processing it gives silence.
    other.Clear();
}

// Resets what belongs to one definition; sample rate, block size, trims, metering and the resource
// index stay for the next one. The plan and the node lists hold raw pointers into nodeStates, so
// they must be emptied whenever that map is.
void SignalGraph::Clear() {
    valid = false;
    prepared = false;
    plan.clear();
    plannedEdges.clear();
    nodesInIdOrder.clear();
    inputNode = nullptr;
    outputCandidates.clear();
    tempoProcessors.clear();
    nodeStates.clear();
    processingOrder.clear();
    incomingEdges.clear();
    blockFigures = {};
    std::lock_guard lock(statsMutex);
    stats = {};
}

// Leaves the processors unprepared and the node buffers unsized, so Prepare has to follow before
// Process plays anything.
void SignalGraph::SetDefinition(const GraphDefinition& newDefinition) {
    CheckOutermostExpansion(newDefinition);
    Construct(newDefinition, false);
}

void SignalGraph::Build(const GraphDefinition& newDefinition, double newSampleRate, int newBlockSize) {
    CheckOutermostExpansion(newDefinition);
    // Stored before Construct because each processor is prepared with them as it is created. The
    // buffers can only be sized afterwards, when the node states exist.
    sampleRate = newSampleRate;
    blockSize = newBlockSize;
    Construct(newDefinition, true);
    SizeBuffers();
    prepared = true;
}

// The steps depend on each other: reserved nodes must exist before edges and order are worked out,
// and BuildPlan reads the edge lists, the processing order and the finished processors.
void SignalGraph::Construct(const GraphDefinition& newDefinition, bool prepareProcessors) {
    Clear();
    definition = newDefinition;
    AddReservedNodes();
    BuildEdgeLists();
    BuildProcessingOrder();
    // Validity is only declared once every processor exists: a build that throws leaves an
    // invalid graph, which processes silence.
    const bool complete = processingOrder.size() == definition.nodes.size();
    CreateNodeProcessors(prepareProcessors);
    inputGainDb.store(GainDbOf(definition, kInputNodeId));
    outputGainDb.store(GainDbOf(definition, kOutputNodeId));
    BuildPlan();
    // Nodes on a cycle never reach in-degree zero and stay out of the order: with A to B, B to C
    // and C to B only A is ordered, 1 of 3, so the graph is invalid. A repeated id also makes the
    // counts differ, since the order lists it once.
    valid = complete;
}

// Adds a reserved node only when an edge uses its id and no node already serves that role by id or
// type. It changes the graph's own copy of the definition, not the caller's.
void SignalGraph::AddReservedNodes() {
    const bool hasInput = std::any_of(definition.nodes.begin(), definition.nodes.end(), IsInputNode);
    const bool hasOutput = std::any_of(definition.nodes.begin(), definition.nodes.end(), IsOutputNode);
    const bool edgeFromInput = std::any_of(definition.edges.begin(), definition.edges.end(),
                                           [](const GraphEdge& edge) { return edge.from == kInputNodeId; });
    const bool edgeToOutput = std::any_of(definition.edges.begin(), definition.edges.end(),
                                          [](const GraphEdge& edge) { return edge.to == kOutputNodeId; });
    if (edgeFromInput && !hasInput) {
        GraphNode node;
        node.id = kInputNodeId;
        node.type = kInputNodeType;
        definition.nodes.insert(definition.nodes.begin(), std::move(node));
    }
    if (edgeToOutput && !hasOutput) {
        GraphNode node;
        node.id = kOutputNodeId;
        node.type = kOutputNodeType;
        definition.nodes.push_back(std::move(node));
    }
}

void SignalGraph::BuildEdgeLists() {
    for (const auto& node : definition.nodes) {
        // Indexing alone creates an empty list, so a node without incoming edges has an entry too.
        incomingEdges[node.id];
    }
    for (std::size_t i = 0; i < definition.edges.size(); ++i) {
        // The lists hold positions in definition.edges, so that vector must not be reordered or
        // shortened while they are in use.
        incomingEdges[definition.edges[i].to].push_back(i);
    }
}

// Kahn's algorithm, first in first out; ties at the start go in byte-wise id order.
void SignalGraph::BuildProcessingOrder() {
    std::map<std::string, int> inDegree;
    std::map<std::string, std::vector<std::string>> successors;
    for (const auto& node : definition.nodes) {
        inDegree[node.id] = 0;
    }
    for (const auto& edge : definition.edges) {
        // Parallel edges are counted on both sides: two edges from A to B give B an in-degree of 2
        // and list it twice under A, so both are taken off again and B is queued once.
        ++inDegree[edge.to];
        successors[edge.from].push_back(edge.to);
    }
    std::deque<std::string> queue;
    for (const auto& [id, degree] : inDegree) {
        if (degree == 0) {
            queue.push_back(id);
        }
    }
    while (!queue.empty()) {
        std::string id = std::move(queue.front());
        queue.pop_front();
        const auto next = successors.find(id);
        processingOrder.push_back(std::move(id));
        if (next == successors.end()) {
            continue;
        }
        for (const auto& successor : next->second) {
            // A node is queued when its last source has been ordered: a mixer fed by A and B goes
            // from 2 to 1 after A and to 0 after B. This is what lets Process and
            // GetLatencySamples handle every source before the nodes it feeds.
            if (--inDegree[successor] == 0) {
                queue.push_back(successor);
            }
        }
    }
}

void SignalGraph::CreateNodeProcessors(bool prepareProcessors) {
    const auto& registry = EffectRegistry::Instance();
    for (const auto& node : definition.nodes) {
        NodeRuntime& state = nodeStates[node.id];
        state.id = node.id;
        state.type = node.type;

        std::unique_ptr<EffectProcessor> processor;
        // Process does the work of these nodes itself through gains, copies and sums. They still
        // get a processor because SetNodeEnabled ignores a node without one.
        if (node.type == kInputNodeType || node.type == kOutputNodeType || node.type == kSplitterTypeKey) {
            processor = MakePassthroughProcessor();
        } else {
            processor = registry.CreateProcessor(node.type);
        }
        if (processor == nullptr) {
            // A factory that gives nothing leaves the node as a plain pass-through.
            processor = MakePassthroughProcessor();
        }
        state.processor = std::move(processor);
        auto* composite = dynamic_cast<CompositeEffectProcessor*>(state.processor.get());
        // An unprepared composite gets the index before its parameters; a prepared one gets it
        // after Prepare, further down. Either way it has the index before LoadBindings runs.
        if (composite != nullptr && resourceIndex != nullptr && !prepareProcessors) {
            composite->SetResourceIndex(resourceIndex);
        }

        // The enabled state is kept twice: the latency queries read the processor's flag, and
        // Process reads the atomic one. SetNodeEnabled must keep the two in step.
        state.processor->enabled = node.enabled;
        state.enabled.store(node.enabled);
        for (const auto& [key, value] : node.params) {
            state.processor->SetParameter(key, value);
        }
        for (const auto& [key, value] : node.config) {
            state.processor->SetConfig(key, value);
        }
        // Parameters and config are already set here, so Prepare sees the node's real settings,
        // and resources load into a processor that knows its rate and block size.
        if (prepareProcessors) {
            state.processor->Prepare(sampleRate, blockSize);
            if (composite != nullptr && resourceIndex != nullptr) {
                composite->SetResourceIndex(resourceIndex);
            }
        }
        LoadBindings(node, *state.processor);
    }
}

// Loads the bindings of the stored definition into the existing processors again without
// rebuilding them. Without a resource index it does nothing.
void SignalGraph::LoadDefinitionResources() {
    for (const auto& node : definition.nodes) {
        if (NodeRuntime* state = FindState(node.id); state != nullptr && state->processor != nullptr) {
            LoadBindings(node, *state->processor);
        }
    }
}

void SignalGraph::LoadBindings(const GraphNode& node, EffectProcessor& processor) const {
    if (node.resources.empty() || resourceIndex == nullptr) {
        return;
    }
    std::vector<ResourceBinding> bindings;
    std::vector<std::filesystem::path> paths;
    // An unset binding before a set one keeps its slot with an empty path, as the preset stores it;
    // unset ones at the end are left out.
    const auto end = std::find_if(node.resources.rbegin(), node.resources.rend(),
                                  [](const ResourceBinding& binding) { return binding.IsSet(); })
                         .base();
    // With resources set, unset, set, unset, the reverse search stops at the third and base()
    // points just past it. Three entries are kept, and the second has an empty path.
    for (auto it = node.resources.begin(); it != end; ++it) {
        const ResourceBinding& binding = *it;
        bindings.push_back(binding);
        if (!binding.IsSet()) {
            paths.emplace_back();
            continue;
        }
        if (auto path = resourceIndex->ResolvePath(binding)) {
            paths.push_back(std::move(*path));
        } else {
            // Kept in place (empty when there is no file at all) so the bindings after it keep
            // their slots: a two-slot effect must not load its second file into the first slot.
            paths.push_back(binding.filePath);
        }
    }
    const bool anyPath = std::any_of(paths.begin(), paths.end(), [](const auto& path) { return !path.empty(); });
    // When no binding gave a path the processor is not called at all, so it keeps whatever it has
    // loaded.
    if (anyPath) {
        processor.LoadResources(bindings, paths); // a failed load leaves the node running without it
    }
}

void SignalGraph::BuildPlan() {
    const auto& registry = EffectRegistry::Instance();
    std::size_t slot = 0;
    for (auto& [id, state] : nodeStates) {
        // The slot is the node's index in the timing vectors, so the audio thread can record a
        // time without looking up an id.
        state.slot = slot++;
        nodesInIdOrder.push_back(&state);
        const GraphNode* node = definition.FindNode(id);
        // The first match in map order wins, whether by id or by type; a further input node is not
        // fed by Process.
        if (inputNode == nullptr && node != nullptr && IsInputNode(*node)) {
            inputNode = &state;
        }
        if (state.type == kOutputNodeType || id == kOutputNodeId) {
            outputCandidates.push_back(&state);
        }
        // Looked up once here: the audio thread must not read the registry.
        if (state.processor != nullptr) {
            const auto effectDefinition = registry.GetDefinition(state.type);
            if (effectDefinition && effectDefinition->requiresTempo) {
                tempoProcessors.push_back(state.processor.get());
            }
        }
    }
    // Sized once here so that Process writes by slot without allocating. StoreFigures copies these
    // vectors into stats without checking, so both pairs must keep the same length.
    blockFigures.nodeTimeUs.assign(nodeStates.size(), 0.0);
    blockFigures.nodeTimed.assign(nodeStates.size(), 0);
    {
        std::lock_guard lock(statsMutex);
        stats.nodeTimeUs.assign(nodeStates.size(), 0.0);
        stats.nodeTimed.assign(nodeStates.size(), 0);
    }

    for (const auto& id : processingOrder) {
        const auto found = nodeStates.find(id);
        // Input nodes take the caller's block rather than edges, so they have no place in the
        // plan.
        if (found == nodeStates.end() || found->second.type == kInputNodeType) {
            continue;
        }
        NodeRuntime& state = found->second;
        PlannedNode planned;
        planned.node = &state;
        if (state.type == kSplitterTypeKey) {
            planned.role = NodeRole::Splitter;
        } else if (state.type == kOutputNodeType || id == kOutputNodeId) {
            planned.role = NodeRole::Output;
        }
        const auto& incoming = incomingEdges[id];
        if (state.type == kMixerTypeKey) {
            planned.mode = FeedMode::Mixer;
            // Null when the mixer's processor does not offer weighting; its inputs are then summed
            // with the edge gains alone.
            planned.weighting = dynamic_cast<const MixerInputWeighting*>(state.processor.get());
        } else {
            // With a single edge the source can overwrite the node's buffer. With several, each
            // one is added to the zeros Process put there at the start of the block.
            planned.mode = incoming.size() > 1 ? FeedMode::Sum : FeedMode::Copy;
        }
        // Each node owns a run of plannedEdges: a node with one edge followed by a node with three
        // gets start 0, count 1 and then start 1, count 3. An index stays right while the vector
        // grows, where a pointer could be left dangling.
        planned.firstEdge = plannedEdges.size();
        for (const std::size_t index : incoming) {
            const GraphEdge& edge = definition.edges[index];
            const NodeRuntime* source = FindState(edge.from);
            // An edge from an unknown node is left out, so edgeCount can be smaller than the
            // number of incoming edges.
            if (source == nullptr) {
                continue;
            }
            plannedEdges.push_back({source, static_cast<float>(edge.gain), edge.toPort});
        }
        planned.edgeCount = plannedEdges.size() - planned.firstEdge;
        plan.push_back(planned);
    }
}

// Can be called again for a new rate or block size. It resizes buffers that Process uses without a
// lock, so it must not run at the same time as Process.
void SignalGraph::Prepare(double newSampleRate, int newBlockSize) {
    sampleRate = newSampleRate;
    blockSize = newBlockSize;
    prepared = true;
    SizeBuffers();
    for (auto& [id, state] : nodeStates) {
        if (state.processor != nullptr) {
            state.processor->Prepare(newSampleRate, newBlockSize);
        }
    }
}

void SignalGraph::SizeBuffers() {
    // A negative block size counts as zero. Process limits each block to blockSize, so these
    // lengths are what keep its writes within the buffers.
    const auto samples = static_cast<std::size_t>(std::max(blockSize, 0));
    for (auto& [id, state] : nodeStates) {
        state.left.resize(samples);
        state.right.resize(samples);
    }
    scratchLeft.resize(samples);
    scratchRight.resize(samples);
}

void SignalGraph::Reset() {
    for (auto& [id, state] : nodeStates) {
        if (state.processor != nullptr) {
            state.processor->Reset();
        }
    }
}

// Sends one block of silence through the whole graph, so whatever an effect does only on its first
// block happens here. It then resets the effects and clears figures and levels, so the trial block
// does not show. It uses the same buffers as Process and must not overlap with it.
void SignalGraph::WarmUp() {
    if (!valid || !prepared || blockSize <= 0) {
        return;
    }
    const auto samples = static_cast<std::size_t>(blockSize);
    std::vector<float> inLeft(samples, 0.0f), inRight(samples, 0.0f), outLeft(samples), outRight(samples);
    const ChannelPair input{inLeft.data(), inRight.data()};
    ChannelPair output{outLeft.data(), outRight.data()};
    Process(&input, &output, blockSize);
    Reset();
    for (BlockFigures* figures : {&blockFigures, &stats}) {
        std::lock_guard lock(statsMutex);
        figures->totalProcessingTimeUs = figures->realTimeUs = figures->dspLoadPercent = 0.0;
        // Filled with zeros rather than cleared, because StoreFigures relies on the lengths
        // staying as BuildPlan set them.
        std::fill(figures->nodeTimeUs.begin(), figures->nodeTimeUs.end(), 0.0);
        std::fill(figures->nodeTimed.begin(), figures->nodeTimed.end(), std::uint8_t{0});
    }
    for (auto& [id, state] : nodeStates) {
        state.levels.Store(LevelStats{});
    }
}

void SignalGraph::MeasureNode(NodeRuntime& node, int numSamples) const {
    node.levels.Store(MeasureLevels(node.left.data(), node.right.data(), numSamples));
}

// A NaN or infinity would flow on through every later node and the mixer for good: the block is
// silenced instead, and the node's effect starts clean at the next block. Reset allocates nothing.
void SignalGraph::SilenceNonFinite(NodeRuntime& node, int numSamples) {
    // Both channels are judged together: one bad sample on the left silences the right as well.
    if (IsFiniteBlock(node.left.data(), numSamples) && IsFiniteBlock(node.right.data(), numSamples)) {
        return;
    }
    std::fill_n(node.left.data(), numSamples, 0.0f);
    std::fill_n(node.right.data(), numSamples, 0.0f);
    if (node.processor != nullptr) {
        node.processor->Reset();
    }
    node.nonFiniteBlocks.fetch_add(1, std::memory_order_relaxed);
}

void SignalGraph::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const auto start = Clock::now();
    // Keeps every loop inside the prepared buffers. With a block size of 512, a call for 600
    // samples reads and writes only the first 512.
    const int n = std::max(0, std::min(blockSize, numSamples));

    if (!valid || !prepared || input == nullptr) {
        if (output != nullptr) {
            if (output->left != nullptr) {
                std::fill_n(output->left, n, 0.0f);
            }
            if (output->right != nullptr) {
                std::fill_n(output->right, n, 0.0f);
            }
        }
        return;
    }
    if (output == nullptr) {
        return;
    }

    const bool metering = levelMeteringEnabled.load(std::memory_order_relaxed);
    // Summing nodes add to what is in their buffers, so last block's audio must go first. The
    // processed flag is cleared for every node because the plan uses it to tell which sources
    // carry signal in this block.
    for (NodeRuntime* node : nodesInIdOrder) {
        std::fill_n(node->left.data(), n, 0.0f);
        std::fill_n(node->right.data(), n, 0.0f);
        node->processed = false;
        if (metering) {
            node->levels.Store({});
        }
    }
    // Only the flags are cleared; a time left from an earlier block is ignored while its flag is
    // 0.
    std::fill(blockFigures.nodeTimed.begin(), blockFigures.nodeTimed.end(), std::uint8_t{0});
    // The time the block lasts when played: 480 samples at 48000 Hz give 10000 microseconds.
    blockFigures.realTimeUs = static_cast<double>(n) / sampleRate * 1000000.0;

    // Trim and node gain add up in decibels before the conversion: a trim of -6 with a gain of 6
    // gives a factor of 1, and a sum of 20 gives 10.
    const double inputGain =
        std::pow(10.0, (inputTrimDb.load(std::memory_order_relaxed) + inputGainDb.load(std::memory_order_relaxed)) / 20.0);
    if (inputNode != nullptr) {
        if (inputNode->processor == nullptr || inputNode->enabled.load(std::memory_order_relaxed)) {
            const auto gain = static_cast<float>(inputGain);
            if (input->left != nullptr) {
                ScaleInto(inputNode->left.data(), input->left, gain, n);
            }
            if (input->right != nullptr) {
                ScaleInto(inputNode->right.data(), input->right, gain, n);
            }
        }
        // Set even when the input node is disabled, so the nodes after it still run on silence and
        // a delay or reverb can ring out.
        inputNode->processed = true;
        SilenceNonFinite(*inputNode, n);
        if (metering) {
            MeasureNode(*inputNode, n);
        }
    }

    // The plan follows the processing order, so the buffers of each source are final by the time a
    // node reads them.
    for (const PlannedNode& planned : plan) {
        NodeRuntime& node = *planned.node;
        float* left = node.left.data();
        float* right = node.right.data();
        for (std::size_t e = planned.firstEdge; e < planned.firstEdge + planned.edgeCount; ++e) {
            const PlannedEdge& edge = plannedEdges[e];
            // A source that got no signal in this block passes none on, so nodes that cannot be
            // reached from the input node are skipped.
            if (!edge.source->processed) {
                continue;
            }
            const float* sourceLeft = edge.source->left.data();
            const float* sourceRight = edge.source->right.data();
            const float k = edge.gain;
            // Set before the mute check below, so a mixer whose inputs are all muted still runs
            // and counts as reached, with silence as its input.
            node.processed = true;
            if (planned.mode == FeedMode::Copy) {
                ScaleInto(left, sourceLeft, k, n);
                ScaleInto(right, sourceRight, k, n);
                continue;
            }
            const int port = edge.toPort;
            // A port outside the mixer's range falls through to the plain sum with only the edge
            // gain.
            if (planned.weighting != nullptr && port >= 0 && port < MixerInputWeighting::kInputCount) {
                if (planned.weighting->IsInputMuted(port)) {
                    continue;
                }
                // Input gain, edge gain and pan multiply: an input gain of 0.5, an edge gain of 1
                // and a left pan of 0.8 add the source to the left at 0.4.
                const float a = planned.weighting->GetInputGain(port) * k;
                AddScaled(left, sourceLeft, planned.weighting->GetInputPanLeft(port) * a, n);
                AddScaled(right, sourceRight, planned.weighting->GetInputPanRight(port) * a, n);
                continue;
            }
            AddScaled(left, sourceLeft, k, n);
            AddScaled(right, sourceRight, k, n);
        }
        if (!node.processed) {
            continue;
        }

        EffectProcessor* processor = node.processor.get();
        if (processor != nullptr && planned.role != NodeRole::Splitter) {
            const bool enabled = node.enabled.load(std::memory_order_relaxed);
            // An output node's effect is never run; its switch only decides between the gathered
            // signal and silence. Any other disabled node falls past both branches and passes its
            // gathered input on unchanged.
            if (planned.role == NodeRole::Output) {
                if (!enabled) {
                    std::fill_n(left, n, 0.0f);
                    std::fill_n(right, n, 0.0f);
                }
            } else if (enabled) {
                const ChannelPair nodeInput{left, right};
                // The effect writes to scratch so that its input stays intact while it works. One
                // scratch pair serves all nodes because the result is copied back before the next
                // node runs.
                ChannelPair nodeOutput{scratchLeft.data(), scratchRight.data()};
                const auto before = Clock::now();
                processor->Process(&nodeInput, &nodeOutput, n);
                const auto after = Clock::now();
                blockFigures.nodeTimeUs[node.slot] = MicrosecondsBetween(before, after);
                blockFigures.nodeTimed[node.slot] = 1;
                std::copy_n(scratchLeft.data(), n, left);
                std::copy_n(scratchRight.data(), n, right);
                SilenceNonFinite(node, n);
            }
        }
        if (metering) {
            MeasureNode(node, n);
        }
    }

    const auto rawOutputGain = static_cast<float>(std::pow(
        10.0, (outputTrimDb.load(std::memory_order_relaxed) + outputGainDb.load(std::memory_order_relaxed)) / 20.0));
    // A level no message should carry (NaN, 1e30 dB) silences the graph rather than the whole mix.
    const float outputGain = std::isfinite(rawOutputGain) ? rawOutputGain : 0.0f;
    const NodeRuntime* outputNode = nullptr;
    // With several output nodes, the first one in id order that was reached in this block is
    // heard; the others are ignored.
    for (const NodeRuntime* candidate : outputCandidates) {
        if (candidate->processed) {
            outputNode = candidate;
            break;
        }
    }
    const bool audible = outputNode != nullptr &&
                         (outputNode->processor == nullptr || outputNode->enabled.load(std::memory_order_relaxed));
    // The input was read whole into the input node above, so writing here is safe in place.
    if (output->left != nullptr) {
        if (audible) {
            ScaleInto(output->left, outputNode->left.data(), outputGain, n);
        } else {
            std::fill_n(output->left, n, 0.0f);
        }
    }
    if (output->right != nullptr) {
        if (audible) {
            ScaleInto(output->right, outputNode->right.data(), outputGain, n);
        } else {
            std::fill_n(output->right, n, 0.0f);
        }
    }

    blockFigures.totalProcessingTimeUs = MicrosecondsBetween(start, Clock::now());
    // Time spent as a share of the time the block lasts: 2500 of 10000 microseconds is 25 percent.
    // An empty block gives 0 instead of dividing by zero.
    blockFigures.dspLoadPercent =
        blockFigures.realTimeUs > 0.0 ? 100.0 * blockFigures.totalProcessingTimeUs / blockFigures.realTimeUs : 0.0;
    StoreFigures();
}

// Never waits: when the message thread is reading the figures, this block's are dropped.
void SignalGraph::StoreFigures() {
    std::unique_lock lock(statsMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    stats.totalProcessingTimeUs = blockFigures.totalProcessingTimeUs;
    stats.realTimeUs = blockFigures.realTimeUs;
    stats.dspLoadPercent = blockFigures.dspLoadPercent;
    // Same sizes since the graph was built: plain copies.
    std::copy(blockFigures.nodeTimeUs.begin(), blockFigures.nodeTimeUs.end(), stats.nodeTimeUs.begin());
    std::copy(blockFigures.nodeTimed.begin(), blockFigures.nodeTimed.end(), stats.nodeTimed.begin());
}

SignalGraph::NodeRuntime* SignalGraph::FindState(const std::string& nodeId) {
    const auto found = nodeStates.find(nodeId);
    return found != nodeStates.end() ? &found->second : nullptr;
}

const SignalGraph::NodeRuntime* SignalGraph::FindState(const std::string& nodeId) const {
    const auto found = nodeStates.find(nodeId);
    return found != nodeStates.end() ? &found->second : nullptr;
}

// The graph keeps ownership, so the pointer is only good until the graph is cleared, rebuilt or
// destroyed.
EffectProcessor* SignalGraph::GetNodeProcessor(const std::string& nodeId) const {
    const NodeRuntime* state = FindState(nodeId);
    return state != nullptr ? state->processor.get() : nullptr;
}

void SignalGraph::SetNodeEnabled(const std::string& nodeId, bool enabled) {
    NodeRuntime* state = FindState(nodeId);
    if (state == nullptr || state->processor == nullptr) {
        return;
    }
    state->processor->enabled = enabled;
    state->enabled.store(enabled, std::memory_order_relaxed);
}

// The value goes to the stored definition and to the processor. For the two reserved ids, gainDb
// is also copied into the atomics, because Process takes those gains from there and not from the
// parameters.
void SignalGraph::SetNodeParameter(const std::string& nodeId, const std::string& key, double value) {
    if (GraphNode* node = definition.FindNode(nodeId)) {
        node->params[key] = value;
        if (key == "gainDb") {
            if (nodeId == kInputNodeId) {
                inputGainDb.store(value, std::memory_order_relaxed);
            } else if (nodeId == kOutputNodeId) {
                outputGainDb.store(value, std::memory_order_relaxed);
            }
        }
    }
    if (NodeRuntime* state = FindState(nodeId); state != nullptr && state->processor != nullptr) {
        state->processor->SetParameter(key, value);
    }
}

void SignalGraph::SetNodeConfig(const std::string& nodeId, const std::string& key, const std::string& value) {
    if (NodeRuntime* state = FindState(nodeId); state != nullptr && state->processor != nullptr) {
        state->processor->SetConfig(key, value);
    }
}

void SignalGraph::SetConfigForType(const std::string& type, const std::string& key, const std::string& value) {
    for (auto& [id, state] : nodeStates) {
        if (state.type == type && state.processor != nullptr) {
            state.processor->SetConfig(key, value);
        }
    }
}

// A path found by the index comes first, and the binding's own file path is used only when there
// is none. The result is false when neither exists, otherwise whatever the processor reports.
bool SignalGraph::LoadNodeResource(const std::string& nodeId, const ResourceBinding& binding) {
    NodeRuntime* state = FindState(nodeId);
    if (state == nullptr || state->processor == nullptr) {
        return false;
    }
    if (resourceIndex != nullptr) {
        if (const auto path = resourceIndex->ResolvePath(binding)) {
            return state->processor->LoadResource(*path);
        }
    }
    if (!binding.filePath.empty()) {
        return state->processor->LoadResource(binding.filePath);
    }
    return false;
}

std::string SignalGraph::FindNodeIdByType(const std::string& type) const {
    for (const auto& node : definition.nodes) {
        if (node.type == type) {
            return node.id;
        }
    }
    return {};
}

// Searches in processing order, so the match is the earliest in the signal flow, while
// FindNodeIdByType follows the order of the definition. Both return an empty string when nothing
// matches.
std::string SignalGraph::FindNodeIdByTypes(const std::vector<std::string>& types) const {
    for (const auto& id : processingOrder) {
        const NodeRuntime* state = FindState(id);
        if (state != nullptr && std::find(types.begin(), types.end(), state->type) != types.end()) {
            return id;
        }
    }
    return {};
}

std::vector<std::string> SignalGraph::GetNodeTypes() const {
    std::vector<std::string> types;
    types.reserve(nodeStates.size());
    for (const auto& [id, state] : nodeStates) {
        types.push_back(state.type);
    }
    return types;
}

// Reaches only the processors BuildPlan collected, so neither the registry nor the node map is
// searched.
void SignalGraph::SetTempo(double bpm) {
    static const std::string bpmKey = "bpm";
    for (EffectProcessor* processor : tempoProcessors) {
        processor->SetParameter(bpmKey, bpm);
    }
}

std::vector<SignalGraph::NodeLevel> SignalGraph::GetNodeLevels() const {
    std::vector<NodeLevel> levels;
    levels.reserve(nodeStates.size());
    for (const auto& [id, state] : nodeStates) {
        levels.push_back({id, state.type, state.levels.Load(), state.nonFiniteBlocks.load(std::memory_order_relaxed)});
    }
    return levels;
}

PerformanceStats SignalGraph::GetNodeTimings() const {
    PerformanceStats result;
    {
        // While this lock is held, Process drops its figures rather than wait, so the totals and
        // node times read here come from the same block.
        std::lock_guard lock(statsMutex);
        result.totalProcessingTimeUs = stats.totalProcessingTimeUs;
        result.realTimeUs = stats.realTimeUs;
        result.dspLoadPercent = stats.dspLoadPercent;
        for (const NodeRuntime* state : nodesInIdOrder) {
            // Only nodes whose effect ran in the last stored block get an entry; a bypassed or
            // unreached node is absent rather than shown as 0.
            if (state->slot < stats.nodeTimed.size() && stats.nodeTimed[state->slot] != 0) {
                result.nodeProcessingTimesUs[state->id] = stats.nodeTimeUs[state->slot];
                result.scopedNodeProcessingTimesUs[state->id] = stats.nodeTimeUs[state->slot];
            }
        }
    }
    for (const auto& [id, state] : nodeStates) {
        // A disabled node is bypassed by Process and so adds no delay.
        const int latency =
            state.processor != nullptr && state.processor->enabled ? state.processor->GetLatencySamples() : 0;
        result.nodeLatencySamples[id] = latency;
        result.scopedNodeLatencySamples[id] = latency;
    }
    return result;
}

// Finds the longest delay along any path by adding up in processing order. If one branch into a
// mixer has 64 samples and the other has 128 and then 32, the mixer starts from 160 and adds its
// own.
int SignalGraph::GetLatencySamples() const {
    std::map<std::string, int> latency;
    for (const auto& id : processingOrder) {
        int longest = 0;
        if (const auto incoming = incomingEdges.find(id); incoming != incomingEdges.end()) {
            for (const std::size_t index : incoming->second) {
                if (index >= definition.edges.size()) {
                    continue;
                }
                if (const auto source = latency.find(definition.edges[index].from); source != latency.end()) {
                    longest = std::max(longest, source->second);
                }
            }
        }
        const NodeRuntime* state = FindState(id);
        if (state != nullptr && state->processor != nullptr && state->processor->enabled) {
            longest += state->processor->GetLatencySamples();
        }
        latency[id] = longest;
    }
    if (const auto output = latency.find(kOutputNodeId); output != latency.end()) {
        return output->second;
    }
    // Without an ordered node under the reserved output id, the largest delay reached at any node
    // stands in; an empty graph gives 0.
    int largest = 0;
    for (const auto& [id, value] : latency) {
        largest = std::max(largest, value);
    }
    return largest;
}

} // namespace guitarfx
