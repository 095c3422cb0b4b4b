/*
 * Measures the gate, compressors and limiter on one second of generated stereo signal, which is
 * built before timing and then walked through block by block in a loop. The effect keeps its state
 * from block to block, so its gain follows the signal as it would in continuous play. The
 * functions below choose the effect and its soft clip setting.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "effects/dynamics/CompressorEffect.h"
#include "effects/dynamics/LimiterEffect.h"
#include "effects/dynamics/NoiseGateEffect.h"
#include "effects/dynamics/OptoCompressorEffect.h"
#include "engine/DenormalGuard.h"

namespace guitarfx {
namespace {

// Stereo blocks of a decaying pluck with pauses, so the gate opens and shuts and the
// compressors and limiter move their gains.
template <typename Effect>
void ProcessStereo(benchmark::State& state, double softClip) {
    const int blockSize = static_cast<int>(state.range(0));
    const int length = 48000;
    std::vector<float> left(length);
    std::vector<float> right(length);
    for (int i = 0; i < length; ++i) {
        // A new pluck starts every 12000 samples (0.25 s) and fades with a time constant of 2000
        // samples. Loud plucks peaking near 1.2 alternate with ones near 0.0005, which stand for
        // the pauses.
        const float envelope = std::exp(-(i % 12000) / 2000.0f) * (i % 24000 < 12000 ? 1.2f : 0.0005f);
        // The channels use different frequencies, about 286 Hz and 314 Hz at 48 kHz, so their
        // peaks do not line up.
        left[i] = envelope * std::sin(i * 0.0374f);
        right[i] = envelope * std::sin(i * 0.0411f);
    }
    std::vector<float> outLeft(blockSize);
    std::vector<float> outRight(blockSize);

    Effect effect;
    effect.Prepare(48000.0, blockSize);
    effect.SetParameter("softClip", softClip);
    DenormalGuard denormals;
    int position = 0;
    for (auto _ : state) {
        ChannelPair input{left.data() + position, right.data() + position};
        ChannelPair output{outLeft.data(), outRight.data()};
        effect.Process(&input, &output, blockSize);
        benchmark::DoNotOptimize(outLeft.data());
        benchmark::ClobberMemory();
        position += blockSize;
        // Wraps before a block could read past the end. Blocks of 64 use all 48000 samples; with
        // 512, 93 blocks reach 47616 and the last 384 samples are left out. The block size must
        // not exceed the signal length.
        if (position + blockSize > length) {
            position = 0;
        }
    }
    // Seconds per stereo sample frame, shown with its SI prefix (e.g. "15n").
    state.counters["per_sample"] = benchmark::Counter(static_cast<double>(state.iterations()) * blockSize,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_NoiseGate(benchmark::State& state) { ProcessStereo<NoiseGateEffect>(state, 0.0); }
void BM_VcaCompressor(benchmark::State& state) { ProcessStereo<CompressorEffect>(state, 0.0); }
void BM_VcaCompressorSoftClip(benchmark::State& state) { ProcessStereo<CompressorEffect>(state, 0.5); }
void BM_OptoCompressor(benchmark::State& state) { ProcessStereo<OptoCompressorEffect>(state, 0.0); }
void BM_Limiter(benchmark::State& state) { ProcessStereo<LimiterEffect>(state, 0.0); }
void BM_LimiterSoftClip(benchmark::State& state) { ProcessStereo<LimiterEffect>(state, 1.0); }

BENCHMARK(BM_NoiseGate)->Arg(64)->Arg(512);
BENCHMARK(BM_VcaCompressor)->Arg(64)->Arg(512);
// The soft clip variants run at 512 only, to be compared with the plain run of that size.
BENCHMARK(BM_VcaCompressorSoftClip)->Arg(512);
BENCHMARK(BM_OptoCompressor)->Arg(64)->Arg(512);
BENCHMARK(BM_Limiter)->Arg(64)->Arg(512);
BENCHMARK(BM_LimiterSoftClip)->Arg(512);

} // namespace
} // namespace guitarfx
