/*
 * Runs several effects on one thread while a second thread keeps changing their settings, and
 * checks that the output stays finite and below a fixed limit. Each table row gives a factory, the
 * keys to write and one value range for all of them. For each row the effect is created and
 * prepared before the writer starts, and the writer is joined before the effect goes away. Only
 * the effect and an atomic end flag are used by both threads while they run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "effects/amp/BuiltinAmpEffect.h"
#include "effects/cab/SimpleCabEffect.h"
#include "effects/drive/FuzzEffect.h"
#include "effects/eq/ParametricEQEffect.h"
#include "effects/synth/SynthSawEffect.h"
#include "tests/effects/StereoSignal.h"

namespace guitarfx {
namespace {

// One thread changes settings while another processes, as the message thread and the audio thread
// do. Run under ThreadSanitizer this shows that no value is shared without an atomic or the
// hand-over; in any build, the output stays finite and bounded throughout.
struct Case {
    const char* name;
    std::function<std::unique_ptr<EffectProcessor>()> make;
    std::vector<std::string> keys;
    // One range serves every key of a row whatever the key means, so many writes fall outside a
    // sensible value and the effect has to cope with them.
    double low;
    double high;
};

TEST(SettingsWhileProcessingTest, WriterThreadAndAudioThreadDoNotRace) {
    const Case cases[] = {
        {"eq", [] { return std::make_unique<ParametricEQEffect>(); },
         {"lowGain", "lowFreq", "lowMidGain", "lowMidFreq", "lowMidQ", "highMidGain", "highMidQ", "highGain", "highFreq"},
         -12.0, 16000.0},
        {"amp", [] { return std::make_unique<BuiltinAmpEffect>(); },
         {"bass", "middle", "treble", "contour", "presence", "bright", "preEmphasis", "depth", "resonance",
          "damping", "gain", "voice", "stageCount", "stage2Gain", "output", "sag", "bias", "powerDrive"},
         -1.0, 1.0},
        {"cab", [] { return std::make_unique<SimpleCabEffect>(); },
         {"bass", "presence", "brightness", "mix", "enabled"}, 0.0, 1.0},
        {"fuzz", [] { return std::make_unique<FuzzEffect>(); }, {"drive", "tone", "level", "mix"}, -12.0, 12.0},
        {"synth", [] { return std::make_unique<SynthSawEffect>(); },
         {"mix", "attack", "release", "detune", "octaveShift", "glide", "outputGain", "gate", "voice2Semitones",
          "voice2Mix", "waveShape", "pulseWidth", "voice2WaveShape", "voice2PulseWidth"},
         -24.0, 24.0},
    };
    for (const auto& c : cases) {
        auto effect = c.make();
        // Prepare comes before the thread starts, so only SetParameter and Process ever overlap.
        effect->Prepare(48000.0, 64);
        std::atomic<bool> done{false};
        std::thread writer([&] {
            for (int i = 0; i < 3000; ++i) {
                const auto& key = c.keys[i % c.keys.size()];
                // Walks through 17 evenly spaced values from `low` to `high`. As 17 shares no
                // factor with the key counts (9, 18, 5, 4 and 14), each key meets every value; the
                // longest cycle is 17 · 18 = 306 writes, well within 3000.
                const double t = (i % 17) / 16.0;
                effect->SetParameter(key, c.low + (c.high - c.low) * t);
            }
            done.store(true);
        });
        auto input = testing::StereoSignal::Sine(64, 330.0, 48000.0, 0.5);
        testing::StereoSignal output(64);
        const ChannelPair in = input.PairAt(0);
        ChannelPair out = output.PairAt(0);
        int blocks = 0;
        bool finite = true;
        // The second condition guarantees ten blocks even if the writer finishes before the first
        // one is processed.
        while (!done.load() || blocks < 10) {
            effect->Process(&in, &out, 64);
            for (int i = 0; i < 64; ++i) {
                // Collects the result in a flag and reports it once after the join, instead of one
                // failure per sample.
                finite = finite && std::isfinite(output.left[i]) && std::fabs(output.left[i]) < 100.0f;
            }
            ++blocks;
        }
        // The lambda captures locals by reference, so the thread must end before this iteration's
        // objects are destroyed.
        writer.join();
        EXPECT_TRUE(finite) << c.name;
    }
}

} // namespace
} // namespace guitarfx
