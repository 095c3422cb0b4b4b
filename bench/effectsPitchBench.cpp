#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "effects/pitch/AutoArpEffect.h"
#include "effects/pitch/OctaveEffect.h"
#include "effects/pitch/SpectralFft.h"
#include "effects/pitch/TransposeEffect.h"
#include "engine/DenormalGuard.h"

namespace guitarfx {
namespace {

std::vector<float> Noise(std::size_t n) {
    std::mt19937 generator(1);
    std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
    std::vector<float> values(n);
    for (float& v : values) {
        v = uniform(generator);
    }
    return values;
}

double ThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// All of an interval's spectral work lands in the call that starts it, so the worst call, not the
// mean, decides whether a block fits its deadline. Reports both, and the median of the heaviest
// thirtieth of the calls (at 64-sample blocks, the calls that start an interval): steadier than
// the worst call on a shared machine. Times are thread CPU time, so preemption on a busy machine
// does not masquerade as work.
void RunBlocks(benchmark::State& state, EffectProcessor& effect, int blockSize, double sampleRate = 44100.0) {
    const auto input = Noise(static_cast<std::size_t>(blockSize));
    std::vector<float> left(static_cast<std::size_t>(blockSize));
    std::vector<float> right(static_cast<std::size_t>(blockSize));
    const ChannelPair in{const_cast<float*>(input.data()), const_cast<float*>(input.data())};
    ChannelPair out{left.data(), right.data()};
    DenormalGuard guard;
    std::vector<double> times;
    times.reserve(1 << 20);
    for (auto _ : state) {
        const double start = ThreadCpuNs();
        effect.Process(&in, &out, blockSize);
        if (times.size() < times.capacity()) {
            times.push_back(ThreadCpuNs() - start);
        }
        benchmark::DoNotOptimize(left.data());
    }
    std::sort(times.begin(), times.end());
    const std::size_t heavy = std::max<std::size_t>(times.size() / 30, 1);
    state.counters["worstCallUs"] = times.empty() ? 0.0 : times.back() / 1000.0;
    state.counters["heavyCallUs"] = times.empty() ? 0.0 : times[times.size() - heavy / 2 - 1] / 1000.0;
    state.counters["blockBudgetUs"] = blockSize / sampleRate * 1e6;
    state.SetItemsProcessed(state.iterations() * blockSize);
}

void BM_TransposeStereo(benchmark::State& state) {
    const int blockSize = static_cast<int>(state.range(0));
    TransposeEffect effect;
    effect.Prepare(44100.0, blockSize);
    effect.SetParameter("semitones", 7.0);
    RunBlocks(state, effect, blockSize);
}
BENCHMARK(BM_TransposeStereo)->Arg(64)->Arg(128)->Arg(512);

void BM_Octave(benchmark::State& state) {
    const int blockSize = static_cast<int>(state.range(0));
    OctaveEffect effect;
    effect.Prepare(44100.0, blockSize);
    RunBlocks(state, effect, blockSize);
}
BENCHMARK(BM_Octave)->Arg(64)->Arg(128)->Arg(512);

// Fast steps change the shift every 800 samples, and the "Above" trigger adds a pitch analysis
// every 2048 samples; the worst call is where both land on one interval of the engine.
void BM_AutoArpeggiator(benchmark::State& state) {
    const int blockSize = static_cast<int>(state.range(0));
    const double sampleRate = static_cast<double>(state.range(1));
    AutoArpEffect effect;
    effect.Prepare(sampleRate, blockSize);
    effect.SetParameter("bpm", 300.0);
    effect.SetParameter("stepRate", 6.0);
    effect.SetParameter("pitchMode", 1.0);
    effect.SetParameter("pitchThreshold", 50.0);
    RunBlocks(state, effect, blockSize, sampleRate);
}
BENCHMARK(BM_AutoArpeggiator)->ArgsProduct({{64, 128, 512}, {48000, 96000}});

// The trigger's analysis of one window of noise: no early exit, every lag is scanned.
void BM_AutoArpPitchEstimate(benchmark::State& state) {
    const double sampleRate = static_cast<double>(state.range(0));
    const auto window = Noise(AutoArpEffect::kAnalysisSize);
    for (auto _ : state) {
        benchmark::DoNotOptimize(AutoArpEffect::EstimatePitch(window.data(), sampleRate));
    }
}
BENCHMARK(BM_AutoArpPitchEstimate)->Arg(48000)->Arg(96000);

void BM_SpectralRealFftForwardInverse(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    SpectralRealFft fft;
    fft.Resize(size);
    auto time = Noise(size);
    std::vector<SpectralComplex> spectrum(size / 2);
    for (auto _ : state) {
        fft.Forward(time.data(), spectrum.data());
        fft.Inverse(spectrum.data(), time.data());
        // Keep the signal at its level so the loop never drifts into overflow.
        const float scale = 1.0f / static_cast<float>(size);
        for (float& v : time) {
            v *= scale;
        }
        benchmark::DoNotOptimize(time.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_SpectralRealFftForwardInverse)->Arg(5120);

} // namespace
} // namespace guitarfx
