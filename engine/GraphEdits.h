#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/GraphDefinition.h"

namespace guitarfx {

// The wiring edits the page makes on a chain of nodes with splitter-and-mixer branches. Every edit
// inserts into, or cuts out of, single edges; new nodes and edges go to the end of their lists and
// rewired edges keep their place. An edit that refuses returns the reason and leaves the graph as
// it was; none means it was made.

// An edge as the page names it; gain plays no part in matching.
struct EdgeKey {
    std::string from;
    std::string to;
    std::int32_t fromPort = 0;
    std::int32_t toPort = 0;
};

// The first edge with exactly these end points and ports.
std::optional<std::size_t> FindEdgeIndex(const GraphDefinition& graph, const EdgeKey& key);
// The first edge leaving the node at port 0, else the first leaving it at any port.
std::optional<std::size_t> FindEdgeAfterNode(const GraphDefinition& graph, const std::string& nodeId);

// The edge (A:p -> B:q, gain g) becomes A:p -> node:0 at gain 1 where it stands, and node:0 -> B:q
// at gain g is appended. Adds no node.
void InsertIntoEdge(GraphDefinition& graph, std::size_t edgeIndex, const std::string& nodeId);

// A new splitter and mixer pair ("split"/"mix", then numbered) put into the edge, both branches
// empty (splitter outputs 0 and 1 straight into mixer inputs 0 and 1); the splitter node, then the
// mixer node, are appended.
void InsertSplitIntoEdge(GraphDefinition& graph, std::size_t edgeIndex);

// A node of the effect type (kept as written, an alias included) with the registered name,
// category and parameter defaults; an unknown type gets category "utility" and its type as label.
GraphNode MakeEffectNode(const std::string& id, const std::string& effectType);

// The base itself when no node has it, else the base with 1, 2, 3, ... appended, the first free.
std::string MakeUniqueNodeId(const GraphDefinition& graph, const std::string& base);
// Kahn's method over every node id and every edge end point.
bool IsGraphAcyclic(const GraphDefinition& graph);

// Puts the node into the edge and appends it; refused when that makes a cycle.
std::optional<std::string> InsertNodeIntoEdge(GraphDefinition& graph, std::size_t edgeIndex, GraphNode node);
// Removes an empty split: the edge into the splitter takes over the mixer's outgoing edge. The two
// ids must name a splitter and a mixer node.
std::optional<std::string> CollapseSplit(GraphDefinition& graph, const std::string& splitterId,
                                         const std::string& mixerId);
// Gives the node a new effect of the same category with that effect's defaults, keeping its id,
// enabled state, place and edges. The input and output nodes are never replaced.
std::optional<std::string> ReplaceNodeEffect(GraphDefinition& graph, const std::string& nodeId,
                                             const std::string& newEffectType);
// Moves a node onto the edge named by `target` when both its ends are given, else behind
// `targetNodeId` (into the first edge leaving it).
std::optional<std::string> MoveNode(GraphDefinition& graph, const std::string& nodeId,
                                    const std::string& targetNodeId, const EdgeKey& target);
// Removes a node with exactly one edge in and one out and closes the gap.
std::optional<std::string> DeleteChainNode(GraphDefinition& graph, const std::string& nodeId);

// Merges what the update carries into the binding: non-empty texts, a set parameter value and a
// non-empty parameter map (replaced whole). A resource id clears the file path and a file path
// clears the resource id, so when both come the file path stays.
void MergeResourceBinding(ResourceBinding& binding, const ResourceBinding& update);

} // namespace guitarfx
