/*
 * Sends the six signal path edit messages and checks the graph that results, as text lists of
 * edges and node ids compared in stored order. Edit clears the host's record, notes the
 * state-change count and sends one message; ExpectCommitted or ExpectRefused then measures against
 * that note, so it has to follow its Edit directly. Most tests start from the chain A, B, C that
 * SetUp loads, and tables of refused messages can share one preset because a refusal changes
 * nothing. An edge reads "from:port>to:port", with "*gain" appended for the half-gain edge.
 */
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/PresetFile.h"
#include "engine/PresetJson.h"
#include "engine/SignalGraph.h"
#include "tests/controller/SignalPathEditSupport.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;
using Edges = std::vector<std::string>;

// Two types share the category "drive" and the third is a "reverb", which lets the replace test
// cover both an allowed and a refused swap.
constexpr const char* kDriveA = "test-drive-a";
constexpr const char* kDriveB = "test-drive-b";
constexpr const char* kRoom = "test-room";

EffectDefinition TestEffect(const char* name, const char* category, const char* key, double defaultValue) {
    EffectDefinition definition;
    definition.name = name;
    definition.category = category;
    definition.parameters.push_back({.key = key, .name = key, .defaultValue = defaultValue});
    return definition;
}

class TopologyMessages : public SignalPathEditTest {
protected:
    // The effect types are members and so already exist by now: gtest constructs the fixture
    // before it calls SetUp.
    void SetUp() override {
        SignalPathEditTest::SetUp();
        Load(AbcChain());
    }

    // A -> B -> C, the edge into C at half gain: an edit must carry it over to the edge it rewires.
    static Preset AbcChain() {
        Preset chain = MakeNamedChain("abc", {"A", "B", "C"});
        // The edges run input to A, A to B, B to C, C to output, so index 2 is the one into C.
        chain.graph.edges[2].gain = 0.5;
        return chain;
    }

    // One edit; a successful one rebuilds the running preset once and sends one "state" at once.
    void Edit(json message, const std::string& type) {
        message["type"] = type;
        // Both resets come before the send: the edit answers at once, with no timer tick, and
        // anything left over would be counted as its result.
        sandbox.host.ClearPostedTexts();
        appliesBefore = sandbox.host.stateChangeNotices.load();
        Send(message);
    }
    // Works only for a preset with the id "abc", the mixer slot it looks up, so a test that loads
    // its own chain has to reuse that id to call it. Three copies of the graph have to agree after
    // an edit: the mixer's, the working preset's and the active scene's.
    void ExpectCommitted() {
        EXPECT_EQ(Types(), std::vector<std::string>({"state", "compositeLibrary", "effectCatalog"}));
        EXPECT_EQ(sandbox.host.stateChangeNotices.load(), appliesBefore + 1);
        // What runs is what the page sees.
        EXPECT_EQ(EdgeList(controller.GetMixer().FindSlot("abc")->graph.GetDefinition()), EdgeList(CurrentGraph()));
        EXPECT_EQ(EdgeList(Current().FindScene(controller.GetActiveSceneId())->graph), EdgeList(CurrentGraph()));
    }
    // A refused edit answers with the error alone: no "state", no rebuild, and both lists as they
    // were. Node ids are compared but not their types, labels or parameters.
    void ExpectRefused(const std::string& message, const std::string& detail, const Edges& edges,
                       const std::vector<std::string>& nodes) {
        EXPECT_EQ(OnlyError(), json({{"message", message}, {"detail", detail}}));
        EXPECT_EQ(Types(), std::vector<std::string>{"error"});
        EXPECT_EQ(sandbox.host.stateChangeNotices.load(), appliesBefore);
        EXPECT_EQ(EdgeList(CurrentGraph()), edges);
        EXPECT_EQ(NodeIds(CurrentGraph()), nodes);
    }
    // Holds right after an add, since new nodes go to the end of the list, even behind the output
    // node. After adding a "splitter" it would name the mixer, the later of the pair.
    std::string AddedNodeId() const { return CurrentGraph().nodes.back().id; }

    const Edges abc = {"__input__:0>A:0", "A:0>B:0", "B:0>C:0*0.5", "C:0>__output__:0"};
    const std::vector<std::string> abcNodes = {"__input__", "A", "B", "C", "__output__"};
    int appliesBefore = 0;
    ScopedEffectType driveA{kDriveA, TestEffect("Drive A", "drive", "gain", 0.5)};
    ScopedEffectType driveB{kDriveB, TestEffect("Drive B", "drive", "tone", 0.25)};
    ScopedEffectType room{kRoom, TestEffect("Room", "reverb", "size", 0.8)};
};

TEST_F(TopologyMessages, AddInsertsAfterANodeOrIntoANamedEdge) {
    Edit({{"effectType", kDriveA}, {"insertAfter", "B"}}, "addSignalPathNode");
    ExpectCommitted();
    const std::string n = AddedNodeId();
    // B's outgoing edge is redirected in place and loses its gain; the new edge to C is appended
    // and takes the 0.5 over.
    EXPECT_EQ(EdgeList(CurrentGraph()),
              Edges({"__input__:0>A:0", "A:0>B:0", "B:0>" + n + ":0", "C:0>__output__:0", n + ":0>C:0*0.5"}));
    const GraphNode& node = *CurrentNode(n);
    EXPECT_EQ(node.type, kDriveA);
    EXPECT_EQ(node.label, "Drive A");
    EXPECT_EQ(node.category, "drive");
    EXPECT_EQ(node.params, (std::map<std::string, double>{{"gain", 0.5}}));
    EXPECT_TRUE(node.enabled);
    // The type, "_" and the clock in 100 ns steps since 1970 (17 digits today).
    const std::string prefix = std::string(kDriveA) + "_";
    ASSERT_TRUE(n.starts_with(prefix));
    EXPECT_GE(n.size() - prefix.size(), 17u);
    EXPECT_EQ(n.find_first_not_of("0123456789", prefix.size()), std::string::npos);

    // An edge with both ends wins over insertAfter; the page's label, category and string config stay.
    Edit({{"effectType", kDriveB},
          {"insertAfter", "B"},
          {"edge", {{"from", "A"}, {"to", "B"}}},
          {"label", "Mine"},
          {"category", "custom"},
          {"config", {{"mode", "hot"}, {"ignored", 3}}}},
         "addSignalPathNode");
    ExpectCommitted();
    const std::string m = AddedNodeId();
    EXPECT_NE(m, n);
    // Index 1 held A to B. It now ends at the new node, and the edge from there to B is the last
    // one.
    EXPECT_EQ(CurrentGraph().edges[1].to, m);
    EXPECT_EQ(CurrentGraph().edges.back().from + ">" + CurrentGraph().edges.back().to, m + ">B");
    EXPECT_EQ(CurrentNode(m)->label, "Mine");
    EXPECT_EQ(CurrentNode(m)->category, "custom");
    // The number under "ignored" is dropped: config holds strings only.
    EXPECT_EQ(CurrentNode(m)->config, (std::map<std::string, std::string>{{"mode", "hot"}}));
}

TEST_F(TopologyMessages, AddRefusals) {
    struct Case {
        const char* name;
        json message;
        const char* detail;
    };
    // An edge object counts as a target even when half filled, so "from" alone gets past the
    // missing-target check and fails only in the search for an edge.
    const Case cases[] = {
        {"no effect type", {{"insertAfter", "A"}}, "Missing effectType or insertion target (insertAfter/edge)"},
        {"no target", {{"effectType", kDriveA}}, "Missing effectType or insertion target (insertAfter/edge)"},
        {"an edge with from only falls back to insertAfter", {{"effectType", kDriveA}, {"edge", {{"from", "A"}}}},
         "Could not find target edge for insertion"},
        {"nothing leaves the output node", {{"effectType", kDriveA}, {"insertAfter", "__output__"}},
         "Could not find target edge for insertion"},
        {"an edge that is not there", {{"effectType", kDriveA}, {"edge", {{"from", "A"}, {"to", "C"}}}},
         "Could not find target edge for insertion"},
        // A second input or output node in the chain silenced the preset.
        {"an input node", {{"effectType", "input"}, {"insertAfter", "A"}}, "Cannot add input/output nodes"},
        {"an output node", {{"effectType", "output"}, {"edge", {{"from", "A"}, {"to", "B"}}}},
         "Cannot add input/output nodes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Edit(c.message, "addSignalPathNode");
        ExpectRefused("Add node failed", c.detail, abc, abcNodes);
    }
}

TEST_F(TopologyMessages, AnAddThatWouldLeaveACycleIsRefusedWithTheListsRestored) {
    Preset looped = MakeNamedChain("abc", {"A", "B", "C"});
    // C back to B closes a loop that is there before the edit. Inserting after A adds no loop of
    // its own, yet the resulting graph as a whole is checked and refused.
    looped.graph.edges.push_back({.from = "C", .to = "B", .toPort = 1, .gain = 0.25});
    Load(looped);
    const Edges before = EdgeList(CurrentGraph());
    Edit({{"effectType", kDriveA}, {"insertAfter", "A"}}, "addSignalPathNode");
    ExpectRefused("Add node failed", "Operation would create a cycle", before, abcNodes);
}

TEST_F(TopologyMessages, SplitsGetNumberedIdsAndCollapseBackToTheOldEdge) {
    Edit({{"edge", {{"from", "B"}, {"to", "C"}}}}, "splitSignalPathEdge");
    ExpectCommitted();
    // B's edge is redirected to the splitter in place; the two branch edges and the one out of the
    // mixer are appended. The half gain ends up behind the mixer, so neither branch carries it.
    EXPECT_EQ(EdgeList(CurrentGraph()), Edges({"__input__:0>A:0", "A:0>B:0", "B:0>split:0", "C:0>__output__:0",
                                               "split:0>mix:0", "split:1>mix:1", "mix:0>C:0*0.5"}));
    const GraphNode& splitter = *CurrentNode("split");
    EXPECT_EQ(splitter.type, kSplitterTypeKey);
    EXPECT_EQ(splitter.label, "Splitter");
    EXPECT_EQ(CurrentNode("mix")->type, kMixerTypeKey);
    EXPECT_EQ(CurrentNode("mix")->category, "utility");

    // "splitter" through the add path, label ignored: the second pair is numbered.
    Edit({{"effectType", "splitter"}, {"insertAfter", "A"}, {"label", "ignored"}}, "addSignalPathNode");
    ExpectCommitted();
    EXPECT_EQ(NodeIds(CurrentGraph()),
              std::vector<std::string>({"__input__", "A", "B", "C", "__output__", "split", "mix", "split1", "mix1"}));
    EXPECT_EQ(CurrentNode("split1")->label, "Splitter");

    // The older pair goes first while the newer one still stands, so each collapse has to find its
    // own nodes by id. Afterwards even the order of edges and nodes matches the start.
    Edit({{"splitterId", "split"}, {"mixerId", "mix"}}, "collapseSignalPathSplit");
    ExpectCommitted();
    Edit({{"splitterId", "split1"}, {"mixerId", "mix1"}}, "collapseSignalPathSplit");
    ExpectCommitted();
    EXPECT_EQ(EdgeList(CurrentGraph()), abc);
    EXPECT_EQ(NodeIds(CurrentGraph()), abcNodes);
}

TEST_F(TopologyMessages, SplitAndCollapseRefusals) {
    Edit({{"edge", {{"from", "B"}, {"to", "C"}}}}, "splitSignalPathEdge");
    // Two edges run from the splitter to the mixer, so the ports are needed to pick one. The
    // effect on the second branch is what makes the last case below a refusal.
    Edit({{"effectType", kDriveA}, {"edge", {{"from", "split"}, {"to", "mix"}, {"fromPort", 1}, {"toPort", 1}}}},
         "addSignalPathNode");
    ExpectCommitted();
    const Edges split = EdgeList(CurrentGraph());
    const std::vector<std::string> nodes = NodeIds(CurrentGraph());
    struct Case {
        const char* type;
        json message;
        const char* message_;
        const char* detail;
    };
    // Ports count in the search: A to B exists but enters at port 0, so toPort 1 finds nothing.
    // For a collapse the roles matter too, and a swapped pair fails just like two plain effects.
    const Case cases[] = {
        {"splitSignalPathEdge", json::object(), "Split failed", "Missing edge payload"},
        {"splitSignalPathEdge", {{"edge", "B>C"}}, "Split failed", "Missing edge payload"},
        {"splitSignalPathEdge", {{"edge", {{"from", "B"}}}}, "Split failed", "Edge is missing from/to"},
        {"splitSignalPathEdge", {{"edge", {{"from", "A"}, {"to", "B"}, {"toPort", 1}}}}, "Split failed",
         "Target edge not found"},
        {"collapseSignalPathSplit", {{"splitterId", "split"}}, "Collapse split failed", "Missing splitterId/mixerId"},
        {"collapseSignalPathSplit", {{"splitterId", "B"}, {"mixerId", "A"}}, "Collapse split failed",
         "splitterId/mixerId must name a splitter and a mixer"},
        // Two plain effects in a row look like an empty split; collapsing them deleted both.
        {"collapseSignalPathSplit", {{"splitterId", "A"}, {"mixerId", "B"}}, "Collapse split failed",
         "splitterId/mixerId must name a splitter and a mixer"},
        {"collapseSignalPathSplit", {{"splitterId", "mix"}, {"mixerId", "split"}}, "Collapse split failed",
         "splitterId/mixerId must name a splitter and a mixer"},
        {"collapseSignalPathSplit", {{"splitterId", "nothing"}, {"mixerId", "mix"}}, "Collapse split failed",
         "splitterId/mixerId must name a splitter and a mixer"},
        {"collapseSignalPathSplit", {{"splitterId", "split"}, {"mixerId", "mix"}}, "Collapse split failed",
         "Can only collapse an empty split (remove branch effects first)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.dump());
        Edit(c.message, c.type);
        ExpectRefused(c.message_, c.detail, split, nodes);
    }
}

TEST_F(TopologyMessages, ReplaceKeepsTheNodesPlaceWithinItsCategory) {
    // Each inner node is a drive here, so B can be replaced within its category. Disabled state,
    // config and resource are set to see which of them survive.
    Preset preset = MakeNamedChain("abc", {"A", "B", "C"}, kDriveA);
    preset.graph.FindNode("B")->enabled = false;
    preset.graph.FindNode("B")->config = {{"old", "x"}};
    preset.graph.FindNode("B")->resources = {{.resourceType = "nam", .resourceId = "m"}};
    Load(preset);
    const Edges before = EdgeList(CurrentGraph());

    Edit({{"nodeId", "B"}, {"newEffectType", kDriveB}, {"config", {{"voice", "warm"}}}}, "replaceSignalPathNode");
    ExpectCommitted();
    // Id, edges, place in the list and the disabled state stay. Label, parameters, config and
    // resources belong to the old effect and are replaced or emptied: "gain" is gone and "tone"
    // starts at its default 0.25.
    const GraphNode& node = *CurrentNode("B");
    EXPECT_EQ(node.type, kDriveB);
    EXPECT_EQ(node.label, "Drive B");
    EXPECT_FALSE(node.enabled);
    EXPECT_EQ(node.params, (std::map<std::string, double>{{"tone", 0.25}}));
    EXPECT_EQ(node.config, (std::map<std::string, std::string>{{"voice", "warm"}}));
    EXPECT_TRUE(node.resources.empty());
    EXPECT_EQ(EdgeList(CurrentGraph()), before);
    EXPECT_EQ(NodeIds(CurrentGraph()), abcNodes);

    struct Case {
        json message;
        std::string detail;
    };
    // Giving the input or output type as the replacement reads as an unknown effect, while naming
    // an end node as the one to replace has its own message.
    const Case cases[] = {
        {{{"nodeId", "B"}}, "Missing nodeId or newEffectType parameter"},
        {{{"nodeId", "Z"}, {"newEffectType", kDriveA}}, "Node not found: Z"},
        {{{"nodeId", "B"}, {"newEffectType", "no-such-effect"}}, "Unknown effect type: no-such-effect"},
        {{{"nodeId", "B"}, {"newEffectType", kRoom}}, "Cannot replace effect with different category"},
        {{{"nodeId", "__input__"}, {"newEffectType", kDriveA}}, "Cannot replace input/output nodes"},
        {{{"nodeId", "__output__"}, {"newEffectType", kDriveA}}, "Cannot replace input/output nodes"},
        {{{"nodeId", "B"}, {"newEffectType", "input"}}, "Unknown effect type: input"},
        {{{"nodeId", "B"}, {"newEffectType", "output"}}, "Unknown effect type: output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.dump());
        Edit(c.message, "replaceSignalPathNode");
        ExpectRefused("Replace node failed", c.detail, before, abcNodes);
        // ExpectRefused compares ids, not types, so an end node turned into an effect would slip
        // past it.
        EXPECT_EQ(CurrentNode("__input__")->type, kInputNodeType);
    }
}

TEST_F(TopologyMessages, ReorderMovesANodeBehindAnotherOrOntoAnEdge) {
    struct Case {
        const char* name;
        json message;
        Edges after;
    };
    // In the first case input to A is redirected to B, the old A to B edge goes, B to C is
    // redirected to A, and a new A to C edge with 0.5 is appended. In the second the connections
    // end up unchanged but B to C moves to the end of the list, and the edit still counts as
    // committed.
    const Case cases[] = {
        {"behind a later node", {{"nodeId", "A"}, {"targetNodeId", "B"}},
         {"__input__:0>B:0", "B:0>A:0", "C:0>__output__:0", "A:0>C:0*0.5"}},
        {"behind the node before it leaves the chain as it was", {{"nodeId", "B"}, {"targetNodeId", "A"}},
         {"__input__:0>A:0", "A:0>B:0", "C:0>__output__:0", "B:0>C:0*0.5"}},
        {"onto a named edge", {{"nodeId", "A"}, {"edge", {{"from", "C"}, {"to", "__output__"}}}},
         {"__input__:0>B:0", "B:0>C:0*0.5", "C:0>A:0", "A:0>__output__:0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts afresh, because a successful move changes the graph.
        Load(AbcChain());
        Edit(c.message, "reorderSignalPathNode");
        ExpectCommitted();
        EXPECT_EQ(EdgeList(CurrentGraph()), c.after);
        EXPECT_EQ(NodeIds(CurrentGraph()), abcNodes);
    }
}

TEST_F(TopologyMessages, RefusedOrIgnoredReordersLeaveTheGraphAsItWas) {
    // Gives the graph a splitter and a mixer, placed behind C so that A, B and C stay a plain
    // chain.
    Edit({{"edge", {{"from", "C"}, {"to", "__output__"}}}}, "splitSignalPathEdge");
    const Edges split = EdgeList(CurrentGraph());
    const std::vector<std::string> nodes = NodeIds(CurrentGraph());
    struct Case {
        json message;
        const char* detail;
    };
    // A target node stands for the edge leaving it, so the output node, which has none, offers no
    // position, and neither does B as its own target. An edge that touches the moved node is
    // refused as a move onto itself.
    const Case cases[] = {
        {{{"nodeId", "B"}, {"targetNodeId", "missing"}}, "Target node not found"},
        {{{"nodeId", "Z"}, {"targetNodeId", "A"}}, "Node not found"},
        {{{"nodeId", "split"}, {"targetNodeId", "A"}}, "Cannot move splitter/mixer nodes"},
        {{{"nodeId", "__input__"}, {"targetNodeId", "B"}}, "Missing edges"},
        {{{"nodeId", "__output__"}, {"targetNodeId", "B"}}, "Missing edges"},
        {{{"nodeId", "B"}, {"edge", {{"from", "A"}, {"to", "B"}}}}, "Cannot move node onto itself"},
        {{{"nodeId", "B"}, {"edge", {{"from", "A"}, {"to", "C"}, {"toPort", 3}}}}, "Cannot find target edge"},
        {{{"nodeId", "B"}, {"targetNodeId", "B"}}, "Cannot find target position"},
        {{{"nodeId", "B"}, {"targetNodeId", "__output__"}}, "Cannot find target position"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.dump());
        Edit(c.message, "reorderSignalPathNode");
        ExpectRefused("Reorder node failed", c.detail, split, nodes);
    }
    // Without a node id or a usable target the message is dropped silently: no error and no
    // "state". An edge given as text counts as no target.
    for (const json& ignored : {json{{"targetNodeId", "A"}}, json{{"nodeId", "B"}}, json{{"nodeId", "B"}, {"edge", "A"}}}) {
        SCOPED_TRACE(ignored.dump());
        Edit(ignored, "reorderSignalPathNode");
        EXPECT_TRUE(Types().empty());
        EXPECT_EQ(EdgeList(CurrentGraph()), split);
    }
}

TEST_F(TopologyMessages, DeleteClosesTheGapAndKeepsBranchesAndEnds) {
    Edit({{"nodeId", "B"}}, "deleteSignalPathNode");
    ExpectCommitted();
    // A's edge now leads to C and carries the half gain of the edge that B had to C.
    EXPECT_EQ(EdgeList(CurrentGraph()), Edges({"__input__:0>A:0", "A:0>C:0*0.5", "C:0>__output__:0"}));
    EXPECT_EQ(NodeIds(CurrentGraph()), std::vector<std::string>({"__input__", "A", "C", "__output__"}));

    Edit({{"edge", {{"from", "A"}, {"to", "C"}}}}, "splitSignalPathEdge");
    const Edges split = EdgeList(CurrentGraph());
    const std::vector<std::string> nodes = NodeIds(CurrentGraph());
    struct Case {
        const char* nodeId;
        std::string detail;
    };
    // B went with one edge in and one out. The splitter has two leaving, the mixer two entering,
    // and each end node lacks one side; all four get the same text.
    const Case cases[] = {
        {"split", "Node has multiple connections. Remove branch effects first."},
        {"mix", "Node has multiple connections. Remove branch effects first."},
        {"__input__", "Node has multiple connections. Remove branch effects first."},
        {"__output__", "Node has multiple connections. Remove branch effects first."},
        {"Z", "Node not found: Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nodeId);
        Edit({{"nodeId", c.nodeId}}, "deleteSignalPathNode");
        ExpectRefused("Delete node failed", c.detail, split, nodes);
    }
    // A missing node id is ignored rather than answered with an error.
    Edit(json::object(), "deleteSignalPathNode");
    EXPECT_TRUE(Types().empty());
}

TEST_F(TopologyMessages, WithoutAPresetEveryEditIsRefused) {
    // A second controller on the same host, with no preset loaded; the fixture's own already has
    // one. The record is cleared after construction so that it starts empty.
    PluginController fresh{sandbox.host};
    sandbox.host.ClearPostedTexts();
    const std::pair<const char*, json> edits[] = {
        {"addSignalPathNode", {{"effectType", kDriveA}, {"insertAfter", "A"}}},
        {"splitSignalPathEdge", {{"edge", {{"from", "A"}, {"to", "B"}}}}},
        {"collapseSignalPathSplit", {{"splitterId", "s"}, {"mixerId", "m"}}},
        {"replaceSignalPathNode", {{"nodeId", "A"}, {"newEffectType", kDriveA}}},
        {"reorderSignalPathNode", {{"nodeId", "A"}, {"targetNodeId", "B"}}},
        {"deleteSignalPathNode", {{"nodeId", "A"}}},
    };
    for (const auto& [type, payload] : edits) {
        json message = payload;
        message["type"] = type;
        fresh.HandleMessage(message.dump());
    }
    const std::vector<json> errors = sandbox.host.MessagesOfType("error");
    ASSERT_EQ(errors.size(), 6u);
    for (const json& error : errors)
        EXPECT_EQ(error["detail"], "No active preset or composite");
    EXPECT_EQ(sandbox.host.PostedTexts().size(), 6u);
}

// A split adds two nodes: at 2,047 it is refused like an add past the bound, the preset keeps what
// plays, and what is then saved loads again.
TEST_F(TopologyMessages, ASplitPastTheNodeBoundIsRefusedAndTheSavedPresetLoads) {
    Preset big;
    big.id = "big";
    big.name = "Big";
    big.graph.nodes.push_back({.id = kInputNodeId, .type = kInputNodeType});
    std::string previous = kInputNodeId;
    // 1 input + 2045 gains + 1 output = 2047 nodes. One more would still fit the bound of 2048,
    // but a split's two make 2049.
    for (int i = 0; i < 2045; ++i) {
        const std::string id = "g" + std::to_string(i);
        big.graph.nodes.push_back({.id = id, .type = kGainTypeKey});
        big.graph.edges.push_back({.from = previous, .to = id});
        previous = id;
    }
    big.graph.nodes.push_back({.id = kOutputNodeId, .type = kOutputNodeType});
    big.graph.edges.push_back({.from = previous, .to = kOutputNodeId});
    Load(big);
    ASSERT_EQ(CurrentGraph().nodes.size(), 2047u);
    const Edges edges = EdgeList(CurrentGraph());
    const std::vector<std::string> nodes = NodeIds(CurrentGraph());

    Edit({{"edge", {{"from", "g0"}, {"to", "g1"}}}}, "splitSignalPathEdge");
    ExpectRefused("Split failed", "the graph expands to more than 2048 nodes across its composite effects", edges, nodes);
    EXPECT_EQ(controller.GetMixer().FindSlot("big")->graph.GetDefinition().nodes.size(), 2047u);

    sandbox.host.ClearPostedTexts();
    Send({{"type", "savePreset"}, {"name", "Big"}, {"presetId", "big-saved"}});
    ASSERT_EQ(Replies("presetSaved").size(), 1u);
    // The file is read back and sent as a page would send it, so the round trip covers both the
    // written form and the check on load.
    const std::optional<Preset> saved = LoadPresetFile(sandbox.UserPresets() / "big-saved.json");
    ASSERT_TRUE(saved.has_value());
    sandbox.host.ClearPostedTexts();
    Send({{"type", "loadPreset"}, {"preset", json::parse(SerializePreset(*saved))}});
    EXPECT_EQ(Replies("presetLoaded").size(), 1u);
    EXPECT_TRUE(Replies("error").empty());
    EXPECT_EQ(CurrentGraph().nodes.size(), 2047u);

    // A preset the page sends past the bound is not written.
    Preset tooBig = *saved;
    tooBig.scenes.clear(); // the working graph becomes the only scene
    // 2047 + 2 = 2049. The two nodes need no edges, since the bound counts nodes whether connected
    // or not.
    tooBig.graph.nodes.push_back({.id = "x1", .type = kGainTypeKey});
    tooBig.graph.nodes.push_back({.id = "x2", .type = kGainTypeKey});
    sandbox.host.ClearPostedTexts();
    Send({{"type", "savePreset"}, {"name", "Too big"}, {"presetId", "too-big"}, {"preset", json::parse(SerializePreset(tooBig))}});
    EXPECT_EQ(OnlyError(), json({{"message", "Failed to save preset"},
                                 {"detail", "the graph expands to more than 2048 nodes across its composite effects"}}));
    EXPECT_FALSE(std::filesystem::exists(sandbox.UserPresets() / "too-big.json"));
}

TEST_F(TopologyMessages, NewNodeIdsKeepRisingWhateverTheClockSays) {
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        // Each add goes directly behind A, in front of the one before it. Twenty in quick
        // succession may meet the same clock reading, so the id can't rest on the clock alone.
        Edit({{"effectType", kDriveA}, {"insertAfter", "A"}}, "addSignalPathNode");
        ids.push_back(AddedNodeId());
    }
    const std::size_t prefix = std::string(kDriveA).size() + 1;
    // Compared as numbers: seventeen digits fit in unsigned long long, and the prefix to cut is
    // the type plus "_".
    for (std::size_t i = 1; i < ids.size(); ++i)
        EXPECT_LT(std::stoull(ids[i - 1].substr(prefix)), std::stoull(ids[i].substr(prefix)));
    EXPECT_TRUE(PluginController::IsGraphAcyclic(CurrentGraph()));
}

} // namespace
} // namespace guitarfx::testing
