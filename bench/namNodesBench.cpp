// Neural-model node speed at 48 kHz in blocks of 128: the standard-size WaveNet through the
// optimized node (own model, and the library layer when "useOptimized" is off) and the blend node
// playing two models at once. Counters: ns_per_sample and ms_per_s (ms of one core per second of
// 48 kHz audio).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <vector>

#include "engine/DenormalGuard.h"
#include "engine/GraphDefinition.h"
#include "nam/MultiModelNAMAmpEffect.h"
#include "nam/OptimizedNAMAmpEffect.h"

namespace {

namespace fs = std::filesystem;

// Used both as the size announced in Prepare and as the size of each Process call, so the two
// cannot drift apart.
constexpr int kBlock = 128;

fs::path TestModel(const char* name) { return fs::path(GUITARFX_TEST_MODELS_DIR) / name; }

// The node must already be prepared and have its models loaded. Left and right are drawn
// alternately from one seeded generator, so the channels differ from each other but are the same
// in each run. The same input block is fed again on every iteration.
void RunNode(benchmark::State& state, guitarfx::EffectProcessor& node) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> left(kBlock);
    std::vector<float> right(kBlock);
    for (int i = 0; i < kBlock; ++i) {
        left[static_cast<std::size_t>(i)] = uniform(random);
        right[static_cast<std::size_t>(i)] = uniform(random);
    }
    std::vector<float> outL(kBlock);
    std::vector<float> outR(kBlock);
    guitarfx::ChannelPair input{left.data(), right.data()};
    guitarfx::ChannelPair output{outL.data(), outR.data()};
    guitarfx::DenormalGuard guard;
    for (auto _ : state) {
        node.Process(&input, &output, kBlock);
        benchmark::DoNotOptimize(outL.data());
    }
    // The block counts 128 samples although two channels are processed, so the figure is per
    // stereo frame: a call of 12.8 µs gives 100 ns_per_sample and 4.8 ms_per_s.
    state.counters["ns_per_sample"] = benchmark::Counter(
        kBlock / 1e9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["ms_per_s"] = benchmark::Counter(
        kBlock / 48e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void OptimizedNode(benchmark::State& state, bool useOptimized) {
    guitarfx::OptimizedNAMAmpEffect node;
    // Set before the load, so the choice is already in place when the node receives the model
    // file.
    node.SetConfig("useOptimized", useOptimized ? "1" : "0");
    node.Prepare(48000.0, kBlock);
    if (!node.LoadResource(TestModel("wavenet_a1_standard.nam"))) {
        state.SkipWithError("model not loaded");
        return;
    }
    // Applied to both variants, so their rows differ only in useOptimized.
    node.SetParameter("bass", 3.0);
    RunNode(state, node);
}

void BlendNode(benchmark::State& state) {
    guitarfx::MultiModelNAMAmpEffect node;
    node.Prepare(48000.0, kBlock);
    // One binding per file, matched by position. They stay at their defaults because the mix is
    // set directly through the blend parameter further down.
    const std::vector<guitarfx::ResourceBinding> bindings(2);
    if (!node.LoadResources(bindings, {TestModel("wavenet_a1_standard.nam"), TestModel("rand_wavenet_a1std_seed1.nam")})) {
        state.SkipWithError("models not loaded");
        return;
    }
    node.SetParameter("blend", 0.5); // halfway: both models run
    RunNode(state, node);
}

BENCHMARK_CAPTURE(OptimizedNode, StandardWaveNet_Own_48k_128, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OptimizedNode, StandardWaveNet_LibraryLayer_48k_128, false)->Unit(benchmark::kMicrosecond);
BENCHMARK(BlendNode)->Name("BlendNode/TwoStandardWaveNets_48k_128")->Unit(benchmark::kMicrosecond);

} // namespace
