#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/Tuner.h"

namespace {

using guitarfx::ChannelPair;
using guitarfx::Tuner;
using guitarfx::TunerResult;

// One analysis of a 4096-sample window, as the audio thread runs it once per 2048 samples; one
// 64-sample block at 48 kHz lasts 1333 µs.
void TunerAnalysis(benchmark::State& state) {
    const double sampleRate = static_cast<double>(state.range(0));
    std::vector<double> window(Tuner::kRingSize);
    for (int i = 0; i < Tuner::kRingSize; ++i) {
        window[i] = 0.3 * std::sin(2.0 * std::numbers::pi * 110.0 * i / sampleRate) +
                    0.1 * std::sin(2.0 * std::numbers::pi * 220.0 * i / sampleRate);
    }
    Tuner tuner;
    for (auto _ : state) {
        benchmark::DoNotOptimize(tuner.DetectPitch(window.data(), Tuner::kRingSize, sampleRate));
    }
}
BENCHMARK(TunerAnalysis)->Arg(44100)->Arg(48000)->Unit(benchmark::kMicrosecond);

// 64-sample blocks through the feed: on average per block, including one analysis every 32 blocks.
void TunerFeedPerBlock(benchmark::State& state) {
    constexpr int kBlock = 64;
    std::vector<float> signal(48000);
    for (std::size_t i = 0; i < signal.size(); ++i) {
        signal[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 196.0 * static_cast<double>(i) / 48000.0));
    }
    Tuner tuner;
    double sink = 0.0;
    tuner.SetCallback([&sink](const TunerResult& result) { sink += result.frequency; });
    tuner.SetEnabled(true);
    std::size_t position = 0;
    for (auto _ : state) {
        ChannelPair pair{signal.data() + position, signal.data() + position};
        tuner.Feed(&pair, kBlock, 0, 48000.0);
        position = position + 2 * kBlock <= signal.size() ? position + kBlock : 0;
    }
    benchmark::DoNotOptimize(sink);
}
BENCHMARK(TunerFeedPerBlock)->Unit(benchmark::kMicrosecond);

} // namespace
