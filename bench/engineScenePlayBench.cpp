#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "engine/PresetJson.h"
#include "engine/ScenePlay.h"

namespace {

using guitarfx::GraphDefinition;
using guitarfx::Preset;

// input -> one gain node -> output; `broken` adds an edge to a node the graph does not hold, so
// the scene cannot be built.
GraphDefinition SceneGraph(bool broken) {
    GraphDefinition graph;
    graph.nodes = {{.id = guitarfx::kInputNodeId, .type = "input"},
                   {.id = "g", .type = "gain"},
                   {.id = guitarfx::kOutputNodeId, .type = "output"}};
    graph.edges = {{.from = guitarfx::kInputNodeId, .to = "g"}, {.from = "g", .to = guitarfx::kOutputNodeId}};
    if (broken)
        graph.edges.push_back({.from = "g", .to = "ghost"});
    return graph;
}

std::string PresetText(int sceneCount, bool broken) {
    Preset preset;
    preset.id = "many";
    preset.name = "Many scenes";
    for (int i = 0; i < sceneCount; ++i)
        preset.scenes.push_back({.id = "s" + std::to_string(i), .title = "Scene", .graph = SceneGraph(broken)});
    return guitarfx::SerializePreset(preset);
}

// What a start does with a stored preset: the text read, then the scene to play picked. With every
// scene unbuildable each one is tried in turn; with every scene buildable the first plays. Both
// should grow with the preset's size alone.
void ReadPresetAtStart(benchmark::State& state) {
    const auto sceneCount = static_cast<int>(state.range(0));
    const bool broken = state.range(1) != 0;
    const std::string text = PresetText(sceneCount, broken);
    for (auto _ : state) {
        std::optional<Preset> preset = guitarfx::DeserializePreset(text);
        const guitarfx::StartScenePlay start = guitarfx::ReadyToPlayAtStart(*preset, "s0");
        benchmark::DoNotOptimize(start.play.refusal.has_value());
    }
    state.SetItemsProcessed(state.iterations() * sceneCount);
}

// The scene picking alone, on a preset already read.
void PickSceneAtStart(benchmark::State& state) {
    const auto sceneCount = static_cast<int>(state.range(0));
    const bool broken = state.range(1) != 0;
    const std::optional<Preset> read = guitarfx::DeserializePreset(PresetText(sceneCount, broken));
    for (auto _ : state) {
        state.PauseTiming();
        Preset preset = *read;
        state.ResumeTiming();
        const guitarfx::StartScenePlay start = guitarfx::ReadyToPlayAtStart(preset, "s0");
        benchmark::DoNotOptimize(start.play.refusal.has_value());
    }
    state.SetItemsProcessed(state.iterations() * sceneCount);
}

BENCHMARK(ReadPresetAtStart)
    ->ArgsProduct({{1000, 8000}, {0, 1}})
    ->ArgNames({"scenes", "unbuildable"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(PickSceneAtStart)
    ->ArgsProduct({{1000, 8000}, {0, 1}})
    ->ArgNames({"scenes", "unbuildable"})
    ->Unit(benchmark::kMillisecond);

} // namespace
