// Neural-model inference speed: every model of the shared model folder at every processor level
// this machine has, at the block sizes hosts use, plus load-and-prewarm time and the plain
// double-precision reference of the tests for the speed-up ratio. Counters: ns_per_sample and
// ms_per_s (ms of one core per second of 48 kHz audio).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/DenormalGuard.h"
#include "nam/NamModelLoader.h"
#include "tests/nam/NaiveNamReference.h"

namespace {

using guitarfx::activations::SimdLevel;
namespace fs = std::filesystem;

std::vector<float> Noise(std::size_t count) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> samples(count);
    for (auto& s : samples) {
        s = uniform(random);
    }
    return samples;
}

void SetSampleCounters(benchmark::State& state, double samplesPerIteration) {
    state.counters["ns_per_sample"] = benchmark::Counter(
        samplesPerIteration / 1e9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["ms_per_s"] = benchmark::Counter(
        samplesPerIteration / 48e6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void ProcessModel(benchmark::State& state, fs::path path, SimdLevel level, int block) {
    auto model = guitarfx::nam::LoadOptimizedNamModel(path);
    model->UseSimdLevel(level);
    model->Reset(48000.0, block);
    const std::vector<float> input = Noise(static_cast<std::size_t>(block));
    std::vector<float> output(input.size());
    guitarfx::DenormalGuard guard;
    for (auto _ : state) {
        model->Process(input.data(), output.data(), block);
        benchmark::DoNotOptimize(output.data());
    }
    SetSampleCounters(state, block);
}

void LoadAndPrewarm(benchmark::State& state, fs::path path) {
    for (auto _ : state) {
        auto model = guitarfx::nam::LoadOptimizedNamModel(path);
        model->Reset(48000.0, 128);
        benchmark::DoNotOptimize(model.get());
    }
}

void NaiveReference(benchmark::State& state, fs::path path) {
    auto reference = guitarfx::testing::MakeNaiveReference(path);
    const std::vector<float> input = Noise(128);
    for (auto _ : state) {
        for (const float x : input) {
            benchmark::DoNotOptimize(reference->Step(x));
        }
    }
    SetSampleCounters(state, 128);
}

const char* LevelName(SimdLevel level) {
    switch (level) {
    case SimdLevel::Avx2: return "avx2";
    case SimdLevel::Avx: return "avx";
    case SimdLevel::Sse41: return "sse41";
    case SimdLevel::Sse2: return "sse2";
    case SimdLevel::Scalar: break;
    }
    return "scalar";
}

// Registered at start-up from whatever the folder holds; files the own loader declines are skipped.
const bool registered = [] {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(GUITARFX_SHARED_MODELS_DIR)) {
        if (entry.path().extension() == ".nam") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    const auto processorLevel = static_cast<int>(guitarfx::activations::GetSimdLevel());
    for (const auto& path : files) {
        try {
            if (!guitarfx::nam::LoadOptimizedNamModel(path)) {
                continue;
            }
        } catch (const std::exception&) {
            continue;
        }
        const std::string model = path.stem().string();
        for (const SimdLevel level : {SimdLevel::Avx2, SimdLevel::Avx, SimdLevel::Sse2, SimdLevel::Scalar}) {
            if (static_cast<int>(level) > processorLevel) {
                continue;
            }
            for (const int block : {32, 64, 128, 512}) {
                benchmark::RegisterBenchmark(
                    ("Process/" + model + "/" + LevelName(level) + "/block:" + std::to_string(block)).c_str(),
                    ProcessModel, path, level, block);
            }
        }
        benchmark::RegisterBenchmark(("LoadAndPrewarm/" + model).c_str(), LoadAndPrewarm, path)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("NaiveDoubleReference/" + model).c_str(), NaiveReference, path);
    }
    return true;
}();

} // namespace
