/*
 * Puts transpose, pitch shift and octave effects through one set of checks on delay, bypass, block
 * size, allocation, threading and bad sample rates. Cases() supplies a factory and two groups of
 * settings for each entry: one that runs the pitch engine and one that bypasses it. A test makes a
 * fresh effect, prepares it, applies a group and then processes audio, either through RunEffect or
 * by calling Process itself. Much of the checking is about moving between the two states, since
 * the reported latency goes from zero to a tenth of a second and old audio must not survive the
 * change.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "effects/pitch/OctaveEffect.h"
#include "effects/pitch/PitchShiftEffect.h"
#include "effects/pitch/TransposeEffect.h"
#include "tests/effects/PitchTestSignals.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

using testing::SeededNoise;
using testing::Sine;
using Settings = std::vector<std::pair<std::string, double>>;

// At this rate a tenth of a second is 4410 samples, the latency that several tests below write out
// as a number.
constexpr double kRate = 44100.0;

// Keeps the message thread's reads from being optimised away.
std::atomic<int> readSink{0};

// What the three spectral pitch effects share, run over each of them.
struct PitchEffectCase {
    const char* name;
    std::function<std::unique_ptr<EffectProcessor>()> make; // seeded, so runs repeat
    Settings active;                                        // settings that run the engines
    Settings bypass;                                        // settings that pass audio through
    int impulseTolerance;                                   // samples the rebuilt impulse may move
};

// Transpose appears twice because zero semitones alone does not mean bypass: with mix at 1 the
// input is copied, but with mix at 0.5 the engine still runs and its latency is reported. Octave
// is bypassed by mix 0 instead.
std::vector<PitchEffectCase> Cases() {
    return {
        {"transpose",
         [] {
             auto effect = std::make_unique<TransposeEffect>();
             // The same seed in every instance lets two separately made effects be compared bit
             // for bit.
             effect->SeedRandom(7);
             return std::unique_ptr<EffectProcessor>(std::move(effect));
         },
         {{"semitones", 12.0}, {"mix", 1.0}},
         {{"semitones", 0.0}, {"mix", 1.0}},
         1},
        {"transpose, unshifted wet share",
         [] {
             auto effect = std::make_unique<TransposeEffect>();
             effect->SeedRandom(7);
             return std::unique_ptr<EffectProcessor>(std::move(effect));
         },
         {{"semitones", 0.0}, {"mix", 0.5}},
         {{"semitones", 0.0}, {"mix", 1.0}},
         0},
        {"pitch shift",
         [] {
             auto effect = std::make_unique<PitchShiftEffect>();
             effect->SeedRandom(7);
             return std::unique_ptr<EffectProcessor>(std::move(effect));
         },
         {{"semitones", -5.0}, {"mix", 1.0}},
         {{"semitones", 0.0}, {"mix", 1.0}},
         1},
        {"octave",
         [] {
             auto effect = std::make_unique<OctaveEffect>();
             effect->SeedRandom(7);
             return std::unique_ptr<EffectProcessor>(std::move(effect));
         },
         {{"octaveUp", 1.0}, {"octaveDown", 0.0}, {"tone", 1.0}, {"mix", 1.0}},
         {{"mix", 0.0}},
         2},
    };
}

// Writes only the listed keys, and the rest keep what they had. The octave bypass, for instance,
// sets just mix to 0, so octaveUp stays at 1 from the active group.
void Apply(EffectProcessor& effect, const Settings& settings) {
    for (const auto& [key, value] : settings) {
        effect.SetParameter(key, value);
    }
}

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
};

// Feeds the input in calls of blockSize samples, with a shorter last call if needed: 3000 samples
// at 512 give five full calls and one of 440. The block size must be above zero or the loop would
// not advance, and the callers here pass the same size they gave to Prepare.
Stereo RunEffect(EffectProcessor& effect, const Stereo& input, int blockSize, bool monoInput = false) {
    const std::size_t length = input.left.size();
    Stereo output{std::vector<float>(length), std::vector<float>(length)};
    for (std::size_t start = 0; start < length; start += static_cast<std::size_t>(blockSize)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(blockSize), length - start));
        // ChannelPair takes non-const pointers, so the const is cast away. The tests count on
        // Process leaving its input alone, since they compare the output with it afterwards.
        const ChannelPair in{const_cast<float*>(input.left.data()) + start,
                             monoInput ? nullptr : const_cast<float*>(input.right.data()) + start};
        ChannelPair out{output.left.data() + start, output.right.data() + start};
        effect.Process(&in, &out, n);
    }
    return output;
}

TEST(PitchEffectsTest, BypassIsABitExactUndelayedCopyAndReportsNoLatency) {
    const std::size_t length = 3000;
    // Each channel gets its own seed, so swapped or mixed channels cannot pass as a copy.
    const Stereo input{SeededNoise(length, 1), SeededNoise(length, 2)};
    for (const auto& c : Cases()) {
        auto effect = c.make();
        effect->Prepare(kRate, 512);
        Apply(*effect, c.bypass);
        EXPECT_EQ(effect->GetLatencySamples(), 0) << c.name;
        const auto out = RunEffect(*effect, input, 512);
        EXPECT_EQ(out.left, input.left) << c.name;
        EXPECT_EQ(out.right, input.right) << c.name;
        Apply(*effect, c.active);
        // The latency must follow the settings at once: no audio has been processed since they
        // were applied.
        EXPECT_EQ(effect->GetLatencySamples(), 4410) << c.name;
    }
}

// An impulse on a faint bed of sound comes out where GetLatencySamples says.
TEST(PitchEffectsTest, MeasuredDelayEqualsReportedLatency) {
    for (const double rate : {44100.0, 48000.0}) {
        for (const auto& c : Cases()) {
            auto effect = c.make();
            effect->Prepare(rate, 256);
            Apply(*effect, c.active);
            const std::size_t length = 30000;
            // The 12000 samples before the impulse outlast the longest latency here, 4800 at 48
            // kHz, so the engine is already running on the bed when the impulse arrives. Its
            // delayed copy, near 16800, still fits into the 30000 samples.
            const std::size_t at = 12000;
            // The bed is ten thousand times weaker than the impulse, so it keeps the engine fed
            // without competing for the loudest sample.
            Stereo input{Sine(3000.0, rate, length, 1e-4f), Sine(3000.0, rate, length, 1e-4f)};
            input.left[at] += 1.0f;
            input.right[at] += 1.0f;
            const auto out = RunEffect(*effect, input, 256);
            // The undelayed dry share is taken out, leaving the shifted part.
            const float dry = 1.0f - static_cast<float>(effect->GetParameter("mix"));
            // The search starts one sample after the impulse, so only the delayed copy can be
            // found.
            std::size_t loudest = at + 1;
            for (std::size_t i = at + 1; i < length; ++i) {
                if (std::fabs(out.left[i] - dry * input.left[i]) > std::fabs(out.left[loudest] - dry * input.left[loudest])) {
                    loudest = i;
                }
            }
            EXPECT_NEAR(static_cast<int>(loudest - at), effect->GetLatencySamples(), c.impulseTolerance)
                << c.name << " at " << rate;
            // The check above only ties the report to the measurement; this one fixes the figure
            // itself, 4410 at 44.1 kHz and 4800 at 48 kHz.
            EXPECT_EQ(effect->GetLatencySamples(), static_cast<int>(0.1 * rate)) << c.name;
        }
    }
}

// The engines hear nothing while bypassed; on resuming they must not replay what they held from
// before the bypass.
TEST(PitchEffectsTest, LeavingBypassDoesNotReplayEarlierAudio) {
    for (const auto& c : Cases()) {
        auto effect = c.make();
        effect->Prepare(kRate, 512);
        Apply(*effect, c.active);
        const std::size_t length = 44100;
        const Stereo loud{Sine(440.0, kRate, length), Sine(440.0, kRate, length)};
        RunEffect(*effect, loud, 512);
        Apply(*effect, c.bypass);
        // 4096 samples are fewer than the 4410 of latency. The two tones differ, but neither may
        // be heard after the bypass.
        RunEffect(*effect, Stereo{Sine(660.0, kRate, 4096), Sine(660.0, kRate, 4096)}, 512);
        Apply(*effect, c.active);
        // 8820 samples are twice the latency, long enough for anything still held in the engine to
        // come out.
        const Stereo silence{std::vector<float>(8820, 0.0f), std::vector<float>(8820, 0.0f)};
        const auto out = RunEffect(*effect, silence, 512);
        float loudest = 0.0f;
        for (std::size_t i = 0; i < out.left.size(); ++i) {
            loudest = std::max({loudest, std::fabs(out.left[i]), std::fabs(out.right[i])});
        }
        EXPECT_LT(loudest, 1e-6f) << c.name;
    }
}

TEST(PitchEffectsTest, OutputDoesNotDependOnTheCallSize) {
    // Goes well past the 4410 samples of latency, so shifted sound is compared and not just the
    // quiet start.
    const std::size_t length = 2 * 4410 + 3000;
    const Stereo input{SeededNoise(length, 21), SeededNoise(length, 22)};
    for (const auto& c : Cases()) {
        // Both instances start from the same seed. An exact match then requires the engine to do
        // its work, random draws included, at the same points in the signal however the calls are
        // cut: 64 and 512 samples here.
        auto small = c.make();
        auto large = c.make();
        small->Prepare(kRate, 64);
        large->Prepare(kRate, 512);
        Apply(*small, c.active);
        Apply(*large, c.active);
        const auto a = RunEffect(*small, input, 64);
        const auto b = RunEffect(*large, input, 512);
        EXPECT_EQ(a.left, b.left) << c.name;
        EXPECT_EQ(a.right, b.right) << c.name;
    }
}

TEST(PitchEffectsTest, ProcessAllocatesNothingAfterPrepare) {
    const auto noise = SeededNoise(512, 3);
    std::vector<float> outL(512);
    std::vector<float> outR(512);
    for (const auto& c : Cases()) {
        auto effect = c.make();
        effect->Prepare(kRate, 512);
        Apply(*effect, c.active);
        const ChannelPair in{const_cast<float*>(noise.data()), const_cast<float*>(noise.data())};
        const ChannelPair mono{const_cast<float*>(noise.data()), nullptr};
        ChannelPair out{outL.data(), outR.data()};
        ::guitarfx::testing::AllocationScope scope;
        // Forty calls make 20480 samples, over four times the latency, so the engine gets through
        // many rounds of work. The settings changes at calls 10 and 12 fall inside the counted
        // stretch too, which covers entering and leaving bypass.
        for (int call = 0; call < 40; ++call) {
            if (call == 10) {
                Apply(*effect, c.bypass);
            }
            if (call == 12) {
                Apply(*effect, c.active);
            }
            // Every third call has no right input. Call 12 is one of them, so the first block
            // after the bypass is also a mono one.
            effect->Process(call % 3 == 0 ? &mono : &in, &out, 512);
        }
        effect->Reset();
        effect->Process(&in, &out, 512);
        EXPECT_EQ(scope.Count(), 0u) << c.name;
    }
}

// The message thread changes settings and asks for the latency while the audio thread processes.
TEST(PitchEffectsTest, SettingsMayChangeWhileAudioRuns) {
    const auto noise = SeededNoise(256, 13);
    std::vector<float> outL(256);
    std::vector<float> outR(256);
    for (const auto& c : Cases()) {
        auto effect = c.make();
        effect->Prepare(kRate, 256);
        std::atomic<bool> done{false};
        // The thread uses locals of this loop by reference, so it has to be joined before they go
        // out of scope.
        std::thread messageThread([&] {
            for (int k = 0; !done.load(); ++k) {
                Apply(*effect, k % 3 == 0 ? c.bypass : c.active);
                // Mix alternates between 0.5 and 1 while the groups repeat every three rounds, so
                // the pairings vary. For transpose, round 0 gives zero semitones at half mix,
                // which runs the engine, and round 3 gives zero semitones at full mix, which is
                // the bypass.
                effect->SetParameter("mix", 0.5 + 0.5 * (k % 2));
                readSink = effect->GetLatencySamples() + static_cast<int>(effect->GetParameter("mix"));
            }
        });
        const ChannelPair in{const_cast<float*>(noise.data()), const_cast<float*>(noise.data())};
        ChannelPair out{outL.data(), outR.data()};
        // Collected in a flag and checked after the join: leaving the test from inside the loop
        // would destroy a thread that is still joinable, which terminates the program. Only
        // finiteness is checked, because the timing of the changes differs from run to run.
        bool finite = true;
        for (int call = 0; call < 120; ++call) {
            effect->Process(&in, &out, 256);
            for (int i = 0; i < 256; ++i) {
                finite = finite && std::isfinite(outL[i]) && std::isfinite(outR[i]);
            }
        }
        // Has to come before the join, which would otherwise wait forever on a loop that never
        // ends.
        done.store(true);
        messageThread.join();
        EXPECT_TRUE(finite) << c.name;
    }
}

// A rate too low for the engine (below 25 Hz there is no hop) or not a number is refused: no
// division by zero, no latency reported, and no output from a half-built engine.
TEST(PitchEffectsTest, PrepareRefusesRatesTheEngineCannotRun) {
    for (const auto& c : Cases()) {
        // NaN needs its own case because every ordered comparison with it is false, so it does not
        // count as lower than a limit.
        for (const double rate : {10.0, 0.0, std::numeric_limits<double>::quiet_NaN()}) {
            auto effect = c.make();
            effect->Prepare(rate, 128);
            // These settings would report a latency on a prepared effect, so the zero below comes
            // from the refused rate.
            Apply(*effect, c.active);
            EXPECT_EQ(effect->GetLatencySamples(), 0) << c.name << " " << rate;
            std::vector<float> in(128, 0.25f);
            // Filled with 9 so that an output Process never wrote cannot be mistaken for the
            // input's 0.25.
            std::vector<float> outL(128, 9.0f);
            std::vector<float> outR(128, 9.0f);
            const ChannelPair input{in.data(), in.data()};
            ChannelPair output{outL.data(), outR.data()};
            effect->Process(&input, &output, 128);
            // Reset must also cope with an effect whose preparation was refused.
            effect->Reset();
            // Unprepared, every pitch effect passes its input through.
            const float expected = 0.25f;
            EXPECT_EQ(outL[0], expected) << c.name << " " << rate;
            EXPECT_EQ(outR[127], expected) << c.name << " " << rate;
        }
    }
}

} // namespace
} // namespace guitarfx
