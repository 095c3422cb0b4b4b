// Neural-model inference speed in one run: the own optimized WaveNet and LSTM and the model
// library layer (the float networks behind the library-only node and every file the own loader
// declines) on the benchmark models at the block sizes hosts use, plus load-and-prewarm time.
// The optimized models also run at every lower processor level at block 128. Counters:
// ns_per_sample and ms_per_s (ms of one core per second of 48 kHz audio).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/DenormalGuard.h"
#include "nam/NamModelLoader.h"
#include "nam/OptimizedLSTMDSP.h"
#include "nam/OptimizedWaveNetDSP.h"
#include "platform/nam/ModelLibrary.h"

namespace {

using guitarfx::activations::SimdLevel;
namespace fs = std::filesystem;

// The fixed seed makes a given count yield the same samples on each call, so the models and both
// layers are compared on equal input, at amplitudes up to 0.5.
std::vector<float> Noise(std::size_t count) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> samples(count);
    for (auto& s : samples) {
        s = uniform(random);
    }
    return samples;
}

// An iteration-invariant rate is the value times the iterations divided by the elapsed time, and
// kInvert turns that into time per unit. Dividing the samples by 1e9 therefore reads as
// nanoseconds per sample. The 48e6 is 48000 samples times 1000 ms, so 10 ns per sample shows as
// 0.48 ms_per_s.
void SetSampleCounters(benchmark::State& state, double samplesPerIteration) {
    state.counters["ns_per_sample"] = benchmark::Counter(
        samplesPerIteration / 1e9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["ms_per_s"] = benchmark::Counter(
        samplesPerIteration / 48e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Expects a path that LoadOptimizedNamModel accepts, because the result is used without a null
// check; the registration below tries each file first. The level and the path choice are fixed
// before Reset, so nothing is switched once timing starts.
void ProcessModel(benchmark::State& state, fs::path path, SimdLevel level, int block, bool fixedSizePaths) {
    auto model = guitarfx::nam::LoadOptimizedNamModel(path);
    model->UseSimdLevel(level);
    // The switch is reached through the concrete classes, so a model that is neither of these two
    // types keeps its own default and fixedSizePaths has no effect on it.
    if (auto* wavenet = dynamic_cast<guitarfx::nam::OptimizedWaveNetDSP*>(model.get())) {
        wavenet->UseFixedSizePaths(fixedSizePaths);
    }
    if (auto* lstm = dynamic_cast<guitarfx::nam::OptimizedLSTMDSP*>(model.get())) {
        lstm->UseFixedSizePaths(fixedSizePaths);
    }
    model->Reset(48000.0, block);
    const std::vector<float> input = Noise(static_cast<std::size_t>(block));
    std::vector<float> output(input.size());
    // Created ahead of the loop and alive until the function returns, so it covers each Process
    // call while its construction stays out of the timing.
    guitarfx::DenormalGuard guard;
    for (auto _ : state) {
        model->Process(input.data(), output.data(), block);
        benchmark::DoNotOptimize(output.data());
    }
    SetSampleCounters(state, block);
}

// Loading, Reset and the destruction of the model all sit inside the timed loop, since the pointer
// goes out of scope at the end of each iteration.
void LoadAndPrewarm(benchmark::State& state, fs::path path) {
    for (auto _ : state) {
        auto model = guitarfx::nam::LoadOptimizedNamModel(path);
        model->Reset(48000.0, 128);
        benchmark::DoNotOptimize(model.get());
    }
}

// This layer takes double samples, so the noise is widened before the loop and the conversion is
// not timed. For the same block size the values equal those ProcessModel uses, which keeps the two
// rows comparable.
void LibraryLayer(benchmark::State& state, fs::path path, int block) {
    guitarfx::platform::namcore::RegisterStandardFactories();
    auto model = guitarfx::platform::namcore::LoadModel(path);
    model->Reset(48000.0, block);
    const std::vector<float> noise = Noise(static_cast<std::size_t>(block));
    const std::vector<double> input(noise.begin(), noise.end());
    std::vector<double> output(input.size());
    guitarfx::DenormalGuard guard;
    for (auto _ : state) {
        model->Process(input.data(), output.data(), block);
        benchmark::DoNotOptimize(output.data());
    }
    SetSampleCounters(state, block);
}

const char* LevelName(SimdLevel level) {
    switch (level) {
    case SimdLevel::Avx2: return "avx2";
    case SimdLevel::Avx: return "avx";
    case SimdLevel::Sse41: return "sse41";
    case SimdLevel::Sse2: return "sse2";
    case SimdLevel::Scalar: break;
    }
    // Scalar leaves the switch to end here, as would a value outside the enumeration, so the
    // function returns a name in either case.
    return "scalar";
}

// The initializer runs during static initialization, which puts the benchmarks in the list before
// the library's main reads it. They are registered by code because the set depends on the
// processor and on which files the own loader accepts.
const bool registered = [] {
    const fs::path folder(GUITARFX_TEST_MODELS_DIR);
    const auto processorLevel = guitarfx::activations::GetSimdLevel();
    for (const char* model : {"wavenet_a1_standard", "wavenet", "lstm", "rand_lstm_l2_h12_seed5", "rand_convnet_seed6"}) {
        const fs::path path = folder / (std::string(model) + ".nam");
        // A null result and an exception mean the same here: the own loader does not take the
        // file. Such a model gets only its Library rows, and the exception must not escape, since
        // one thrown during static initialization would end the program.
        bool own = false;
        try {
            own = guitarfx::nam::LoadOptimizedNamModel(path) != nullptr;
        } catch (const std::exception&) {
        }
        for (const int block : {32, 64, 128, 512}) {
            const std::string suffix = std::string(model) + "/block:" + std::to_string(block);
            if (own) {
                benchmark::RegisterBenchmark(("Optimized/" + suffix).c_str(), ProcessModel, path, processorLevel, block,
                                             true);
                // The WaveNet's general path, which the fixed-size ones replace for standard shapes.
                if (model == std::string("wavenet_a1_standard")) {
                    benchmark::RegisterBenchmark(("OptimizedGeneral/" + suffix).c_str(), ProcessModel, path,
                                                 processorLevel, block, false);
                }
            }
            benchmark::RegisterBenchmark(("Library/" + suffix).c_str(), LibraryLayer, path, block);
        }
        if (!own) {
            continue;
        }
        // The LSTM's generic frame-by-frame step, which its fixed-size paths replace.
        if (std::string(model).find("lstm") != std::string::npos) {
            benchmark::RegisterBenchmark(("OptimizedGeneral/" + std::string(model) + "/block:128").c_str(),
                                         ProcessModel, path, processorLevel, 128, false);
        }
        for (const SimdLevel level : {SimdLevel::Avx, SimdLevel::Sse2, SimdLevel::Scalar}) {
            // Strictly lower levels only: the processor's own level is already measured by the
            // Optimized rows, and a higher one could use instructions it lacks. The comparison
            // relies on the enumerators being ordered from weakest to strongest.
            if (static_cast<int>(level) < static_cast<int>(processorLevel)) {
                benchmark::RegisterBenchmark(
                    ("OptimizedAtLevel/" + std::string(model) + "/" + LevelName(level) + "/block:128").c_str(),
                    ProcessModel, path, level, 128, true);
            }
        }
        benchmark::RegisterBenchmark(("LoadAndPrewarm/" + std::string(model)).c_str(), LoadAndPrewarm, path)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace
