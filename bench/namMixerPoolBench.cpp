// The multi-preset mixer with heavy slots: every slot runs a realistic preset (noise gate, the
// optimized neural amp on the standard WaveNet, an impulse-response cabinet of 8160 taps, digital
// delay, room reverb) at 48 kHz. Arguments: slots, block size, workers (0 = the serial path).
//
//   Pool   every block spreads its slots over the workers and the audio thread
//   Auto   the mixer chooses per block whether spreading pays
//   Paced  Auto, one block per period as an audio device delivers them, so the workers go to sleep
//          between blocks and every block pays their wake-up
//   PacedRealTime  Paced on a SCHED_FIFO thread, as an audio device's callback runs; the workers
//          are started before, from an ordinary thread, as Prepare starts them (needs the right
//          to real-time scheduling, else the run is skipped)
//
// Counters: mean_us and worst_us per block, period_us (the block's duration at 48 kHz), parallel
// (the share of blocks that ran spread).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include "bench/ResponseFiles.h"
#include "engine/MultiPresetMixer.h"
#include "nam/RegisterAllEffects.h"

namespace {

namespace fs = std::filesystem;
using guitarfx::ChannelPair;
using guitarfx::GraphNode;
using guitarfx::MultiPresetMixer;
using guitarfx::Preset;
using Clock = std::chrono::steady_clock;

constexpr double kSampleRate = 48000.0;
constexpr int kCabinetTaps = 8160;

// A mono response of the length of a measured cabinet.
fs::path WriteCabinetResponse() {
    const fs::path path = fs::temp_directory_path() / "tollhaven-bench-cabinet-8160.wav";
    guitarfx::bench::WriteDecayingNoiseWav(path, kCabinetTaps, 1, static_cast<std::uint32_t>(kSampleRate), 6.0f, 42);
    return path;
}

GraphNode Node(const char* id, const char* type) {
    GraphNode node;
    node.id = id;
    node.type = type;
    return node;
}

Preset HeavyPreset() {
    Preset preset;
    std::string previous = guitarfx::kInputNodeId;
    for (GraphNode node : {Node("gate", "e8388de1-d262-4123-a123-8dbc56f657bc"),
                           Node("amp", guitarfx::kOptimizedNamAmpTypeKey),
                           Node("cab", guitarfx::kIrCabTypeKey),
                           Node("delay", "673d3e7a-e9ef-4c5d-a4c4-619dff3355ed"),
                           Node("reverb", "7467cbf1-6c7f-4f07-b5dd-a303d25b475c")}) {
        preset.graph.edges.push_back({.from = previous, .to = node.id});
        previous = node.id;
        preset.graph.nodes.push_back(std::move(node));
    }
    preset.graph.edges.push_back({.from = previous, .to = guitarfx::kOutputNodeId});
    return preset;
}

// One second of plucked notes with a little noise, long enough that the input never repeats within
// a block's history.
std::vector<float> GuitarLikeInput() {
    std::vector<float> signal(static_cast<std::size_t>(kSampleRate));
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
    const double notes[] = {82.41, 110.0, 146.83, 196.0};
    for (std::size_t i = 0; i < signal.size(); ++i) {
        const double t = static_cast<double>(i % 12000) / kSampleRate;
        const double f = notes[(i / 12000) % 4];
        signal[i] = static_cast<float>(0.4 * std::exp(-4.0 * t) * std::sin(2.0 * std::numbers::pi * f * t)) + noise(random);
    }
    return signal;
}

enum class Mode { Pool, Auto, Paced, PacedRealTime };

// Puts the calling thread on SCHED_FIFO for its lifetime, then back to what it was.
class RealTimeScope {
public:
    RealTimeScope() {
        pthread_getschedparam(pthread_self(), &oldPolicy, &oldParam);
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 9;
        raised = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }
    ~RealTimeScope() {
        if (raised) {
            pthread_setschedparam(pthread_self(), oldPolicy, &oldParam);
        }
    }
    RealTimeScope(const RealTimeScope&) = delete;
    RealTimeScope& operator=(const RealTimeScope&) = delete;
    bool Raised() const { return raised; }

private:
    int oldPolicy = SCHED_OTHER;
    sched_param oldParam{};
    bool raised = false;
};

void HeavySlots(benchmark::State& state, Mode mode) {
    static const fs::path cabinet = [] {
        guitarfx::RegisterAllEffects();
        return WriteCabinetResponse();
    }();
    const auto slotCount = static_cast<int>(state.range(0));
    const auto block = static_cast<int>(state.range(1));
    const auto workers = static_cast<int>(state.range(2));

    MultiPresetMixer mixer;
    mixer.Prepare(kSampleRate, block);
    if (workers == 0) {
        mixer.StopWorkers();
    } else {
        mixer.StartWorkers(workers);
    }
    mixer.SetSlotScheduling(mode == Mode::Pool ? MultiPresetMixer::SlotScheduling::Parallel
                                               : MultiPresetMixer::SlotScheduling::Automatic);
    const Preset preset = HeavyPreset();
    const fs::path model = fs::path(GUITARFX_TEST_MODELS_DIR) / "wavenet_a1_standard.nam";
    for (int i = 0; i < slotCount; ++i) {
        const std::string id = "slot" + std::to_string(i);
        mixer.AddActivePreset(preset, id, id);
        guitarfx::ResourceBinding modelFile;
        modelFile.filePath = model;
        mixer.LoadPresetNodeResource(id, "amp", modelFile);
        guitarfx::ResourceBinding cabinetFile;
        cabinetFile.filePath = cabinet;
        mixer.LoadPresetNodeResource(id, "cab", cabinetFile);
        auto& graph = mixer.FindSlot(id)->graph;
        if (!graph.GetNodeProcessor("amp")->IsResourceLoaded() || !graph.GetNodeProcessor("cab")->IsResourceLoaded()) {
            state.SkipWithError("model or cabinet not loaded");
            return;
        }
    }

    const std::vector<float> input = GuitarLikeInput();
    std::vector<float> left(static_cast<std::size_t>(block));
    std::vector<float> right(static_cast<std::size_t>(block));
    std::size_t position = 0;
    auto runBlock = [&] {
        for (int i = 0; i < block; ++i) {
            left[static_cast<std::size_t>(i)] = right[static_cast<std::size_t>(i)] = input[position];
            position = (position + 1) % input.size();
        }
        ChannelPair pair{left.data(), right.data()};
        const auto start = Clock::now();
        mixer.SetTempo(120.0);
        mixer.Process(&pair, &pair, block);
        return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    };
    std::optional<RealTimeScope> realTime;
    if (mode == Mode::PacedRealTime) {
        realTime.emplace();
        if (!realTime->Raised()) {
            state.SkipWithError("no right to real-time scheduling");
            return;
        }
    }
    const bool paced = mode == Mode::Paced || mode == Mode::PacedRealTime;
    for (int i = 0; i < 200; ++i) { // settles the choice of path and warms the caches
        runBlock();
    }

    const auto period = std::chrono::duration<double>(block / kSampleRate);
    auto deadline = Clock::now();
    double totalUs = 0.0;
    double worstUs = 0.0;
    std::int64_t parallelBlocks = 0;
    std::int64_t lateBlocks = 0;
    for (auto _ : state) {
        if (paced) {
            deadline += std::chrono::duration_cast<Clock::duration>(period);
            std::this_thread::sleep_until(deadline);
        }
        const double us = runBlock();
        if (paced) {
            state.SetIterationTime(us / 1e6);
        }
        totalUs += us;
        worstUs = std::max(worstUs, us);
        lateBlocks += us > period.count() * 1e6 ? 1 : 0;
        parallelBlocks += mixer.IsParallelPathActive() ? 1 : 0;
        benchmark::DoNotOptimize(left.data());
    }
    const auto blocks = static_cast<double>(state.iterations());
    state.counters["mean_us"] = totalUs / blocks;
    state.counters["worst_us"] = worstUs;
    state.counters["period_us"] = period.count() * 1e6;
    state.counters["parallel"] = static_cast<double>(parallelBlocks) / blocks;
    state.counters["late_blocks"] = static_cast<double>(lateBlocks);
    state.counters["workers_rt"] = mixer.WorkersFollowRealTimeCaller() ? 1.0 : 0.0;
}

void Arguments(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"slots", "block", "workers"});
    for (int slots : {2, 4, 8, 16}) {
        for (int block : {128, 64}) {
            for (int workers = 0; workers <= 7; ++workers) {
                bench->Args({slots, block, workers});
            }
        }
    }
}

BENCHMARK_CAPTURE(HeavySlots, Pool, Mode::Pool)->Apply(Arguments)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(HeavySlots, Auto, Mode::Auto)
    ->ArgNames({"slots", "block", "workers"})
    ->ArgsProduct({{2, 4, 8, 16}, {128, 64}, {7}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(HeavySlots, Paced, Mode::Paced)
    ->ArgNames({"slots", "block", "workers"})
    ->ArgsProduct({{8, 16}, {128, 64}, {0, 7}})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(HeavySlots, PacedRealTime, Mode::PacedRealTime)
    ->ArgNames({"slots", "block", "workers"})
    ->ArgsProduct({{8, 16}, {128, 64}, {0, 7}})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->MinTime(2.0);

} // namespace
