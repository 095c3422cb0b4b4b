#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/CompositeEffectDefinition.h"
#include "tests/controller/ControllerTestSupport.h"

namespace guitarfx::testing {

// "from:port>to:port" with the gain behind "*" when it is not 1, in list order: a whole edge list
// compares in one line.
inline std::vector<std::string> EdgeList(const GraphDefinition& graph) {
    std::vector<std::string> edges;
    for (const GraphEdge& edge : graph.edges) {
        std::string text = edge.from + ":" + std::to_string(edge.fromPort) + ">" + edge.to + ":" +
                           std::to_string(edge.toPort);
        if (edge.gain != 1.0)
            text += "*" + nlohmann::json(edge.gain).dump();
        edges.push_back(std::move(text));
    }
    return edges;
}

inline std::vector<std::string> NodeIds(const GraphDefinition& graph) {
    std::vector<std::string> ids;
    for (const GraphNode& node : graph.nodes)
        ids.push_back(node.id);
    return ids;
}

// __input__ -> one gain node per id, in a row -> __output__.
inline Preset MakeNamedChain(const std::string& presetId, std::initializer_list<const char*> nodeIds,
                             const char* type = kGainTypeKey) {
    Preset preset;
    preset.id = presetId;
    preset.name = presetId;
    preset.graph.nodes.push_back({.id = kInputNodeId, .type = kInputNodeType});
    std::string previous = kInputNodeId;
    for (const char* id : nodeIds) {
        preset.graph.nodes.push_back({.id = id, .type = type});
        preset.graph.edges.push_back({.from = previous, .to = id});
        previous = id;
    }
    preset.graph.nodes.push_back({.id = kOutputNodeId, .type = kOutputNodeType});
    preset.graph.edges.push_back({.from = previous, .to = kOutputNodeId});
    return preset;
}

// "<prefix>1" holds one gain stage, "stage", between its input and output; "<prefix>K" holds one
// "<prefix>(K-1)" in its place, so a "<prefix>K" node nests K levels deep.
inline CompositeEffectDefinition NestedComposite(const std::string& prefix, int level) {
    CompositeEffectDefinition definition;
    definition.id = prefix + std::to_string(level);
    definition.name = "Nested";
    definition.category = "drive";
    definition.innerGraph = MakeNamedChain("", {"stage"}).graph;
    if (level > 1)
        definition.innerGraph.FindNode("stage")->type = kCompositeTypePrefix + prefix + std::to_string(level - 1);
    return definition;
}

inline nlohmann::json DefinitionJson(const CompositeEffectDefinition& definition) {
    nlohmann::json document;
    to_json(document, definition);
    return document;
}

// "<prefix>0" holds one gain stage and "<prefix>K" four "<prefix>(K-1)", each between its input
// and output: a "<prefix>K" node expands to 5, 19, 79, 319, 1279, 5119, ... nodes for K = 0, 1, ...
inline CompositeEffectDefinition Fan(const std::string& prefix, int level) {
    CompositeEffectDefinition definition;
    definition.id = prefix + std::to_string(level);
    definition.name = "Fan";
    definition.category = "drive";
    definition.author = "Tester";
    definition.tags = {"warm"};
    definition.innerGraph = MakeNamedChain("", {"stage"}).graph;
    if (level > 0) {
        const std::string below = kCompositeTypePrefix + prefix + std::to_string(level - 1);
        definition.innerGraph = MakeNamedChain("", {"a", "b", "c", "d"}, below.c_str()).graph;
    }
    return definition;
}

inline constexpr const char* kPastTheNodeBound = "the graph expands to more than 2048 nodes across its composite effects";

// A controller in a sandbox, started and with the page ready, so "state" goes out when sent.
class SignalPathEditTest : public ::testing::Test {
protected:
    void SetUp() override {
        controller.Initialize();
        Send({{"type", "uiReady"}});
        sandbox.host.ClearPostedTexts();
    }

    void Send(const nlohmann::json& message) { controller.HandleMessage(message.dump()); }

    void Load(const Preset& preset, const std::string& sceneId = {}) {
        nlohmann::json message = {{"type", "loadPreset"}, {"preset", nlohmann::json::parse(SerializePreset(preset))}};
        if (!sceneId.empty())
            message["sceneId"] = sceneId;
        Send(message);
        sandbox.host.ClearPostedTexts();
    }

    // The replies an edit sends; the calibration queue's own progress messages, which a model
    // binding starts, are left out.
    std::vector<std::string> Types() const {
        std::vector<std::string> types = sandbox.host.MessageTypes();
        std::erase_if(types, [](const std::string& type) { return type.rfind("namCalibration", 0) == 0; });
        return types;
    }
    std::vector<nlohmann::json> Replies(const std::string& type) const { return sandbox.host.MessagesOfType(type); }

    // The one "error" sent, as {"message", "detail"}; a test fails when there is not exactly one.
    nlohmann::json OnlyError() const {
        const std::vector<nlohmann::json> errors = Replies("error");
        EXPECT_EQ(errors.size(), 1u) << nlohmann::json(Types()).dump();
        if (errors.empty())
            return nullptr;
        return {{"message", errors.front().value("message", "")}, {"detail", errors.front().value("detail", "")}};
    }

    const Preset& Current() const { return *controller.GetCurrentPreset(); }
    const GraphDefinition& CurrentGraph() const { return Current().graph; }
    const GraphNode* CurrentNode(const std::string& id) const { return Current().graph.FindNode(id); }

    void SaveComposite(const CompositeEffectDefinition& definition) {
        Send({{"type", "saveCompositeDefinition"}, {"definition", DefinitionJson(definition)}});
    }

    // Plays the preset, whose nodes of type "composite:grown" expand to 319 nodes each.
    void PlayWithGrownComposite(const Preset& preset) {
        for (int level = 0; level <= 4; ++level)
            SaveComposite(Fan("g", level));
        CompositeEffectDefinition grown = Fan("g", 3);
        grown.id = "grown";
        SaveComposite(grown);
        Load(preset);
        ASSERT_EQ(controller.GetMixer().GetActivePresetIds(), std::vector<std::string>{preset.id});
    }
    // Saves "grown" anew with 1279 nodes (2561 for two uses): a definition within the bounds on its
    // own that takes a playing preset using it twice past the node bound.
    void GrowPastTheBound() {
        CompositeEffectDefinition grown = Fan("g", 4);
        grown.id = "grown";
        sandbox.host.ClearPostedTexts();
        SaveComposite(grown);
    }
    void PlayThenGrowPastTheBound(const Preset& preset) {
        PlayWithGrownComposite(preset);
        GrowPastTheBound();
    }

    // The definition of the node as the running slot built it.
    const GraphNode* RunningNode(const std::string& slotId, const std::string& nodeId) {
        const auto* slot = controller.GetMixer().FindSlot(slotId);
        return slot != nullptr ? slot->graph.GetDefinition().FindNode(nodeId) : nullptr;
    }

    ControllerSandbox sandbox;
    PluginController controller{sandbox.host};
};

} // namespace guitarfx::testing
