// ns per stereo sample for the modulation and delay effects, 256-sample blocks at 48 kHz.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <vector>

#include "effects/delay/DelayEffect.h"
#include "effects/delay/DoublerEffect.h"
#include "effects/modulation/AutoWahEffect.h"
#include "effects/modulation/ChorusEffect.h"
#include "effects/modulation/FlangerEffect.h"
#include "effects/modulation/PhaserEffect.h"
#include "effects/modulation/TremoloEffect.h"

namespace {

// Used both for Prepare and for each Process call, so the effects run at their full prepared block
// size.
constexpr int kBlock = 256;

// Takes the effect by its base class, so one loop serves all benchmarks here. Callers set their
// parameters beforehand, which means those settings are made before Prepare runs.
void RunEffect(benchmark::State& state, guitarfx::EffectProcessor& effect, bool sendTempo) {
    effect.Prepare(48000.0, kBlock);
    std::vector<float> inL(kBlock);
    std::vector<float> inR(kBlock);
    unsigned seed = 1;
    for (int i = 0; i < kBlock; ++i) {
        // A linear congruential generator whose unsigned arithmetic wraps, giving the same noise
        // on every run.
        seed = seed * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^23 lie in [0, 2), and subtracting 1 centres them in [-1,
        // 1). The first seed, 1015568748, gives 3967065 / 8388608 - 1, about -0.527.
        inL[static_cast<std::size_t>(i)] = static_cast<float>(seed >> 8) / static_cast<float>(1u << 23) - 1.0f;
        inR[static_cast<std::size_t>(i)] = 0.5f * inL[static_cast<std::size_t>(i)];
    }
    std::vector<float> outL(kBlock);
    std::vector<float> outR(kBlock);
    guitarfx::ChannelPair input{inL.data(), inR.data()};
    guitarfx::ChannelPair output{outL.data(), outR.data()};
    // Built once here so that the loop does not time making the string.
    const std::string bpm = "bpm";
    for (auto _ : state) {
        // The tempo is sent again before each block although it does not change, so the cost of
        // that call counts towards the result.
        if (sendTempo) {
            effect.SetParameter(bpm, 120.0);
        }
        effect.Process(&input, &output, kBlock);
        benchmark::DoNotOptimize(outL.data());
        benchmark::DoNotOptimize(outR.data());
    }
    // Time per stereo sample (shown in s with an SI prefix, e.g. "25n" = 25 ns).
    state.counters["per_sample"] =
        benchmark::Counter(kBlock, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Chorus(benchmark::State& state) {
    guitarfx::ChorusEffect effect;
    RunEffect(state, effect, true);
}
void BM_Flanger(benchmark::State& state) {
    guitarfx::FlangerEffect effect;
    effect.SetParameter("feedback", 0.7);
    RunEffect(state, effect, true);
}
void BM_Phaser(benchmark::State& state) {
    guitarfx::PhaserEffect effect;
    RunEffect(state, effect, true);
}
void BM_Tremolo(benchmark::State& state) {
    guitarfx::TremoloEffect effect;
    effect.SetParameter("shape", 0.5);
    RunEffect(state, effect, true);
}
// No tempo is sent here, so this figure holds the processing alone.
void BM_AutoWah(benchmark::State& state) {
    guitarfx::AutoWahEffect effect;
    RunEffect(state, effect, false);
}
// Runs with the default settings, as a baseline for the variant below.
void BM_DelayPlain(benchmark::State& state) {
    guitarfx::DelayEffect effect;
    RunEffect(state, effect, true);
}
void BM_DelayEverythingOn(benchmark::State& state) {
    guitarfx::DelayEffect effect;
    // Naming std::pair in the first entry fixes the element type, so the others can be plain
    // braces.
    for (const auto& [key, value] : {std::pair{"syncMode", 1.0}, {"drive", 0.5}, {"modRate", 2.0},
                                     {"modDepth", 3.0}, {"spread", 10.0}, {"ducking", 0.5}, {"stereoMode", 1.0}}) {
        effect.SetParameter(key, value);
    }
    RunEffect(state, effect, true);
}
void BM_Doubler(benchmark::State& state) {
    guitarfx::DoublerEffect effect;
    RunEffect(state, effect, false);
}

// No arguments are registered because the block size is a constant in this benchmark.
BENCHMARK(BM_Chorus);
BENCHMARK(BM_Flanger);
BENCHMARK(BM_Phaser);
BENCHMARK(BM_Tremolo);
BENCHMARK(BM_AutoWah);
BENCHMARK(BM_DelayPlain);
BENCHMARK(BM_DelayEverythingOn);
BENCHMARK(BM_Doubler);

} // namespace
