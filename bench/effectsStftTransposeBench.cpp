#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "effects/pitch/StftTransposeEffect.h"
#include "engine/DenormalGuard.h"

namespace guitarfx {
namespace {

// Stereo blocks of two detuned tones through the transpose. Arguments: mode (0 Low Latency,
// 1 Polyphonic), semitones (2 runs the smaller windows, 7 the larger), quefrency in ms (0 skips the
// envelope). Reported per sample of one channel.
void BM_StftTranspose(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const int semitones = static_cast<int>(state.range(1));
    const double quefrencyMs = static_cast<double>(state.range(2));
    constexpr int blockSize = 256;
    constexpr int length = 48000;
    std::vector<float> left(length);
    std::vector<float> right(length);
    for (int i = 0; i < length; ++i) {
        left[i] = 0.4f * std::sin(i * 0.0374f) + 0.1f * std::sin(i * 0.1123f);
        right[i] = 0.4f * std::sin(i * 0.0411f) + 0.1f * std::sin(i * 0.0977f);
    }
    std::vector<float> outLeft(blockSize);
    std::vector<float> outRight(blockSize);

    StftTransposeEffect effect;
    effect.SetParameter("mode", mode);
    effect.SetParameter("semitones", semitones);
    effect.SetParameter("quefrencyMs", quefrencyMs);
    effect.Prepare(48000.0, blockSize);
    DenormalGuard denormals;
    int position = 0;
    for (auto _ : state) {
        ChannelPair input{left.data() + position, right.data() + position};
        ChannelPair output{outLeft.data(), outRight.data()};
        effect.Process(&input, &output, blockSize);
        benchmark::DoNotOptimize(outLeft.data());
        benchmark::ClobberMemory();
        position += blockSize;
        if (position + blockSize > length) {
            position = 0;
        }
    }
    // Seconds per sample of one channel, shown with its SI prefix (e.g. "150n").
    state.counters["per_channel_sample"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * blockSize * 2.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_StftTranspose)
    ->ArgNames({"mode", "semitones", "quefrencyMs"})
    ->Args({0, 2, 0})
    ->Args({0, 7, 0})
    ->Args({1, 2, 0})
    ->Args({1, 7, 0})
    ->Args({0, 7, 1})
    ->Args({1, 7, 1});

} // namespace
} // namespace guitarfx
