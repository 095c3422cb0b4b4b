// Preset switches and signal-path edits while playing. A paced audio thread calls the controller's
// ProcessBlock once per device period (48 kHz, 64 samples: 1.33 ms) while this thread sends page
// messages in turns, as a guitarist switching presets or editing the signal path does:
//
//   Heavy        "loadPreset" of two presets in turns: noise gate, optimized neural amp (the standard
//                WaveNet in one, the LSTM in the other), an impulse-response cabinet of 8160 taps,
//                digital delay and an impulse-response reverb of 6 s
//   NoIrReverb   the same presets without the reverb
//   GateDelay    noise gate and digital delay only
//   Topology     on the heavy preset: "addSignalPathNode" (a chorus after the delay), then
//                "deleteSignalPathNode" of it, in turns
//   LoadModel    on the heavy preset (with the library-layer neural amp that "loadModel" targets):
//                "loadModel" of the WaveNet and the LSTM in turns
//   LoadIr       on the heavy preset: "loadIR" of two cabinet responses in turns
//   Steady       the heavy preset plays and the page's usual traffic is sent in turns ("requestState",
//                "getSignalDiagnostics", "getPerformanceStats", "tuner" start): the same run without
//                any switch, for the machine's own late blocks and the busy blocks of steady play
//
// Each message is timed on this thread; after it the editor's 16 ms tick runs three times while
// the new sound plays. Counters: message_min_ms, message_median_ms, message_max_ms; the audio
// thread's longest run of blocks the controller answered busy (silence), in blocks and ms; the
// share of busy blocks and their count per 100 messages; its slowest block and the blocks that
// took longer than the period (the audio thread runs SCHED_FIFO where the system grants it:
// audio_rt).
//
// FreshGraphBlocks builds the heavy preset's graph aside, as a switch does, and times (thread CPU
// time) its first block against its later ones: first_block_us and steady_block_us are medians
// over the graphs built, first_over_steady their ratio, steady_worst_us the slowest later block.
//
//   make bench BENCH_ARGS="--benchmark_filter=PresetSwitch|FreshGraph"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "bench/ResponseFiles.h"
#include "controller/HeadlessPluginHost.h"
#include "controller/PluginController.h"
#include "engine/DenormalGuard.h"
#include "engine/PresetJson.h"

namespace {

namespace fs = std::filesystem;
using guitarfx::ChannelPair;
using guitarfx::GraphNode;
using guitarfx::PluginController;
using guitarfx::Preset;
using guitarfx::ResourceBinding;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kSampleRate = 48000.0;
constexpr int kBlock = 64;
constexpr int kCabinetTaps = 8160;
constexpr double kReverbSeconds = 6.0;
constexpr const char* kGateType = "e8388de1-d262-4123-a123-8dbc56f657bc";
constexpr const char* kDelayType = "673d3e7a-e9ef-4c5d-a4c4-619dff3355ed";
constexpr const char* kIrReverbType = "497d3c9d-ed6b-4c71-8e6d-0f9d61564dbc";
constexpr const char* kChorusType = "decdd132-029a-46a5-a362-edcde007a450";

struct Files {
    fs::path folder = fs::temp_directory_path() / "tollhaven-preset-switch-bench";
    fs::path cabinetA = folder / "cabinet-a.wav";
    fs::path cabinetB = folder / "cabinet-b.wav";
    fs::path reverb = folder / "reverb-6s.wav";
    fs::path wavenet = fs::path(GUITARFX_TEST_MODELS_DIR) / "wavenet_a1_standard.nam";
    fs::path lstm = fs::path(GUITARFX_TEST_MODELS_DIR) / "lstm.nam";

    Files() {
        fs::create_directories(folder);
        const auto rate = static_cast<std::uint32_t>(kSampleRate);
        guitarfx::bench::WriteDecayingNoiseWav(cabinetA, kCabinetTaps, 1, rate, 6.0f, 42);
        guitarfx::bench::WriteDecayingNoiseWav(cabinetB, kCabinetTaps, 1, rate, 8.0f, 43);
        guitarfx::bench::WriteDecayingNoiseWav(reverb, static_cast<std::size_t>(kReverbSeconds * kSampleRate), 2, rate,
                                               7.0f, 44);
    }
};

const Files& BenchFiles() {
    static const Files files;
    return files;
}

GraphNode Node(const char* id, const char* type, const fs::path& file = {}) {
    GraphNode node;
    node.id = id;
    node.type = type;
    if (!file.empty()) {
        ResourceBinding binding;
        binding.resourceType = file.extension() == ".nam" ? "nam" : "ir";
        binding.filePath = file;
        node.resources.push_back(binding);
    }
    return node;
}

enum class Content { Heavy, NoIrReverb, GateDelay };

Preset MakePreset(const std::string& id, Content content, const char* ampType, const fs::path& model) {
    const Files& files = BenchFiles();
    Preset preset;
    preset.id = id;
    preset.name = id;
    std::vector<GraphNode> nodes{Node("gate", kGateType)};
    if (content != Content::GateDelay) {
        nodes.push_back(Node("amp", ampType, model));
        nodes.push_back(Node("cab", guitarfx::kIrCabTypeKey, files.cabinetA));
    }
    nodes.push_back(Node("delay", kDelayType));
    if (content == Content::Heavy) {
        nodes.push_back(Node("reverb", kIrReverbType, files.reverb));
    }
    preset.graph.nodes.push_back(Node(guitarfx::kInputNodeId, guitarfx::kInputNodeType));
    std::string previous = guitarfx::kInputNodeId;
    for (GraphNode& node : nodes) {
        preset.graph.edges.push_back({.from = previous, .to = node.id});
        previous = node.id;
        preset.graph.nodes.push_back(std::move(node));
    }
    preset.graph.nodes.push_back(Node(guitarfx::kOutputNodeId, guitarfx::kOutputNodeType));
    preset.graph.edges.push_back({.from = previous, .to = guitarfx::kOutputNodeId});
    return preset;
}

json PresetMessage(const std::string& id, Content content, const char* ampType, const fs::path& model) {
    const Preset preset = MakePreset(id, content, ampType, model);
    return json{{"type", "loadPreset"}, {"preset", json::parse(guitarfx::SerializePreset(preset))}};
}

// A decaying 110 Hz pluck every half second, as a guitar played.
void FillGuitarBlock(std::vector<float>& left, std::vector<float>& right, std::uint64_t& phase) {
    for (std::size_t i = 0; i < left.size(); ++i, ++phase) {
        const double t = static_cast<double>(phase % 24000) / kSampleRate;
        left[i] = right[i] = static_cast<float>(0.3 * std::exp(-3.0 * t) * std::sin(2.0 * 3.14159265 * 110.0 * t));
    }
}

// Calls ProcessBlock once per period on its own thread, as an audio device does, and counts the
// blocks the controller answered busy.
class PacedAudioThread {
public:
    explicit PacedAudioThread(PluginController& controller) : controller(controller) {
        thread = std::thread([this] { Run(); });
    }
    ~PacedAudioThread() { Stop(); }
    PacedAudioThread(const PacedAudioThread&) = delete;
    PacedAudioThread& operator=(const PacedAudioThread&) = delete;

    void Stop() {
        stopping = true;
        if (thread.joinable()) {
            thread.join();
        }
    }
    void ResetCounts() { resetRequested = true; }

    std::int64_t blocks = 0;
    std::int64_t busyBlocks = 0;
    std::int64_t longestBusyRun = 0;
    double worstBlockUs = 0.0;
    bool realTime = false;
    std::int64_t lateBlocks = 0; // took longer than the period: the device would have dropped out

private:
    void Run() {
        // As a device callback runs: SCHED_FIFO where the system grants it (counter audio_rt).
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 9;
        realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        std::vector<float> left(kBlock);
        std::vector<float> right(kBlock);
        const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kBlock / kSampleRate));
        auto deadline = Clock::now();
        std::int64_t run = 0;
        std::uint64_t phase = 0;
        while (!stopping) {
            if (resetRequested.exchange(false)) {
                blocks = busyBlocks = longestBusyRun = run = lateBlocks = 0;
                worstBlockUs = 0.0;
            }
            FillGuitarBlock(left, right, phase);
            const guitarfx::DenormalGuard denormals; // the host flushes denormals per block
            const auto start = Clock::now();
            const bool processed = controller.ProcessBlock({left.data(), right.data()}, {left.data(), right.data()}, kBlock);
            const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start);
            worstBlockUs = std::max(worstBlockUs, took.count());
            lateBlocks += took > period ? 1 : 0;
            ++blocks;
            if (processed) {
                run = 0;
            } else {
                ++busyBlocks;
                longestBusyRun = std::max(longestBusyRun, ++run);
            }
            deadline += period;
            std::this_thread::sleep_until(deadline);
        }
    }

    PluginController& controller;
    std::atomic<bool> stopping{false};
    std::atomic<bool> resetRequested{false};
    std::thread thread;
};

enum class Scenario { Presets, Topology, LoadModel, LoadIr, Steady };

// A started controller prepared at the bench's rate and block size, its user data in a folder of
// its own that goes with it.
struct BenchController {
    explicit BenchController(const char* folderName) : userData(BenchFiles().folder / folderName) {
        fs::remove_all(userData);
        host.SetUserDataDirectory(userData);
        host.sampleRate = kSampleRate;
        host.blockSize = kBlock;
        ::setenv("APPDATA", userData.c_str(), 1);
        owned = std::make_unique<PluginController>(host);
        owned->Initialize();
        owned->PrepareToPlay(kSampleRate, kBlock);
    }
    ~BenchController() {
        owned.reset();
        fs::remove_all(userData);
    }
    BenchController(const BenchController&) = delete;
    BenchController& operator=(const BenchController&) = delete;

    PluginController& Controller() { return *owned; }

    fs::path userData;
    guitarfx::HeadlessPluginHost host;
    std::unique_ptr<PluginController> owned;
};

void PresetSwitch(benchmark::State& state, Scenario scenario, Content content) {
    const Files& files = BenchFiles();
    BenchController bench("user-data");
    PluginController& controller = bench.Controller();
    controller.HandleMessage(json{{"type", "uiReady"}}.dump());
    controller.HandleMessage(json{{"type", "setSignalDiagnosticsEnabled"}, {"enabled", true}}.dump());

    const char* optimizedAmp = guitarfx::kOptimizedNamAmpTypeKey;
    const json wavenetPreset = PresetMessage("heavy-wavenet", content, optimizedAmp, files.wavenet);
    const json lstmPreset = PresetMessage("heavy-lstm", content, optimizedAmp, files.lstm);
    // "loadModel" addresses the library-layer neural amp only.
    const json editedPreset = PresetMessage("edited", content, scenario == Scenario::LoadModel
                                                                   ? guitarfx::kNamAmpTypeKey
                                                                   : optimizedAmp, files.wavenet);
    controller.HandleMessage((scenario == Scenario::Presets ? lstmPreset : editedPreset).dump());
    if (scenario == Scenario::Steady) {
        controller.HandleMessage(json{{"type", "tuner"}, {"action", "start"}}.dump()); // the page then repeats it
    }

    auto tickFor = [&](int ticks) {
        for (int i = 0; i < ticks; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
            controller.ProcessTimerTick();
        }
    };
    // The first preset's amp model is measured once; its levels reach the running amp on a tick.
    while (controller.GetNamCalibrationQueue().HasTask() || controller.GetNamCalibrationQueue().QueuedJobCount() > 0) {
        controller.GetNamCalibrationQueue().WaitForTask();
        controller.ProcessTimerTick();
    }
    PacedAudioThread audio(controller);
    tickFor(10);
    audio.ResetCounts();
    tickFor(1);

    std::vector<double> milliseconds;
    std::int64_t turn = 0;
    std::string addedNode;
    for (auto _ : state) {
        json message;
        switch (scenario) {
        case Scenario::Presets:
            message = turn % 2 == 0 ? wavenetPreset : lstmPreset;
            break;
        case Scenario::Topology:
            message = turn % 2 == 0 ? json{{"type", "addSignalPathNode"}, {"effectType", kChorusType}, {"insertAfter", "delay"}}
                                    : json{{"type", "deleteSignalPathNode"}, {"nodeId", addedNode}};
            break;
        case Scenario::LoadModel:
            message = {{"type", "loadModel"}, {"path", (turn % 2 == 0 ? files.lstm : files.wavenet).string()}};
            break;
        case Scenario::LoadIr:
            message = {{"type", "loadIR"}, {"path", (turn % 2 == 0 ? files.cabinetB : files.cabinetA).string()}};
            break;
        case Scenario::Steady: {
            static const json traffic[] = {json{{"type", "requestState"}}, json{{"type", "getSignalDiagnostics"}},
                                           json{{"type", "getPerformanceStats"}},
                                           json{{"type", "tuner"}, {"action", "start"}}};
            message = traffic[turn % 4];
            break;
        }
        }
        const std::string text = message.dump();
        const auto start = Clock::now();
        controller.HandleMessage(text);
        milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        state.SetIterationTime(milliseconds.back() / 1000.0);
        if (scenario == Scenario::Topology && turn % 2 == 0) {
            const auto& nodes = controller.GetCurrentPreset()->graph.nodes;
            addedNode = nodes.back().id;
        }
        ++turn;
        tickFor(3);
    }
    audio.Stop();

    std::sort(milliseconds.begin(), milliseconds.end());
    state.counters["message_min_ms"] = milliseconds.front();
    state.counters["message_median_ms"] = milliseconds[milliseconds.size() / 2];
    state.counters["message_max_ms"] = milliseconds.back();
    state.counters["longest_busy_blocks"] = static_cast<double>(audio.longestBusyRun);
    state.counters["longest_busy_ms"] = static_cast<double>(audio.longestBusyRun) * kBlock / kSampleRate * 1000.0;
    state.counters["worst_block_us"] = audio.worstBlockUs;
    state.counters["audio_rt"] = audio.realTime ? 1.0 : 0.0;
    state.counters["late_blocks"] = static_cast<double>(audio.lateBlocks);
    state.counters["busy_percent"] =
        audio.blocks > 0 ? 100.0 * static_cast<double>(audio.busyBlocks) / static_cast<double>(audio.blocks) : 0.0;
    state.counters["busy_blocks"] = static_cast<double>(audio.busyBlocks);
    state.counters["busy_per_100_messages"] = 100.0 * static_cast<double>(audio.busyBlocks) / static_cast<double>(turn);
}

double ThreadCpuMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The cost a switch's first fade block pays for the new graph: its first block against its later
// ones, each graph built aside as a switch builds it.
void FreshGraphBlocks(benchmark::State& state) {
    const Files& files = BenchFiles();
    BenchController bench("user-data-fresh");
    guitarfx::MultiPresetMixer& mixer = bench.Controller().GetMixer();
    const Preset preset = MakePreset("fresh", Content::Heavy, guitarfx::kOptimizedNamAmpTypeKey, files.wavenet);

    constexpr int kLaterBlocks = 96;
    std::vector<float> inLeft(kBlock), inRight(kBlock), outLeft(kBlock), outRight(kBlock);
    std::vector<double> firsts, steadies, worsts;
    for (auto _ : state) {
        const auto slot = mixer.BuildSlot(preset, "fresh", "fresh");
        std::uint64_t phase = 0;
        double later = 0.0;
        double worst = 0.0;
        const guitarfx::DenormalGuard denormals;
        for (int block = 0; block <= kLaterBlocks; ++block) {
            FillGuitarBlock(inLeft, inRight, phase);
            const ChannelPair input{inLeft.data(), inRight.data()};
            ChannelPair output{outLeft.data(), outRight.data()};
            const double start = ThreadCpuMicroseconds();
            slot->graph.Process(&input, &output, kBlock);
            const double took = ThreadCpuMicroseconds() - start;
            if (block == 0) {
                firsts.push_back(took);
            } else {
                later += took;
                worst = std::max(worst, took);
            }
        }
        steadies.push_back(later / kLaterBlocks);
        worsts.push_back(worst);
        state.SetIterationTime(firsts.back() / 1e6);
    }
    state.counters["first_block_us"] = Median(firsts);
    state.counters["steady_block_us"] = Median(steadies);
    state.counters["first_over_steady"] = Median(firsts) / Median(steadies);
    state.counters["steady_worst_us"] = Median(worsts);
}

void Configure(benchmark::internal::Benchmark* bench) {
    bench->Iterations(24)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// Longer runs where busy blocks are counted: 100 heavy switches, about 10 s of steady play.
void ConfigureSwitches(benchmark::internal::Benchmark* bench) {
    bench->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
}
void ConfigureSteady(benchmark::internal::Benchmark* bench) {
    bench->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(PresetSwitch, Heavy, Scenario::Presets, Content::Heavy)->Apply(ConfigureSwitches);
BENCHMARK_CAPTURE(PresetSwitch, NoIrReverb, Scenario::Presets, Content::NoIrReverb)->Apply(Configure);
BENCHMARK_CAPTURE(PresetSwitch, GateDelay, Scenario::Presets, Content::GateDelay)->Apply(Configure);
BENCHMARK_CAPTURE(PresetSwitch, Topology, Scenario::Topology, Content::Heavy)->Apply(Configure);
BENCHMARK_CAPTURE(PresetSwitch, LoadModel, Scenario::LoadModel, Content::Heavy)->Apply(Configure);
BENCHMARK_CAPTURE(PresetSwitch, LoadIr, Scenario::LoadIr, Content::Heavy)->Apply(Configure);
BENCHMARK_CAPTURE(PresetSwitch, Steady, Scenario::Steady, Content::Heavy)->Apply(ConfigureSteady);
BENCHMARK(FreshGraphBlocks)->Iterations(24)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
