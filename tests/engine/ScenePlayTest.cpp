#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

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

// Scenes in order, each an id and whether it can be built; ids may repeat or be empty.
Preset ScenesOf(std::initializer_list<std::pair<const char*, bool>> scenes) {
    Preset preset;
    preset.id = "listed";
    for (const auto& [id, builds] : scenes)
        preset.scenes.push_back({.id = id, .title = "", .graph = ChainGraph(!builds)});
    return preset;
}

TEST(ScenePlayTest, AStartTriesEachSceneIdOnceAsALoadOfThatIdWouldPlayIt) {
    struct Case {
        const char* name;
        Preset preset;
        const char* remembered;
        const char* played;
        std::optional<std::string> passedOver;
        std::size_t playedIndex; // the scene whose graph plays
    };
    const Case cases[] = {
        // A load of "a" plays the first scene "a", so the second one is never reached by that id.
        {"a repeated id names its first scene", ScenesOf({{"a", false}, {"b", false}, {"a", true}}), "a", "a",
         std::nullopt, 0},
        {"the first buildable scene after repeats", ScenesOf({{"a", false}, {"a", true}, {"b", false}, {"c", true}}),
         "", "c", "a", 3},
        {"a scene without id gets its place's id", ScenesOf({{"a", false}, {"", true}}), "a", "scene-2", "a", 1},
        {"the remembered scene is not tried again", ScenesOf({{"a", true}, {"b", false}}), "b", "a", "b", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Preset preset = c.preset;
        const StartScenePlay start = ReadyToPlayAtStart(preset, c.remembered);
        EXPECT_EQ(start.play.sceneId, c.played);
        ASSERT_EQ(start.passedOver.has_value(), c.passedOver.has_value());
        if (c.passedOver) {
            EXPECT_EQ(start.passedOver->sceneId, *c.passedOver);
        }
        const bool refused = start.play.refusal.has_value();
        EXPECT_EQ(refused, preset.scenes[c.playedIndex].graph.edges.size() == 3u);
        EXPECT_EQ(preset.graph.edges.size(), preset.scenes[c.playedIndex].graph.edges.size());
    }
}

TEST(ScenePlayTest, AStartOverManyUnbuildableScenesPlaysTheLastThatBuilds) {
    Preset preset;
    preset.id = "many";
    for (int i = 0; i < 500; ++i)
        preset.scenes.push_back({.id = "s" + std::to_string(i), .title = "", .graph = ChainGraph(i != 499)});
    StartScenePlay start = ReadyToPlayAtStart(preset, "s7");
    EXPECT_EQ(start.play.sceneId, "s499");
    EXPECT_FALSE(start.play.refusal);
    ASSERT_TRUE(start.passedOver);
    EXPECT_EQ(start.passedOver->sceneId, "s7");
    EXPECT_EQ(preset.graph.edges.size(), 2u);

    // With none buildable the remembered scene is what is refused, and what the preset holds.
    preset.scenes.back().graph = ChainGraph(true);
    start = ReadyToPlayAtStart(preset, "s7");
    EXPECT_EQ(start.play.sceneId, "s7");
    EXPECT_TRUE(start.play.refusal);
    EXPECT_FALSE(start.passedOver);
    EXPECT_EQ(preset.graph.edges.size(), 3u);
}

} // namespace
} // namespace guitarfx
