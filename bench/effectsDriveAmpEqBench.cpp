/*
 * Measures drive, amp, EQ and cabinet effects through one template that prepares an effect,
 * applies its settings and then processes the same stereo block over and over. Each benchmark
 * function supplies only the effect type and a small function that sets parameters. The
 * registrations at the end choose the block sizes, which reach the template through the benchmark
 * state.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "effects/amp/BuiltinAmpEffect.h"
#include "effects/cab/SimpleCabEffect.h"
#include "effects/drive/DistortionEffect.h"
#include "effects/drive/FuzzEffect.h"
#include "effects/drive/OverdriveEffect.h"
#include "effects/eq/ParametricEQEffect.h"
#include "engine/DenormalGuard.h"

namespace guitarfx {
namespace {

constexpr double kSampleRate = 48000.0;

// Processes blocks of a guitar-like signal; reports nanoseconds per stereo sample.
template <typename Effect>
void ProcessBlocks(benchmark::State& state, void (*configure)(Effect&)) {
    const int blockSize = static_cast<int>(state.range(0));
    Effect effect;
    // Prepare comes before configure, so the settings are applied to an effect that already knows
    // its rate and block size.
    effect.Prepare(kSampleRate, blockSize);
    configure(effect);
    std::vector<float> inLeft(blockSize), inRight(blockSize), outLeft(blockSize), outRight(blockSize);
    for (int i = 0; i < blockSize; ++i) {
        const double t = i / kSampleRate;
        // A 110 Hz tone with a weaker one at 15 times its frequency; the sum stays within 0.5 of
        // zero.
        inLeft[i] = static_cast<float>(0.4 * std::sin(2.0 * std::numbers::pi * 110.0 * t) +
                                       0.1 * std::sin(2.0 * std::numbers::pi * 1650.0 * t));
        // The right channel is scaled so that the two channels do not carry identical samples.
        inRight[i] = inLeft[i] * 0.9f;
    }
    const ChannelPair in{inLeft.data(), inRight.data()};
    ChannelPair out{outLeft.data(), outRight.data()};
    // Held for the whole loop, so setting it up is not part of the timing.
    DenormalGuard guard;
    for (auto _ : state) {
        effect.Process(&in, &out, blockSize);
        benchmark::DoNotOptimize(outLeft.data());
        // Makes the compiler treat the output as read, so the writes of each block must really
        // happen.
        benchmark::ClobberMemory();
    }
    // The 1e-9 factor makes the inverted rate come out in nanoseconds: a 64-sample block taking
    // 640 ns gives 64e-9 / 640e-9 = 0.1, inverted to 10.
    state.counters["ns_per_stereo_sample"] =
        benchmark::Counter(blockSize * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Overdrive(benchmark::State& state) {
    ProcessBlocks<OverdriveEffect>(state, [](OverdriveEffect& e) { e.SetParameter("tone", 0.7); });
}
void BM_Distortion(benchmark::State& state) {
    ProcessBlocks<DistortionEffect>(state, [](DistortionEffect& e) { e.SetParameter("tone", 0.3); });
}
void BM_Fuzz(benchmark::State& state) {
    ProcessBlocks<FuzzEffect>(state, [](FuzzEffect& e) { e.SetParameter("mix", 0.8); });
}
void BM_BuiltinAmp(benchmark::State& state) {
    ProcessBlocks<BuiltinAmpEffect>(state, [](BuiltinAmpEffect& e) {
        e.SetParameter("stageCount", 4.0);
        e.SetParameter("voice", 1.0);
        e.SetParameter("sag", 0.5);
        e.SetParameter("powerDrive", 0.3);
    });
}
void BM_ParametricEQ(benchmark::State& state) {
    ProcessBlocks<ParametricEQEffect>(state, [](ParametricEQEffect& e) {
        e.SetParameter("lowGain", 3.0);
        e.SetParameter("lowMidGain", -4.0);
        e.SetParameter("highMidGain", 5.0);
        e.SetParameter("highGain", -2.0);
    });
}
void BM_SimpleCab(benchmark::State& state) {
    // The empty function leaves the effect as Prepare left it.
    ProcessBlocks<SimpleCabEffect>(state, [](SimpleCabEffect&) {});
}

BENCHMARK(BM_Overdrive)->Arg(64)->Arg(256);
BENCHMARK(BM_Distortion)->Arg(64)->Arg(256);
BENCHMARK(BM_Fuzz)->Arg(64)->Arg(256);
BENCHMARK(BM_BuiltinAmp)->Arg(64)->Arg(256);
BENCHMARK(BM_ParametricEQ)->Arg(64)->Arg(256);
BENCHMARK(BM_SimpleCab)->Arg(64)->Arg(256);

} // namespace
} // namespace guitarfx
