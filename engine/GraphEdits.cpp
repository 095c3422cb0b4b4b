/*
 * Edits a signal graph in place: inserting, moving, replacing and deleting effect nodes, and
 * adding or collapsing parallel splits. Edits that can be refused return an error text, or nothing
 * on success, and leave the graph as it was when they refuse. Most of them rest on two opposite
 * steps: InsertIntoEdge puts a node id between the ends of an edge, and CutOut joins the edges
 * around a node. Edges are addressed by their index in the list, which holds only until the list
 * changes. Nodes and edges are linked by id alone, so both lists have to be kept in step.
 */
#include "engine/GraphEdits.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/EffectRegistry.h"
#include "engine/SignalGraph.h"

namespace guitarfx {
namespace {

// Accepts the short names as well as the registry keys, because a node's type may hold either.
bool IsSplitOrMixType(const std::string& type) {
    return type == "splitter" || type == "mixer" || type == kSplitterTypeKey || type == kMixerTypeKey;
}

std::optional<std::size_t> FindFirstEdge(const GraphDefinition& graph, bool leaving, const std::string& nodeId) {
    for (std::size_t i = 0; i < graph.edges.size(); ++i) {
        if ((leaving ? graph.edges[i].from : graph.edges[i].to) == nodeId)
            return i;
    }
    return std::nullopt;
}

// The edge into the node takes the target of the edge out of it; the edge out is removed.
void CutOut(GraphDefinition& graph, std::size_t inIndex, std::size_t outIndex) {
    const GraphEdge out = graph.edges[outIndex];
    // This edge keeps its source and source port but takes over the gain of the edge out. That
    // mirrors InsertIntoEdge, which sets the incoming edge to 1.0 and lets the onward edge carry
    // the gain.
    GraphEdge& in = graph.edges[inIndex];
    in.to = out.to;
    in.toPort = out.toPort;
    in.gain = out.gain;
    // Erased last, since removing an element shifts the indices behind it and inIndex may be one
    // of them.
    graph.edges.erase(graph.edges.begin() + static_cast<std::ptrdiff_t>(outIndex));
}

GraphNode MakeUtilityNode(const std::string& id, const char* type, const char* label) {
    GraphNode node;
    node.id = id;
    node.type = type;
    node.category = "utility";
    node.label = label;
    return node;
}

} // namespace

std::optional<std::size_t> FindEdgeIndex(const GraphDefinition& graph, const EdgeKey& key) {
    for (std::size_t i = 0; i < graph.edges.size(); ++i) {
        const GraphEdge& edge = graph.edges[i];
        // Ports are part of the match because two edges can join the same nodes: the branches of
        // an empty split differ only in their ports, 0 to 0 and 1 to 1.
        if (edge.from == key.from && edge.to == key.to && edge.fromPort == key.fromPort && edge.toPort == key.toPort)
            return i;
    }
    return std::nullopt;
}

// Prefers an edge leaving port 0 and otherwise takes the first edge leaving the node from any
// port.
std::optional<std::size_t> FindEdgeAfterNode(const GraphDefinition& graph, const std::string& nodeId) {
    for (std::size_t i = 0; i < graph.edges.size(); ++i) {
        if (graph.edges[i].from == nodeId && graph.edges[i].fromPort == 0)
            return i;
    }
    return FindFirstEdge(graph, true, nodeId);
}

// Changes edges only; the caller adds the node. Inserting N into an edge from A port 1 to B port 2
// with gain 0.5 gives A port 1 to N port 0 at 1.0, and N port 0 to B port 2 at 0.5. The index must
// be valid, as it is not checked.
void InsertIntoEdge(GraphDefinition& graph, std::size_t edgeIndex, const std::string& nodeId) {
    GraphEdge& edge = graph.edges[edgeIndex];
    // Built before the edge is redirected, while it still holds the old target and gain. The
    // push_back below may move the list, so the edge reference is not used after it.
    GraphEdge onward{.from = nodeId, .to = edge.to, .fromPort = 0, .toPort = edge.toPort, .gain = edge.gain};
    edge.to = nodeId;
    edge.toPort = 0;
    edge.gain = 1.0;
    graph.edges.push_back(std::move(onward));
}

// Puts a splitter and a mixer into the edge, joined by two direct branches on ports 0 and 1. The
// old target, port and gain move to the edge leaving the mixer. This empty split is the shape that
// CollapseSplit accepts.
void InsertSplitIntoEdge(GraphDefinition& graph, std::size_t edgeIndex) {
    const std::string splitterId = MakeUniqueNodeId(graph, "split");
    const std::string mixerId = MakeUniqueNodeId(graph, "mix");
    GraphEdge& edge = graph.edges[edgeIndex];
    GraphEdge onward{.from = mixerId, .to = edge.to, .fromPort = 0, .toPort = edge.toPort, .gain = edge.gain};
    edge.to = splitterId;
    edge.toPort = 0;
    edge.gain = 1.0;
    graph.edges.push_back({.from = splitterId, .to = mixerId, .fromPort = 0, .toPort = 0, .gain = 1.0});
    graph.edges.push_back({.from = splitterId, .to = mixerId, .fromPort = 1, .toPort = 1, .gain = 1.0});
    graph.edges.push_back(std::move(onward));
    graph.nodes.push_back(MakeUtilityNode(splitterId, kSplitterTypeKey, "Splitter"));
    graph.nodes.push_back(MakeUtilityNode(mixerId, kMixerTypeKey, "Mixer"));
}

// A type the registry does not know still gives a node, labelled with the type text and without
// parameters. The type is stored as passed, so an alias stays an alias.
GraphNode MakeEffectNode(const std::string& id, const std::string& effectType) {
    GraphNode node;
    node.id = id;
    node.type = effectType;
    if (const auto definition = EffectRegistry::Instance().GetDefinition(effectType)) {
        node.label = definition->name;
        node.category = definition->category;
        for (const ParameterDescriptor& parameter : definition->parameters)
            node.params[parameter.key] = parameter.defaultValue;
    } else {
        node.category = "utility";
        node.label = effectType;
    }
    return node;
}

// Tries the base itself, then numbers from 1: with "split" and "split1" taken, the result is
// "split2". The id is not reserved until a node with it is added.
std::string MakeUniqueNodeId(const GraphDefinition& graph, const std::string& base) {
    if (graph.FindNode(base) == nullptr)
        return base;
    for (std::size_t suffix = 1;; ++suffix) {
        std::string candidate = base + std::to_string(suffix);
        if (graph.FindNode(candidate) == nullptr)
            return candidate;
    }
}

// Repeatedly takes away vertices that have no incoming edge left. Those on a circle never get that
// far, so fewer are visited than exist: for A to B to A both start at 1, none is ready, and 0 of 2
// are visited. An empty graph counts as acyclic.
bool IsGraphAcyclic(const GraphDefinition& graph) {
    std::unordered_map<std::string, std::size_t> inDegree;
    std::unordered_map<std::string, std::vector<const std::string*>> successors;
    for (const GraphNode& node : graph.nodes)
        inDegree.try_emplace(node.id, 0);
    for (const GraphEdge& edge : graph.edges) {
        // Edge ends that name no node become vertices too, so the lookup of a successor further
        // down always finds an entry.
        inDegree.try_emplace(edge.from, 0);
        ++inDegree[edge.to];
        successors[edge.from].push_back(&edge.to);
    }
    std::deque<const std::string*> ready;
    // The queue holds pointers to the map's keys, which stay valid because nothing is added to the
    // map after this point.
    for (const auto& [id, degree] : inDegree) {
        if (degree == 0)
            ready.push_back(&id);
    }
    std::size_t visited = 0;
    while (!ready.empty()) {
        const std::string* vertex = ready.front();
        ready.pop_front();
        ++visited;
        const auto next = successors.find(*vertex);
        if (next == successors.end())
            continue;
        for (const std::string* successor : next->second) {
            const auto entry = inDegree.find(*successor);
            // Parallel edges are counted twice in the degree and listed twice as successors, so
            // the count still reaches zero exactly once.
            if (--entry->second == 0)
                ready.push_back(&entry->first);
        }
    }
    return visited == inDegree.size();
}

std::optional<std::string> InsertNodeIntoEdge(GraphDefinition& graph, std::size_t edgeIndex, GraphNode node) {
    // The edges need a full copy because one is altered in place. For the nodes a count is enough,
    // as the new one goes to the end and can be cut off again.
    const std::vector<GraphEdge> keptEdges = graph.edges;
    const std::size_t keptNodeCount = graph.nodes.size();
    InsertIntoEdge(graph, edgeIndex, node.id);
    graph.nodes.push_back(std::move(node));
    // A node with a fresh id cannot close a circle, but one whose id already appears in edges can.
    // A graph that was circular beforehand is refused as well.
    if (!IsGraphAcyclic(graph)) {
        graph.edges = keptEdges;
        graph.nodes.resize(keptNodeCount);
        return "Operation would create a cycle";
    }
    return std::nullopt;
}

std::optional<std::string> CollapseSplit(GraphDefinition& graph, const std::string& splitterId,
                                         const std::string& mixerId) {
    // Two plain effects in a row look like an empty split too; collapsing them would delete both.
    auto isOfType = [&](const std::string& id, const char* typeKey) {
        const GraphNode* node = graph.FindNode(id);
        // Resolves aliases, so a node stored with a short type name is compared by its registry
        // key.
        return node != nullptr && EffectRegistry::Instance().ResolveTypeId(node->type) == typeKey;
    };
    if (!isOfType(splitterId, kSplitterTypeKey) || !isOfType(mixerId, kMixerTypeKey))
        return "splitterId/mixerId must name a splitter and a mixer";
    std::vector<std::size_t> branches;
    std::optional<std::size_t> leavingMixer;
    std::optional<std::size_t> enteringSplitter;
    std::size_t edgesEnteringSplitter = 0;
    for (std::size_t i = 0; i < graph.edges.size(); ++i) {
        const GraphEdge& edge = graph.edges[i];
        if (edge.from == splitterId)
            branches.push_back(i);
        if (edge.from == mixerId)
            leavingMixer = i;
        if (edge.to == splitterId) {
            enteringSplitter = i;
            ++edgesEnteringSplitter;
        }
    }
    // A second edge into the splitter would be left pointing at a node that is gone.
    if (!enteringSplitter || !leavingMixer || edgesEnteringSplitter > 1)
        return "Split is not connected correctly";
    // all_of is true for an empty range, so a splitter without branches has to be ruled out
    // separately.
    const bool empty = !branches.empty() && std::all_of(branches.begin(), branches.end(), [&](std::size_t i) {
        return graph.edges[i].to == mixerId;
    });
    if (!empty)
        return "Can only collapse an empty split (remove branch effects first)";

    // Copied because the original edge leaves the mixer and is erased below.
    const GraphEdge onward = graph.edges[*leavingMixer];
    GraphEdge& entering = graph.edges[*enteringSplitter];
    entering.to = onward.to;
    entering.toPort = onward.toPort;
    entering.gain = onward.gain;
    // The entering edge already points past the mixer, so it survives. Removing edges by either
    // end clears the branches, the mixer's output and anything else that led into the mixer.
    std::erase_if(graph.edges, [&](const GraphEdge& edge) {
        return edge.from == splitterId || edge.from == mixerId || edge.to == mixerId;
    });
    std::erase_if(graph.nodes, [&](const GraphNode& node) { return node.id == splitterId || node.id == mixerId; });
    return std::nullopt;
}

// The category must stay the same, but a node whose current type is unregistered has no category
// to compare and may become any registered effect.
std::optional<std::string> ReplaceNodeEffect(GraphDefinition& graph, const std::string& nodeId,
                                             const std::string& newEffectType) {
    GraphNode* node = graph.FindNode(nodeId);
    if (node == nullptr)
        return "Node not found: " + nodeId;
    if (node->id == kInputNodeId || node->id == kOutputNodeId || node->type == kInputNodeType ||
        node->type == kOutputNodeType)
        return "Cannot replace input/output nodes";
    const EffectRegistry& registry = EffectRegistry::Instance();
    const auto newDefinition = registry.GetDefinition(newEffectType);
    if (!newDefinition)
        return "Unknown effect type: " + newEffectType;
    if (const auto oldDefinition = registry.GetDefinition(node->type);
        oldDefinition && oldDefinition->category != newDefinition->category)
        return "Cannot replace effect with different category";

    // Starts again from the new type's defaults, so old parameters, config and resources are
    // dropped. Keeping the id leaves the edges attached, and the enabled state is carried over.
    GraphNode replaced = MakeEffectNode(node->id, newEffectType);
    replaced.enabled = node->enabled;
    *node = std::move(replaced);
    return std::nullopt;
}

// Cuts the node out of its place and inserts it into another edge. Moving N in A to N to B to C
// onto the edge from B to C first gives A to B to C, then A to B to N to C.
std::optional<std::string> MoveNode(GraphDefinition& graph, const std::string& nodeId,
                                    const std::string& targetNodeId, const EdgeKey& target) {
    const GraphNode* node = graph.FindNode(nodeId);
    if (node == nullptr)
        return "Node not found";
    if (IsSplitOrMixType(node->type))
        return "Cannot move splitter/mixer nodes";
    const auto in = FindFirstEdge(graph, false, nodeId);
    const auto out = FindFirstEdge(graph, true, nodeId);
    if (!in || !out)
        return "Missing edges";

    // Saved before the first change so that refuse can put the edges back. The nodes are not
    // touched by a move and need no copy.
    const std::vector<GraphEdge> keptEdges = graph.edges;
    CutOut(graph, *in, *out);
    auto refuse = [&](const char* detail) {
        graph.edges = keptEdges;
        return std::optional<std::string>(detail);
    };
    std::optional<std::size_t> into;
    // With both ends given, the key must match an edge exactly, ports included. Otherwise the node
    // goes into the first edge leaving targetNodeId.
    if (!target.from.empty() && !target.to.empty()) {
        if (target.from == nodeId || target.to == nodeId)
            return refuse("Cannot move node onto itself");
        // Searched after the cut, so the key is matched against the chain as it looks without the
        // node.
        into = FindEdgeIndex(graph, target);
        if (!into)
            return refuse("Cannot find target edge");
    } else {
        if (graph.FindNode(targetNodeId) == nullptr)
            return refuse("Target node not found");
        into = FindFirstEdge(graph, true, targetNodeId);
        if (!into)
            return refuse("Cannot find target position");
    }
    InsertIntoEdge(graph, *into, nodeId);
    return std::nullopt;
}

std::optional<std::string> DeleteChainNode(GraphDefinition& graph, const std::string& nodeId) {
    if (graph.FindNode(nodeId) == nullptr)
        return "Node not found: " + nodeId;
    std::size_t entering = 0;
    std::size_t leaving = 0;
    for (const GraphEdge& edge : graph.edges) {
        entering += edge.to == nodeId ? 1 : 0;
        leaving += edge.from == nodeId ? 1 : 0;
    }
    // Also refuses a node without an edge on one side, such as the ends of a chain, since there
    // would be nothing to join.
    if (entering != 1 || leaving != 1)
        return "Node has multiple connections. Remove branch effects first.";
    // Joins the neighbours first; erasing the node alone would leave edges naming an id the graph
    // no longer holds.
    CutOut(graph, *FindFirstEdge(graph, false, nodeId), *FindFirstEdge(graph, true, nodeId));
    std::erase_if(graph.nodes, [&](const GraphNode& node) { return node.id == nodeId; });
    return std::nullopt;
}

// An empty field in the update means "keep", so this cannot clear a field by sending it empty.
void MergeResourceBinding(ResourceBinding& binding, const ResourceBinding& update) {
    if (!update.resourceType.empty())
        binding.resourceType = update.resourceType;
    if (!update.resourceId.empty()) {
        binding.resourceId = update.resourceId;
        binding.filePath.clear();
    }
    // A file path and a resource id replace each other, so the binding does not name two sources.
    // When the update brings both, this step runs last and the path wins.
    if (!update.filePath.empty()) {
        binding.filePath = update.filePath;
        binding.resourceId.clear();
    }
    if (!update.embeddedId.empty())
        binding.embeddedId = update.embeddedId;
    if (!update.parameterId.empty())
        binding.parameterId = update.parameterId;
    // Tests whether a value is present, not what it is, so an update to 0 is applied.
    if (update.parameterValue)
        binding.parameterValue = update.parameterValue;
    // Replaces the whole map: updating {a: 1, b: 2} with {a: 3} leaves only a.
    if (!update.parameters.empty())
        binding.parameters = update.parameters;
}

} // namespace guitarfx
