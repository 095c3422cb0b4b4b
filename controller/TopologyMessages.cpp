/*
 * Handles the page's edits to the shape of the active graph: adding, splitting, collapsing,
 * replacing, reordering and deleting. A handler reads and checks its message, takes a snapshot,
 * changes the graph in place and hands the snapshot to CommitGraphEdit. The commit checks the
 * expansion limits and then either applies the preset or, during a composite edit, sends the
 * composite's state. A refusal at either stage goes through RefuseGraphEdit, which puts the
 * snapshot back and tells the page why, so the snapshot must come before the first change.
 */
#include "controller/PluginController.h"

#include <algorithm>
#include <chrono>

#include "engine/CompositeExpansion.h"
#include "engine/EffectRegistry.h"
#include "engine/GraphEdits.h"
#include "engine/JsonRead.h"
#include "engine/SignalGraph.h"

namespace guitarfx {

using nlohmann::json;

namespace {

// This one is a reason, sent as the detail of an error; the constants below it are the headlines
// that go with a reason.
constexpr const char* kNoActiveGraph = "No active preset or composite";
constexpr const char* kAddFailed = "Add node failed";
constexpr const char* kSplitFailed = "Split failed";
constexpr const char* kCollapseFailed = "Collapse split failed";
constexpr const char* kReplaceFailed = "Replace node failed";
constexpr const char* kReorderFailed = "Reorder node failed";
constexpr const char* kDeleteFailed = "Delete node failed";

// Missing ports count as port 0, so an edge given by its two ends alone means the one between
// their first ports.
EdgeKey ReadEdgeKey(const json& edge) {
    return {.from = edge.value("from", std::string()),
            .to = edge.value("to", std::string()),
            .fromPort = detail::ReadInt32(edge, "fromPort", 0),
            .toPort = detail::ReadInt32(edge, "toPort", 0)};
}

// "edge" counts only when it is an object; otherwise its ends are empty.
EdgeKey ReadOptionalEdge(const json& message) {
    const auto edge = message.find("edge");
    return edge != message.end() && edge->is_object() ? ReadEdgeKey(*edge) : EdgeKey{};
}

// What the page adds to a new or replaced node: string config values, a label, a category.
struct NodeOptions {
    std::string label;
    std::string category;
    json config = json::object();

    static NodeOptions Read(const json& message) {
        NodeOptions options{message.value("label", std::string()), message.value("category", std::string())};
        if (const auto config = message.find("config"); config != message.end()) {
            // Checked while the message is read, which the handlers do before they take a snapshot
            // or touch the graph.
            detail::RequireObject(*config);
            options.config = *config;
        }
        return options;
    }

    // Merges into what the node already has: config keys that are not named keep their values,
    // entries that are not strings are skipped, and an empty label or category changes nothing.
    void ApplyTo(GraphNode& node) const {
        for (const auto& [key, value] : config.items()) {
            if (value.is_string())
                node.config[key] = value.get<std::string>();
        }
        if (!label.empty())
            node.label = label;
        if (!category.empty())
            node.category = category;
    }
};

} // namespace

std::string PluginController::MakeUniqueNodeId(const GraphDefinition& graph, const std::string& base) {
    return guitarfx::MakeUniqueNodeId(graph, base);
}

bool PluginController::IsGraphAcyclic(const GraphDefinition& graph) {
    return guitarfx::IsGraphAcyclic(graph);
}

std::string PluginController::MakeEffectNodeId(const GraphDefinition& graph, const std::string& effectType) {
    // 100-nanosecond steps since 1970; two nodes made within one step still get different ids.
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    const auto now = std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Takes the clock or one more than the last id used, whichever is larger, so ids keep rising
    // even if the clock is set back. With a last value of 500 and a clock at 480 or 500, the
    // result is 501. A negative time becomes 0 before the unsigned cast, which would otherwise
    // make it huge.
    std::uint64_t ticks = std::max(static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)), lastNodeIdTicks + 1);
    std::string id = effectType + "_" + std::to_string(ticks);
    // The graph may already hold this id, for instance from a loaded preset, so the number is
    // raised until it is free.
    while (graph.FindNode(id) != nullptr)
        id = effectType + "_" + std::to_string(++ticks);
    // Stores the number after any such raising, so the next call starts beyond it.
    lastNodeIdTicks = ticks;
    return id;
}

// These three members are what RefuseGraphEdit restores; an edit that changes other controller
// state would need that state added here too.
PluginController::GraphEditSnapshot PluginController::TakeGraphEditSnapshot() const {
    return {currentPreset, activeSceneId, compositeEditState};
}

// Moves the contents out of the snapshot, so a snapshot can serve one refusal only. The state is
// back in place before the error is sent.
void PluginController::RefuseGraphEdit(GraphEditSnapshot& before, const std::string& failure,
                                       const std::string& reason) {
    currentPreset = std::move(before.preset);
    activeSceneId = std::move(before.sceneId);
    compositeEditState = std::move(before.composite);
    SendError(failure, reason);
}

// Syncs the scene graph before applying, so that the edit is part of the preset handed to
// ApplyPreset. Returns false after a failure that has already been undone and reported.
bool PluginController::ReapplyEditedPreset(GraphEditSnapshot& before, const std::string& failure) {
    try {
        SyncActiveSceneGraph();
        ApplyPreset(*currentPreset);
    } catch (const std::exception& error) {
        // Nothing was swapped in: the preset that plays is the one the snapshot holds.
        RefuseGraphEdit(before, failure, error.what());
        return false;
    }
    return true;
}

// Expects the graph to be changed already and the snapshot to predate that change. False means the
// edit was undone and the page told, so a caller has nothing left to do.
bool PluginController::CommitGraphEdit(GraphEditSnapshot before, const std::string& failure) {
    if (const GraphDefinition* graph = GetActiveGraph()) {
        // Checked before anything is applied or sent, and for presets and composites alike.
        if (const auto excess = FindExpansionExcess(*graph)) {
            RefuseGraphEdit(before, failure, *excess);
            return false;
        }
    }
    // A composite edit ends here: the preset is not applied again, and the page gets the
    // composite's state instead of the full one.
    if (compositeEditState) {
        SettleResourcePreview();
        SendCompositeEditState();
        return true;
    }
    if (!currentPreset)
        return true;
    // Comes before the preview is settled, so a refused edit leaves the preview alone.
    if (!ReapplyEditedPreset(before, failure))
        return false;
    // A previewed node that was replaced or removed took its preview with it.
    SettleResourcePreview();
    SendState();
    return true;
}

void PluginController::HandleAddSignalPathNodeRequest(const json& message) {
    const std::string effectType = message.value("effectType", std::string());
    const std::string insertAfter = message.value("insertAfter", std::string());
    const NodeOptions options = NodeOptions::Read(message);
    const EdgeKey edge = ReadOptionalEdge(message);
    auto refuse = [this](const std::string& detail) { SendError(kAddFailed, detail); };
    // Accepts either way of naming the place, but an edge needs just its "from" to pass here; the
    // lookup below asks for both ends.
    if (effectType.empty() || (insertAfter.empty() && edge.from.empty()))
        return refuse("Missing effectType or insertion target (insertAfter/edge)");
    GraphDefinition* graph = GetActiveGraph();
    if (graph == nullptr)
        return refuse(kNoActiveGraph);
    // An edge with both ends wins over insertAfter. With one end missing, insertAfter decides,
    // even if the edge's "from" was given.
    const std::optional<std::size_t> target =
        !edge.from.empty() && !edge.to.empty() ? FindEdgeIndex(*graph, edge) : FindEdgeAfterNode(*graph, insertAfter);
    if (!target)
        return refuse("Could not find target edge for insertion");

    // The graph has its one input and one output; a second of either takes the signal away.
    if (effectType == kInputNodeType || effectType == kOutputNodeType)
        return refuse("Cannot add input/output nodes");
    GraphEditSnapshot before = TakeGraphEditSnapshot();
    // The type is compared in its resolved form, so another id that resolves to the splitter is
    // caught as well. It inserts a whole split, and the page's label, category and config are not
    // used for it.
    if (EffectRegistry::Instance().ResolveTypeId(effectType) == kSplitterTypeKey) {
        InsertSplitIntoEdge(*graph, *target);
    } else {
        GraphNode node = MakeEffectNode(MakeEffectNodeId(*graph, effectType), effectType);
        // Applied while the node is still a local value, before it is moved into the graph.
        options.ApplyTo(node);
        if (const auto refusal = InsertNodeIntoEdge(*graph, *target, std::move(node)))
            return RefuseGraphEdit(before, kAddFailed, *refusal);
    }
    static_cast<void>(CommitGraphEdit(std::move(before), kAddFailed));
}

void PluginController::HandleSplitSignalPathEdgeRequest(const json& message) {
    auto refuse = [this](const std::string& detail) { SendError(kSplitFailed, detail); };
    GraphDefinition* graph = GetActiveGraph();
    if (graph == nullptr)
        return refuse(kNoActiveGraph);
    const auto member = message.find("edge");
    if (member == message.end() || !member->is_object())
        return refuse("Missing edge payload");
    const EdgeKey edge = ReadEdgeKey(*member);
    if (edge.from.empty() || edge.to.empty())
        return refuse("Edge is missing from/to");
    const std::optional<std::size_t> target = FindEdgeIndex(*graph, edge);
    if (!target)
        return refuse("Target edge not found");
    // The target index was found just above and stays valid, since taking the snapshot changes
    // nothing in the graph.
    GraphEditSnapshot before = TakeGraphEditSnapshot();
    InsertSplitIntoEdge(*graph, *target);
    static_cast<void>(CommitGraphEdit(std::move(before), kSplitFailed));
}

void PluginController::HandleCollapseSignalPathSplitRequest(const json& message) {
    const std::string splitterId = message.value("splitterId", std::string());
    const std::string mixerId = message.value("mixerId", std::string());
    auto refuse = [this](const std::string& detail) { SendError(kCollapseFailed, detail); };
    GraphDefinition* graph = GetActiveGraph();
    if (graph == nullptr)
        return refuse(kNoActiveGraph);
    if (splitterId.empty() || mixerId.empty())
        return refuse("Missing splitterId/mixerId");
    GraphEditSnapshot before = TakeGraphEditSnapshot();
    // The snapshot goes back on refusal, so it does not matter how far the collapse had got.
    if (const auto refusal = CollapseSplit(*graph, splitterId, mixerId))
        return RefuseGraphEdit(before, kCollapseFailed, *refusal);
    static_cast<void>(CommitGraphEdit(std::move(before), kCollapseFailed));
}

void PluginController::HandleReplaceSignalPathNodeRequest(const json& message) {
    const std::string nodeId = message.value("nodeId", std::string());
    const std::string newType = message.value("newEffectType", std::string());
    const NodeOptions options = NodeOptions::Read(message);
    auto refuse = [this](const std::string& detail) { SendError(kReplaceFailed, detail); };
    if (nodeId.empty() || newType.empty())
        return refuse("Missing nodeId or newEffectType parameter");
    GraphDefinition* graph = GetActiveGraph();
    if (graph == nullptr)
        return refuse(kNoActiveGraph);
    GraphEditSnapshot before = TakeGraphEditSnapshot();
    if (const auto refusal = ReplaceNodeEffect(*graph, nodeId, newType))
        return RefuseGraphEdit(before, kReplaceFailed, *refusal);
    // Runs after the replacement so that the page's values win over those the new effect brought.
    // It relies on a successful replacement keeping the node under its old id.
    options.ApplyTo(*graph->FindNode(nodeId));
    static_cast<void>(CommitGraphEdit(std::move(before), kReplaceFailed));
}

void PluginController::HandleReorderSignalPathNodeRequest(const json& message) {
    const std::string nodeId = message.value("nodeId", std::string());
    const std::string targetNodeId = message.value("targetNodeId", std::string());
    const EdgeKey edge = ReadOptionalEdge(message);
    // An incomplete request is dropped without a message; a missing graph, below, is reported.
    if (nodeId.empty() || (targetNodeId.empty() && edge.from.empty()))
        return;
    GraphDefinition* graph = GetActiveGraph();
    if (graph == nullptr)
        return SendError(kReorderFailed, kNoActiveGraph);
    GraphEditSnapshot before = TakeGraphEditSnapshot();
    // Target node and edge are both passed on, and either may be empty, though not both the node
    // and the edge's "from".
    if (const auto refusal = MoveNode(*graph, nodeId, targetNodeId, edge))
        return RefuseGraphEdit(before, kReorderFailed, *refusal);
    static_cast<void>(CommitGraphEdit(std::move(before), kReorderFailed));
}

void PluginController::HandleDeleteSignalPathNodeRequest(const json& message) {
    const std::string nodeId = message.value("nodeId", std::string());
    // A request without an id is dropped silently, as in the reorder handler.
    if (nodeId.empty())
        return;
    GraphDefinition* graph = GetActiveGraph();
    if (graph == nullptr)
        return SendError(kDeleteFailed, kNoActiveGraph);
    GraphEditSnapshot before = TakeGraphEditSnapshot();
    if (const auto refusal = DeleteChainNode(*graph, nodeId))
        return RefuseGraphEdit(before, kDeleteFailed, *refusal);
    static_cast<void>(CommitGraphEdit(std::move(before), kDeleteFailed));
}

} // namespace guitarfx
