#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/ScenePlay.h"

namespace guitarfx {
namespace {

// input -> one gain node -> output; with `stray`, an edge to a node the graph does not hold.
GraphDefinition ChainGraph(bool stray) {
    GraphDefinition graph;
    graph.nodes = {{.id = "__input__", .type = "input"}, {.id = "g", .type = "gain"}, {.id = "__output__", .type = "output"}};
    graph.edges = {{.from = "__input__", .to = "g"}, {.from = "g", .to = "__output__"}};
    if (stray)
        graph.edges.push_back({.from = "g", .to = "ghost"});
    return graph;
}

// Scenes "a", "b", "c"; the ones named in `broken` cannot be built.
Preset ThreeScenes(const std::string& broken) {
    Preset preset;
    preset.id = "three";
    for (const char* id : {"a", "b", "c"})
        preset.scenes.push_back({.id = id, .title = id, .graph = ChainGraph(broken.find(id) != std::string::npos)});
    return preset;
}

TEST(ScenePlayTest, AStartPlaysTheRememberedSceneElseTheFirstThatBuilds) {
    struct Case {
        const char* name;
        const char* broken;
        const char* remembered;
        const char* played;
        std::optional<std::string> passedOver; // none: no fallback
        bool refused = false;
    };
    const Case cases[] = {
        {"the remembered scene builds", "a", "c", "c", std::nullopt},
        {"none remembered, the first builds", "bc", "", "a", std::nullopt},
        {"a remembered id naming no scene is the first", "", "gone", "a", std::nullopt},
        {"the remembered scene cannot be built", "b", "b", "a", "b"},
        {"none remembered and the first cannot be built", "ab", "", "c", "a"},
        {"no scene builds: refused as the remembered one", "abc", "b", "b", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Preset preset = ThreeScenes(c.broken);
        const StartScenePlay start = ReadyToPlayAtStart(preset, c.remembered);
        EXPECT_EQ(start.play.sceneId, c.played);
        EXPECT_EQ(start.play.refusal.has_value(), c.refused);
        ASSERT_EQ(start.passedOver.has_value(), c.passedOver.has_value());
        if (c.passedOver) {
            EXPECT_EQ(start.passedOver->sceneId, *c.passedOver);
            EXPECT_TRUE(start.passedOver->refusal.has_value());
        }
        // The working graph is the played scene's.
        EXPECT_EQ(preset.graph.edges.size(), preset.FindScene(c.played)->graph.edges.size());
    }
}

} // namespace
} // namespace guitarfx
