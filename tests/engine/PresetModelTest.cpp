/*
 * Checks how a Preset keeps its scene list and its working graph in step: normalising, activating
 * a scene, storing edits back, copying, and filling in missing node parameters. Most tests build a
 * small preset, make the call, then flatten the graphs with Describe, so node order, types and
 * edges are compared as one string. Dump goes through JSON instead and is used to show that
 * normalising twice equals normalising once. The fixture at the end changes the shared
 * EffectRegistry, so it has to undo its registration after each test.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "engine/EffectRegistry.h"
#include "engine/GraphNodeDefaults.h"
#include "engine/Preset.h"

namespace guitarfx {
namespace {

using nlohmann::json;

// "id:type,..." then "|" and "from>to,...": node and edge order in one line.
std::string Describe(const GraphDefinition& graph) {
    std::string text;
    for (const auto& node : graph.nodes) {
        // The text is non-empty after the first node, so the comma starts with the second: nodes
        // A, B and edge A to B give "A:amp,B:cab|A>B".
        text += (text.empty() ? "" : ",") + node.id + ":" + node.type;
    }
    text += "|";
    for (std::size_t i = 0; i < graph.edges.size(); ++i) {
        // The text already holds the bar here, so the index decides whether a comma is due.
        text += (i == 0 ? "" : ",") + graph.edges[i].from + ">" + graph.edges[i].to;
    }
    return text;
}

// Everything NormalizeScenes may touch, in the plain graph form, for byte comparisons.
std::string Dump(const Preset& preset) {
    json j;
    // Indexing creates the "graph" entry as null, and to_json then fills it in place through the
    // reference.
    to_json(j["graph"], preset.graph);
    j["scenes"] = json::array();
    for (const auto& scene : preset.scenes) {
        json s{{"id", scene.id}, {"title", scene.title}};
        to_json(s["graph"], scene.graph);
        j["scenes"].push_back(std::move(s));
    }
    return j.dump();
}

GraphNode Node(const std::string& id, const std::string& type) { return GraphNode{.id = id, .type = type}; }

// What an empty graph looks like once both reserved nodes have been added: input first, then
// output, and no edge between them.
constexpr const char* kIoOnly = "__input__:input,__output__:output|";

// One row of the table. sceneIdsAndTitles and sceneGraphs run in parallel, one element per
// expected scene; only the first is checked against the scene count, so a new row must give both
// the same length.
struct NormalizeCase {
    const char* name;
    // Receives a default-constructed preset and sets only what the row is about.
    std::function<void(Preset&)> build;
    std::vector<std::pair<std::string, std::string>> sceneIdsAndTitles;
    std::vector<std::string> sceneGraphs;
    std::string workingGraph;
};

TEST(PresetModelTest, NormalizeScenesTable) {
    const NormalizeCase cases[] = {
        {"default preset", [](Preset&) {}, {{"scene-1", "Scene 1"}}, {kIoOnly}, kIoOnly},
        {"working graph without scenes becomes scene 1",
         [](Preset& p) {
             // Existing nodes keep their places and the missing reserved nodes are appended after
             // them, which is why the expected text starts with A and B.
             p.graph.nodes = {Node("A", "amp"), Node("B", "cab")};
             p.graph.edges = {{.from = "A", .to = "B"}};
         },
         {{"scene-1", "Scene 1"}},
         {"A:amp,B:cab,__input__:input,__output__:output|A>B"},
         "A:amp,B:cab,__input__:input,__output__:output|A>B"},
        {"edges alone are content",
         [](Preset& p) { p.graph.edges = {{.from = "x", .to = "y"}}; },
         {{"scene-1", "Scene 1"}},
         {"__input__:input,__output__:output|x>y"},
         "__input__:input,__output__:output|x>y"},
        {"input node under another id is renamed and its edges follow",
         [](Preset& p) {
             p.graph.nodes = {Node("in", "input"), Node("amp", "amp")};
             // One edge leaves the renamed node and one enters it, so both ends of an edge have to
             // be rewritten.
             p.graph.edges = {{.from = "in", .to = "amp"}, {.from = "amp", .to = "in"}};
         },
         {{"scene-1", "Scene 1"}},
         {"__input__:input,amp:amp,__output__:output|__input__>amp,amp>__input__"},
         "__input__:input,amp:amp,__output__:output|__input__>amp,amp>__input__"},
        {"reserved id with another type takes the reserved type",
         [](Preset& p) {
             // Here the id is already right, so only the type changes and the edge stays as it
             // was.
             p.graph.nodes = {Node("__input__", "gain"), Node("x", "amp")};
             p.graph.edges = {{.from = "__input__", .to = "x"}};
         },
         {{"scene-1", "Scene 1"}},
         {"__input__:input,x:amp,__output__:output|__input__>x"},
         "__input__:input,x:amp,__output__:output|__input__>x"},
        {"only the first of two output nodes is renamed",
         [](Preset& p) { p.graph.nodes = {Node("o1", "output"), Node("o2", "output")}; },
         {{"scene-1", "Scene 1"}},
         {"__output__:output,o2:output,__input__:input|"},
         "__output__:output,o2:output,__input__:input|"},
        {"empty scene ids filled by position, duplicates allowed",
         [](Preset& p) { p.scenes = {PresetScene{}, PresetScene{.id = "scene-1", .title = "Lead"}, PresetScene{}}; },
         {{"scene-1", "Scene 1"}, {"scene-1", "Lead"}, {"scene-3", "Scene 3"}},
         {kIoOnly, kIoOnly, kIoOnly},
         kIoOnly},
        {"a lone empty scene is filled from the working graph",
         [](Preset& p) {
             // The scene has an id and a title but no graph content; it keeps both and receives
             // node A.
             p.graph.nodes = {Node("A", "amp")};
             p.scenes = {PresetScene{.id = "s", .title = "Only"}};
         },
         {{"s", "Only"}},
         {"A:amp,__input__:input,__output__:output|"},
         "A:amp,__input__:input,__output__:output|"},
        {"with two scenes nothing is copied from the working graph",
         [](Preset& p) {
             p.graph.nodes = {Node("A", "amp")};
             p.scenes = {PresetScene{.id = "a"}, PresetScene{.id = "b"}};
             // Scene "a" stays empty although the working graph holds A, and the working graph
             // keeps A rather than taking B.
             p.scenes[1].graph.nodes = {Node("B", "cab")};
         },
         {{"a", "Scene 1"}, {"b", "Scene 2"}},
         {kIoOnly, "B:cab,__input__:input,__output__:output|"},
         "A:amp,__input__:input,__output__:output|"},
        {"an empty working graph is taken from the first scene",
         [](Preset& p) {
             p.scenes = {PresetScene{.id = "a"}, PresetScene{.id = "b"}};
             // The copy runs the other way here: the working graph has no content, so it receives
             // C, while the second scene gets only the reserved nodes.
             p.scenes[0].graph.nodes = {Node("C", "chorus")};
         },
         {{"a", "Scene 1"}, {"b", "Scene 2"}},
         {"C:chorus,__input__:input,__output__:output|", kIoOnly},
         "C:chorus,__input__:input,__output__:output|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Preset preset;
        c.build(preset);
        preset.NormalizeScenes();
        // Has to be fatal, because the loop below indexes the expected lists by scene number.
        ASSERT_EQ(preset.scenes.size(), c.sceneIdsAndTitles.size());
        for (std::size_t i = 0; i < preset.scenes.size(); ++i) {
            EXPECT_EQ(preset.scenes[i].id, c.sceneIdsAndTitles[i].first);
            EXPECT_EQ(preset.scenes[i].title, c.sceneIdsAndTitles[i].second);
            EXPECT_EQ(Describe(preset.scenes[i].graph), c.sceneGraphs[i]) << "scene " << i;
        }
        EXPECT_EQ(Describe(preset.graph), c.workingGraph);

        // Taken after the first call, so the comparison shows that normalised data is a fixed
        // point, including ids and titles.
        const std::string once = Dump(preset);
        preset.NormalizeScenes();
        EXPECT_EQ(Dump(preset), once) << "a second call changes nothing";
    }
}

TEST(PresetModelTest, InputAndOutputNodesGetGainDbOnlyWhenMissing) {
    GraphDefinition graph;
    graph.nodes = {Node("__output__", "output")};
    // A value other than the default 0.0, so overwriting it would show.
    graph.nodes[0].params["gainDb"] = -6.0;
    EnsureInputOutputNodes(graph);
    ASSERT_NE(graph.FindNode("__input__"), nullptr);
    // Comparing the whole map also proves that gainDb is the only parameter the new node gets.
    EXPECT_EQ(graph.FindNode("__input__")->params, (std::map<std::string, double>{{"gainDb", 0.0}}));
    EXPECT_EQ(graph.FindNode("__output__")->params.at("gainDb"), -6.0);
    EXPECT_TRUE(graph.FindNode("__input__")->enabled);
    // Adding the nodes doesn't wire them together.
    EXPECT_TRUE(graph.edges.empty());
}

TEST(PresetModelTest, DuplicateSceneIdsFindTheFirst) {
    Preset preset;
    // The first scene has no id and is given "scene-1" by its position, which collides with the
    // explicit id of the second.
    preset.scenes = {PresetScene{}, PresetScene{.id = "scene-1", .title = "second"}};
    preset.NormalizeScenes();
    ASSERT_NE(preset.FindScene("scene-1"), nullptr);
    // Both scenes share the id, so only the address tells which one was found.
    EXPECT_EQ(preset.FindScene("scene-1"), &preset.scenes[0]);
    EXPECT_EQ(preset.FindScene("Scene-1"), nullptr) << "ids compare case-sensitively";
}

TEST(PresetModelTest, ActivateSceneFallsBackToTheFirstSceneAndReportsIt) {
    Preset preset;
    preset.scenes = {PresetScene{.id = "A"}, PresetScene{.id = "B"}};
    preset.scenes[0].graph.nodes = {Node("a", "amp")};
    preset.scenes[1].graph.nodes = {Node("b", "cab")};

    struct Case {
        std::string requested;
        std::string expectedActive;
        std::string expectedEffect;
    };
    // The call returns true even for an unknown or empty id; the caller learns of the fallback by
    // comparing the reported id with the one asked for, as with "nope" and "A".
    for (const Case& c : {Case{"B", "B", "b:cab"}, Case{"nope", "A", "a:amp"}, Case{"", "A", "a:amp"}}) {
        // A marker that matches no scene, so a call that never writes the output fails the check
        // below.
        std::string active = "unchanged";
        EXPECT_TRUE(preset.ActivateScene(c.requested, &active)) << c.requested;
        EXPECT_EQ(active, c.expectedActive) << c.requested;
        EXPECT_EQ(Describe(preset.graph), c.expectedEffect + ",__input__:input,__output__:output|") << c.requested;
    }

    std::string sameString = "B";
    // The requested id and the output may be the same string, so writing the result must not spoil
    // the lookup.
    EXPECT_TRUE(preset.ActivateScene(sameString, &sameString));
    EXPECT_EQ(sameString, "B");
    EXPECT_TRUE(preset.ActivateScene("A", nullptr));
    EXPECT_EQ(Describe(preset.graph), "a:amp,__input__:input,__output__:output|");
}

TEST(PresetModelTest, StoreGraphInSceneCopiesTheWorkingGraphBack) {
    Preset preset;
    preset.scenes = {PresetScene{.id = "A"}, PresetScene{.id = "B"}};
    // Activation also adds the reserved nodes to the empty graphs, so "d" lands after them and the
    // edge from "__input__" has a node to start at.
    preset.ActivateScene("B", nullptr);
    preset.graph.nodes.push_back(Node("d", "delay"));
    preset.graph.edges.push_back({.from = "__input__", .to = "d"});
    preset.StoreGraphInScene("B");
    EXPECT_EQ(Describe(preset.scenes[1].graph), "__input__:input,__output__:output,d:delay|__input__>d");
    // Storing into "B" leaves the other scene without the delay node.
    EXPECT_EQ(Describe(preset.scenes[0].graph), kIoOnly);

    preset.graph.nodes.erase(preset.graph.nodes.begin()); // the edited graph lost its input node
    // An unknown id stores into the first scene. The lost input node is put back at the end, so
    // the order becomes output, d, input, and the edge that still names it is valid again.
    preset.StoreGraphInScene("unknown");
    EXPECT_EQ(Describe(preset.scenes[0].graph), "__output__:output,d:delay,__input__:input|__input__>d");
    // The repair reaches the working graph too, not just the stored copy.
    EXPECT_NE(preset.graph.FindNode("__input__"), nullptr);
}

TEST(PresetModelTest, DefaultSceneIdAndSceneIds) {
    Preset preset;
    EXPECT_EQ(preset.GetDefaultSceneId(), "scene-1");
    // Asking for the default id of a preset without scenes gives the id a first scene would get,
    // without creating that scene.
    EXPECT_TRUE(preset.scenes.empty()) << "does not normalise";
    preset.scenes = {PresetScene{.id = "verse"}};
    EXPECT_EQ(preset.GetDefaultSceneId(), "verse");
    EXPECT_EQ(MakeSceneId(0), "scene-1");
    // The argument is a zero-based position and the id counts from one, so 9 gives "scene-10".
    EXPECT_EQ(MakeSceneId(9), "scene-10");
}

TEST(PresetModelTest, CopiesAreDeep) {
    Preset original;
    // Needed first, since it creates the scene and the "__input__" node that the changes below
    // reach into.
    original.NormalizeScenes();
    original.globalSignalChain = GlobalChainConfig{};
    Preset copy = original;
    // Each of the three changes hits a different nested part of the copy: a scene's graph, the
    // working graph and the optional global chain.
    copy.scenes[0].graph.nodes.clear();
    copy.graph.FindNode("__input__")->params["gainDb"] = 3.0;
    copy.globalSignalChain->inputGain = 5.0;
    EXPECT_EQ(original.scenes[0].graph.nodes.size(), 2u);
    EXPECT_EQ(original.graph.FindNode("__input__")->params.at("gainDb"), 0.0);
    EXPECT_EQ(original.globalSignalChain->inputGain, 0.0);
}

// Registers one effect with two parameters and an alias before each test. The registry is a single
// shared instance, so the entry would otherwise leak into later tests.
class FillNodeDefaultParamsTest : public ::testing::Test {
protected:
    static constexpr const char* kKey = "11111111-2222-3333-4444-555555555555";
    void SetUp() override {
        EffectDefinition definition;
        definition.type = kKey;
        definition.aliases = {"test_fill"};
        definition.parameters = {{.key = "drive", .defaultValue = 0.5}, {.key = "level", .defaultValue = -3.0}};
        EffectRegistry::Instance().Register(kKey, definition, MakePassthroughProcessor);
    }
    // GoogleTest runs this after a failed assertion as well, so the entry is removed either way.
    void TearDown() override { EffectRegistry::Instance().Unregister(kKey); }
};

TEST_F(FillNodeDefaultParamsTest, AddsOnlyMissingValues) {
    GraphNode node = Node("n", "test_fill"); // an alias finds the definition too
    node.params = {{"drive", 0.9}, {"extra", 7.0}};
    FillNodeDefaultParams(node);
    // "drive" keeps 0.9 over the default 0.5, "extra" survives although the definition doesn't
    // list it, and only "level" is filled in with -3.0.
    EXPECT_EQ(node.params, (std::map<std::string, double>{{"drive", 0.9}, {"extra", 7.0}, {"level", -3.0}}));

    GraphNode unknown = Node("u", "not-registered");
    unknown.params = {{"x", 1.0}};
    // Without a definition there are no defaults to add, so the node comes back unchanged.
    FillNodeDefaultParams(unknown);
    EXPECT_EQ(unknown.params, (std::map<std::string, double>{{"x", 1.0}}));
}

} // namespace
} // namespace guitarfx
