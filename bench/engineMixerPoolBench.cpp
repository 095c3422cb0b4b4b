/*
 * Measures when spreading preset slots over worker threads pays off. A small filter effect is
 * registered once and placed in a one-node preset, which SetUpMixer adds to a mixer once per slot.
 * One benchmark runs a single mixer with a given worker count and scheduling; the other runs a
 * serial and an automatic mixer in turns and compares their block times. Both first process
 * untimed blocks so that the mixers are settled when measuring starts.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/EffectRegistry.h"
#include "engine/MultiPresetMixer.h"

namespace {

using guitarfx::ChannelPair;
using guitarfx::EffectProcessor;
using guitarfx::MultiPresetMixer;
using guitarfx::Preset;

constexpr int kBlock = 128;
// Ties three places together: the registry entry, the preset's node type and the effect's own type
// id. They must stay equal for the node to find its effect.
constexpr const char* kWorkKey = "bench-pool-work";

// Some steady DSP per slot: a cascade of 24 one-pole filters per channel, roughly what a light
// preset costs, so that the pool has work worth sharing.
class CascadeEffect : public EffectProcessor {
public:
    // Nothing depends on the sample rate, as the filter factor is fixed, and the filter state is
    // not cleared here.
    void Prepare(double, int) override {}
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override {
        for (int i = 0; i < numSamples; ++i) {
            // Both inputs are read before either output is written, so the effect also works when
            // input and output share buffers.
            float l = input->left[i];
            float r = input->right[i];
            for (int s = 0; s < kStages; ++s) {
                // Moves the state 30 percent of the way to its input: with a steady 0.25 from
                // zero, the first stage gives 0.075, then 0.1275. Each stage feeds the next, so
                // the stages of a channel cannot be skipped or reordered.
                stateLeft[s] += 0.3f * (l - stateLeft[s]);
                stateRight[s] += 0.3f * (r - stateRight[s]);
                l = stateLeft[s];
                r = stateRight[s];
            }
            output->left[i] = l;
            output->right[i] = r;
        }
    }
    std::string GetTypeId() const override { return kWorkKey; }
    std::string GetCategory() const override { return "bench"; }

private:
    static constexpr int kStages = 24;
    // Kept between blocks, so an instance must belong to one slot; sharing it would mix signals
    // and let threads write the same state.
    float stateLeft[kStages] = {};
    float stateRight[kStages] = {};
};

Preset WorkPreset() {
    Preset preset;
    guitarfx::GraphNode node;
    node.id = "work";
    node.type = kWorkKey;
    preset.graph.nodes.push_back(node);
    preset.graph.edges.push_back({.from = guitarfx::kInputNodeId, .to = "work"});
    preset.graph.edges.push_back({.from = "work", .to = guitarfx::kOutputNodeId});
    return preset;
}

// Arguments: slots, workers (0 = serial path). The audio thread counts as one more worker.
// Pool spreads every block over the workers; Auto lets the mixer choose, which for slots this
// light should be the serial path.
void RegisterWorkEffect() {
    // A static local is initialised once, even with several callers, so every mixer setup can call
    // this and only the first registers.
    static const bool registered = [] {
        guitarfx::EffectDefinition definition;
        definition.type = kWorkKey;
        guitarfx::EffectRegistry::Instance().Register(kWorkKey, definition,
                                                      [] { return std::make_unique<CascadeEffect>(); });
        return true;
    }();
    benchmark::DoNotOptimize(registered);
}

// Order matters: the effect type is registered before any preset names it, and workers and
// scheduling are set before the slots are added.
void SetUpMixer(MultiPresetMixer& mixer, int slotCount, int workers, MultiPresetMixer::SlotScheduling scheduling) {
    RegisterWorkEffect();
    mixer.Prepare(48000.0, kBlock);
    if (workers == 0) {
        mixer.StopWorkers();
    } else {
        mixer.StartWorkers(workers);
    }
    mixer.SetSlotScheduling(scheduling);
    const Preset preset = WorkPreset();
    for (int i = 0; i < slotCount; ++i) {
        mixer.AddActivePreset(preset, "slot" + std::to_string(i), "Slot");
    }
}

void MixerBlockWithPool(benchmark::State& state, MultiPresetMixer::SlotScheduling scheduling) {
    const auto slotCount = static_cast<int>(state.range(0));
    const auto workers = static_cast<int>(state.range(1));
    MultiPresetMixer mixer;
    SetUpMixer(mixer, slotCount, workers, scheduling);
    std::vector<float> left(kBlock, 0.25f), right(kBlock, -0.25f);
    // At 128 samples and 48 kHz, 200 blocks are about 0.53 seconds of audio.
    for (int i = 0; i < 200; ++i) { // settles the choice of path
        ChannelPair pair{left.data(), right.data()};
        mixer.Process(&pair, &pair, kBlock);
    }
    std::int64_t parallelBlocks = 0;
    for (auto _ : state) {
        ChannelPair pair{left.data(), right.data()};
        mixer.Process(&pair, &pair, kBlock);
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
        // Asked after each block, since with automatic scheduling the path may change during the
        // run.
        parallelBlocks += mixer.IsParallelPathActive() ? 1 : 0;
    }
    // Share of blocks on the parallel path, from 0 to 1: 750 of 1000 blocks give 0.75.
    state.counters["parallel"] = static_cast<double>(parallelBlocks) / static_cast<double>(state.iterations());
    // Taken from the mixer rather than from the argument, so it shows the workers it reports
    // having.
    state.counters["workers"] = mixer.GetWorkerCount();
    state.counters["ns/sample"] = benchmark::Counter(static_cast<double>(state.iterations() * kBlock),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Serial (no worker) against Auto (7 workers) on the same slots, block by block in turns, the
// order swapped every other pair, so that a busy machine slows both alike. Counters: each side's
// median and mean block, and Auto's median against serial's in percent.
void LightSlotsSerialAgainstAuto(benchmark::State& state) {
    const auto slotCount = static_cast<int>(state.range(0));
    MultiPresetMixer serial;
    SetUpMixer(serial, slotCount, 0, MultiPresetMixer::SlotScheduling::Automatic);
    MultiPresetMixer automatic;
    SetUpMixer(automatic, slotCount, 7, MultiPresetMixer::SlotScheduling::Automatic);
    std::vector<float> left(kBlock, 0.25f), right(kBlock, -0.25f);
    using Clock = std::chrono::steady_clock;
    // Times one block on the wall clock, which includes any wait for workers. Both mixers use the
    // same buffers, so each starts from the output of the one before.
    auto runBlock = [&](MultiPresetMixer& mixer) {
        ChannelPair pair{left.data(), right.data()};
        const auto start = Clock::now();
        mixer.Process(&pair, &pair, kBlock);
        benchmark::DoNotOptimize(left.data());
        benchmark::ClobberMemory();
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    for (int i = 0; i < 200; ++i) {
        runBlock(serial);
        runBlock(automatic);
    }
    std::vector<double> serialUs;
    std::vector<double> autoUs;
    // Room for 1048576 entries is set aside first, so the lists do not reallocate during the loop
    // until a run goes beyond that.
    serialUs.reserve(1 << 20);
    autoUs.reserve(1 << 20);
    std::int64_t parallelBlocks = 0;
    bool autoFirst = false;
    for (auto _ : state) {
        if (autoFirst) {
            autoUs.push_back(runBlock(automatic));
            serialUs.push_back(runBlock(serial));
        } else {
            serialUs.push_back(runBlock(serial));
            autoUs.push_back(runBlock(automatic));
        }
        autoFirst = !autoFirst;
        parallelBlocks += automatic.IsParallelPathActive() ? 1 : 0;
    }
    // Reorders the list it is given, hence the non-const reference, and needs at least one value.
    // With an even count it takes the upper middle: the third smallest of four.
    auto median = [](std::vector<double>& values) {
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    auto mean = [](const std::vector<double>& values) {
        double sum = 0.0;
        for (double v : values) {
            sum += v;
        }
        return sum / static_cast<double>(values.size());
    };
    state.counters["serial_mean_us"] = mean(serialUs);
    state.counters["auto_mean_us"] = mean(autoUs);
    const double serialMedian = median(serialUs);
    const double autoMedian = median(autoUs);
    state.counters["serial_median_us"] = serialMedian;
    state.counters["auto_median_us"] = autoMedian;
    // Positive when automatic is slower: medians of 20 and 21 microseconds give 5, and 20 and 19
    // give -5.
    state.counters["auto_vs_serial_pct"] = 100.0 * (autoMedian - serialMedian) / serialMedian;
    state.counters["parallel"] = static_cast<double>(parallelBlocks) / static_cast<double>(state.iterations());
}

// The framework's own time spans a block of each mixer plus the bookkeeping, so compare the two
// sides by the counters.
BENCHMARK(LightSlotsSerialAgainstAuto)
    ->ArgName("slots")
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Real time is used because the calling thread's CPU time would leave out work done by the
// workers. The ns/sample rate follows the same clock.
BENCHMARK_CAPTURE(MixerBlockWithPool, Pool, MultiPresetMixer::SlotScheduling::Parallel)
    ->ArgNames({"slots", "workers"})
    ->ArgsProduct({{2, 4, 8, 16}, {0, 3, 7}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
// Only 7 workers here: the question is whether the mixer picks the better path when a pool is
// available.
BENCHMARK_CAPTURE(MixerBlockWithPool, Auto, MultiPresetMixer::SlotScheduling::Automatic)
    ->ArgNames({"slots", "workers"})
    ->ArgsProduct({{2, 4, 8, 16}, {7}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace
