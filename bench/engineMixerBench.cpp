/*
 * Measures a preset mixer's cost per block with one slot and with eight. The same preset, a serial
 * chain of 12 nodes, is added to the prepared mixer once per slot, and the mixer then processes
 * one pair of buffers in place. Setup stays outside the timed loop.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/MultiPresetMixer.h"

namespace {

using guitarfx::ChannelPair;
using guitarfx::MultiPresetMixer;
using guitarfx::Preset;

constexpr int kBlock = 128;

// Twelve pass-through nodes in series: what the mixer and its graphs cost with no DSP inside.
Preset PassThroughPreset(int nodeCount) {
    Preset preset;
    std::string previous = guitarfx::kInputNodeId;
    for (int i = 0; i < nodeCount; ++i) {
        guitarfx::GraphNode node;
        node.id = "node" + std::to_string(i);
        node.type = "bench-passthrough";
        preset.graph.nodes.push_back(node);
        preset.graph.edges.push_back({.from = previous, .to = node.id});
        previous = node.id;
    }
    preset.graph.edges.push_back({.from = previous, .to = guitarfx::kOutputNodeId});
    return preset;
}

// Every slot runs on the calling thread, so the time grows with the slot count.
void MixerSlotsPerBlock(benchmark::State& state) {
    const auto slotCount = static_cast<int>(state.range(0));
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, kBlock);
    const Preset preset = PassThroughPreset(12);
    for (int i = 0; i < slotCount; ++i) {
        // Slots share the preset's content but each gets its own id, slot0, slot1 and so on. Eight
        // slots of 12 nodes make 96 nodes per block.
        mixer.AddActivePreset(preset, "slot" + std::to_string(i), "Slot");
    }
    std::vector<float> left(kBlock, 0.25f), right(kBlock, -0.25f);
    ChannelPair pair{left.data(), right.data()};
    for (auto _ : state) {
        mixer.SetTempo(120.0);
        mixer.Process(&pair, &pair, kBlock);
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
    // Divides by the samples of one block, not by slots, so the figure covers the whole mix: 800n
    // with eight slots is 100n a slot.
    state.counters["ns/sample"] = benchmark::Counter(static_cast<double>(state.iterations() * kBlock),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(MixerSlotsPerBlock)->Arg(1)->Arg(8)->ArgName("slots");

} // namespace
