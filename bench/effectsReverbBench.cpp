// ns per stereo sample for each reverb, 48 kHz, 256-sample blocks, wet and dry both running.
#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "effects/reverb/AmbientReverbEffect.h"
#include "effects/reverb/ReverbEffect.h"
#include "effects/reverb/SpringReverbEffect.h"
#include "engine/DenormalGuard.h"

namespace {

using guitarfx::ChannelPair;
using guitarfx::EffectProcessor;

constexpr int kBlock = 256;
constexpr double kRate = 48000.0;

// Each call makes its own effect through make, so no filter or delay state passes from one
// benchmark run to the next. What make has set is kept, while mix is overwritten with 0.5 here,
// and both come before Prepare.
void RunReverb(benchmark::State& state, const std::function<std::unique_ptr<EffectProcessor>()>& make) {
    auto effect = make();
    effect->SetParameter("mix", 0.5);
    effect->Prepare(kRate, kBlock);
    std::vector<float> inLeft(kBlock);
    std::vector<float> inRight(kBlock);
    std::vector<float> outLeft(kBlock);
    std::vector<float> outRight(kBlock);
    ChannelPair input{inLeft.data(), inRight.data()};
    ChannelPair output{outLeft.data(), outRight.data()};
    // Stays in scope until the function returns, so it covers every Process call in the loop.
    guitarfx::DenormalGuard denormals;
    // Carried from block to block, so the sine has no jump at a block edge. One cycle of 196 Hz
    // takes about 245 samples, a little less than a block of 256.
    double phase = 0.0;
    for (auto _ : state) {
        // The input is computed with the timer stopped, since two sine calls per sample would
        // otherwise count as reverb time.
        state.PauseTiming();
        for (int i = 0; i < kBlock; ++i) {
            phase += 2.0 * 3.141592653589793 * 196.0 / kRate;
            inLeft[static_cast<std::size_t>(i)] = static_cast<float>(0.3 * std::sin(phase));
            // The right tone runs 1 percent higher, about 198 Hz against 196, so the channels
            // drift apart and the effect gets true stereo input.
            inRight[static_cast<std::size_t>(i)] = static_cast<float>(0.3 * std::sin(1.01 * phase));
        }
        state.ResumeTiming();
        effect->Process(&input, &output, kBlock);
        benchmark::DoNotOptimize(outLeft.data());
        benchmark::DoNotOptimize(outRight.data());
    }
    // Seconds per stereo sample, printed with an SI prefix (e.g. "350n" is 350 ns).
    state.counters["per_sample"] = benchmark::Counter(
        kBlock, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Only the kAdvanced character reads choice; for any other value the argument is ignored, which is
// why the room and chamber cases can pass 0.0.
std::unique_ptr<EffectProcessor> Algorithmic(int character, double choice) {
    auto effect = std::make_unique<guitarfx::ReverbEffect>(character);
    if (character == guitarfx::ReverbEffect::kAdvanced) {
        effect->SetParameter("character", choice);
    }
    return effect;
}

void BM_RoomReverb(benchmark::State& state) { RunReverb(state, [] { return Algorithmic(0, 0.0); }); }
void BM_ChamberReverb(benchmark::State& state) { RunReverb(state, [] { return Algorithmic(1, 0.0); }); }
void BM_AdvancedReverbRoom(benchmark::State& state) { RunReverb(state, [] { return Algorithmic(3, 0.0); }); }
void BM_AdvancedReverbSpring(benchmark::State& state) { RunReverb(state, [] { return Algorithmic(3, 2.0); }); }
void BM_AdvancedReverbDriven(benchmark::State& state) {
    RunReverb(state, [] {
        // Drive is set inside the factory, so it is in place before RunReverb sets the mix and
        // calls Prepare.
        auto effect = Algorithmic(3, 1.0);
        effect->SetParameter("drive", 0.6);
        return effect;
    });
}
void BM_SpringReverb(benchmark::State& state) {
    RunReverb(state, [] { return std::make_unique<guitarfx::SpringReverbEffect>(); });
}
void BM_AmbientReverb(benchmark::State& state) {
    RunReverb(state, [] { return std::make_unique<guitarfx::AmbientReverbEffect>(); });
}

BENCHMARK(BM_RoomReverb);
BENCHMARK(BM_ChamberReverb);
BENCHMARK(BM_AdvancedReverbRoom);
BENCHMARK(BM_AdvancedReverbSpring);
BENCHMARK(BM_AdvancedReverbDriven);
BENCHMARK(BM_SpringReverb);
BENCHMARK(BM_AmbientReverb);

} // namespace
