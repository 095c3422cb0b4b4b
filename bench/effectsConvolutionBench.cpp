/*
 * Times the convolver on synthetic responses of cabinet and reverb length, in two ways. One
 * benchmark averages the cost per sample over whole blocks of several sizes, the other also keeps
 * the slowest single call at 64 samples. Both initialise a convolver outside the timed loop and
 * feed it a constant input, so building the response is not measured.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "effects/convolution/Convolver.h"

namespace {

using guitarfx::Convolver;

// The fixed seed makes each benchmark convolve the same response for a given length. The envelope
// ends near exp(-6), about 0.0025 of its start.
std::vector<float> DecayingNoise(std::size_t length) {
    std::mt19937 generator(42);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> response(length);
    for (std::size_t i = 0; i < length; ++i) {
        response[i] = 0.05f * noise(generator) * std::exp(-6.0f * static_cast<float>(i) / static_cast<float>(length));
    }
    return response;
}

constexpr std::size_t kCabinetTaps = 8160;    // 0.17 s at 48 kHz
constexpr std::size_t kReverbTaps = 288000;   // 6 s at 48 kHz

// One channel, host blocks equal to the partition size; reports ns per sample.
void BM_ConvolverPerSample(benchmark::State& state) {
    const auto taps = static_cast<std::size_t>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    Convolver convolver;
    convolver.Init(DecayingNoise(taps), block);
    std::vector<float> in(static_cast<std::size_t>(block), 0.1f), out(in.size());
    for (auto _ : state) {
        convolver.Process(in.data(), out.data(), block);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * block);
    // The rate is samples per second and the inversion turns it into seconds per sample: 256000
    // samples in 12.8 ms give 5e-8, shown as 50n.
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(state.iterations() * block), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ConvolverPerSample)
    ->ArgsProduct({{kCabinetTaps, kReverbTaps}, {256, 512, 2048}})
    ->Unit(benchmark::kMicrosecond);

// Host blocks of 64 against P = 256: the slowest single call is what a user hears as a dropout
// (the block period at 48 kHz is 1333 us).
void BM_ConvolverWorstCallAt64(benchmark::State& state) {
    const auto taps = static_cast<std::size_t>(state.range(0));
    Convolver convolver;
    convolver.Init(DecayingNoise(taps), 64);
    std::vector<float> in(64, 0.1f), out(64);
    // Kept across all iterations of a run, so one slow call sets the result.
    double worstUs = 0.0;
    for (auto _ : state) {
        // 64 calls cover 4096 samples per iteration, so work that falls on only some of the calls
        // is still caught. The clock is read around each call, and ns_per_sample includes that
        // overhead.
        for (int call = 0; call < 64; ++call) {
            const auto start = std::chrono::steady_clock::now();
            convolver.Process(in.data(), out.data(), 64);
            const auto end = std::chrono::steady_clock::now();
            worstUs = std::max(worstUs, std::chrono::duration<double, std::micro>(end - start).count());
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["worst_call_us"] = worstUs;
    state.counters["ns_per_sample"] = benchmark::Counter(
        static_cast<double>(state.iterations() * 64 * 64), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ConvolverWorstCallAt64)->Arg(kCabinetTaps)->Arg(kReverbTaps)->Unit(benchmark::kMillisecond);

} // namespace
