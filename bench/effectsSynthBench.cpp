/*
 * Times a synth effect on blocks of 128 samples, at two sample rates and with either a steady
 * sawtooth or noise as input. One second of input is made before the loop and then walked block by
 * block and repeated, so the timed part holds little besides Process. Both input channels read the
 * same samples. The result is given as time per sample and as a share of real time.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "effects/synth/SynthSawEffect.h"
#include "engine/DenormalGuard.h"

namespace guitarfx {
namespace {

constexpr int kBlock = 128;

// A held 110 Hz note (the tracker finds it early and shrinks its window), or noise (no pitch: every
// analysis scans all lags of the full window, the tracker's worst case).
std::vector<float> Input(bool noise, double sampleRate, int length) {
    std::vector<float> samples(static_cast<std::size_t>(length));
    std::mt19937 generator(1);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    for (int i = 0; i < length; ++i) {
        // The fraction of the cycle, 0 to 1, is stretched to -1 to 1 and halved, so the saw spans
        // the same 0.5 either way as the noise. At 48 kHz one cycle is about 436 samples.
        samples[static_cast<std::size_t>(i)] =
            noise ? uniform(generator) : 0.5f * static_cast<float>(2.0 * std::fmod(110.0 * i / sampleRate, 1.0) - 1.0);
    }
    return samples;
}

void BM_SynthVoice(benchmark::State& state) {
    const double sampleRate = static_cast<double>(state.range(0));
    const bool noise = state.range(1) != 0;
    // One second holds exactly 110 cycles of the saw, so the jump back to the start keeps the note
    // unbroken.
    const int length = static_cast<int>(sampleRate); // one second, looped
    const auto input = Input(noise, sampleRate, length);
    SynthSawEffect effect;
    effect.Prepare(sampleRate, kBlock);
    effect.SetParameter("voice2Mix", 0.5);
    std::vector<float> left(kBlock);
    std::vector<float> right(kBlock);
    DenormalGuard guard;
    int offset = 0;
    for (auto _ : state) {
        // The cast only drops const to fit ChannelPair. The vector itself is const, so Process
        // must not write through its input.
        const ChannelPair in{const_cast<float*>(input.data()) + offset, const_cast<float*>(input.data()) + offset};
        ChannelPair out{left.data(), right.data()};
        effect.Process(&in, &out, kBlock);
        benchmark::DoNotOptimize(left.data());
        // Wraps before a block could pass the end. With length 48000, offset 47744 moves on to
        // 47872, the last full block, and the next step returns to 0.
        offset = offset + 2 * kBlock <= length ? offset + kBlock : 0;
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
    state.counters["nsPerSample"] = benchmark::Counter(static_cast<double>(state.iterations() * kBlock) * 1e-9,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Processing time divided by the audio time it covers: 0.02 means 2 percent of real time.
    state.counters["realTimeShare"] = benchmark::Counter(static_cast<double>(state.iterations() * kBlock) / sampleRate,
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SynthVoice)->ArgNames({"rate", "noise"})->ArgsProduct({{48000, 96000}, {0, 1}});

} // namespace
} // namespace guitarfx
