/*
 * Runs seven modulation and delay effects under the demands of an audio callback: no allocation
 * while settings change and blocks are processed, recovery after non-finite input, and setter
 * calls from a second thread during processing. The tests take their effects from Subjects(),
 * which pairs a factory with the keys to vary, and call Prepare on a new instance before any
 * audio. The setters get the same numbers for every key whatever its range, so limiting them is
 * left to the effects.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "effects/delay/DelayEffect.h"
#include "effects/delay/DoublerEffect.h"
#include "effects/modulation/AutoWahEffect.h"
#include "effects/modulation/ChorusEffect.h"
#include "effects/modulation/FlangerEffect.h"
#include "effects/modulation/PhaserEffect.h"
#include "effects/modulation/TremoloEffect.h"
#include "tests/effects/EffectRunner.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

// Holds a factory, not an instance, so that a test starts without delay lines or settings left
// over from another one.
struct Subject {
    const char* name;
    std::function<std::unique_ptr<EffectProcessor>()> make;
    std::vector<std::string> keys; // settings the message thread changes while audio runs
};

std::vector<Subject> Subjects() {
    // Shared by the chorus, flanger and phaser. The tremolo has a shape setting and no feedback,
    // so it brings its own list.
    const std::vector<std::string> modulation = {"rate", "depth", "feedback", "mix", "syncMode", "syncDivision"};
    return {
        {"chorus", [] { return std::make_unique<ChorusEffect>(); }, modulation},
        {"flanger", [] { return std::make_unique<FlangerEffect>(); }, modulation},
        {"phaser", [] { return std::make_unique<PhaserEffect>(); }, modulation},
        {"tremolo", [] { return std::make_unique<TremoloEffect>(); }, {"rate", "depth", "shape", "mix", "syncMode"}},
        {"auto_wah", [] { return std::make_unique<AutoWahEffect>(); },
         {"sensitivity", "minFreq", "maxFreq", "resonance", "mix"}},
        {"delay", [] { return std::make_unique<DelayEffect>(); },
         {"time", "syncMode", "syncDivision", "feedback", "highCut", "lowCut", "spread", "modDepth", "modRate",
          "stereoMode", "drive", "ducking", "mix"}},
        {"doubler", [] { return std::make_unique<DoublerEffect>(); }, {"time", "mix"}},
    };
}

TEST(ModulationDelayRealtimeTest, ProcessAndSettersAllocateNothing) {
    const auto noise = testing::Noise(256);
    // A ready-made string, like those in subject.keys, keeps the building of a key out of the
    // counted section.
    const std::string bpm = "bpm";
    for (const auto& subject : Subjects()) {
        auto effect = subject.make();
        effect->Prepare(48000.0, 256);
        std::vector<float> inL = noise;
        std::vector<float> inR = noise;
        std::vector<float> outL(256);
        std::vector<float> outR(256);
        ChannelPair input{inL.data(), inR.data()};
        ChannelPair output{outL.data(), outR.data()};

        // Counting begins only now, because Prepare and the vectors above may allocate. Inside the
        // scope there are just setter calls and Process until the count is read.
        testing::AllocationScope scope;
        for (int block = 0; block < 50; ++block) {
            // Over the 50 blocks the tempo climbs from 90 to 139 and the other values from 0.30 to
            // 0.79, so each block follows a fresh round of setter calls.
            effect->SetParameter(bpm, 90.0 + block);
            for (const auto& key : subject.keys) {
                effect->SetParameter(key, 0.3 + 0.01 * block);
            }
            effect->Process(&input, &output, 256);
        }
        EXPECT_EQ(scope.Count(), 0u) << subject.name;
    }
}

TEST(ModulationDelayRealtimeTest, ANonFiniteInputSampleDoesNotPoisonTheState) {
    for (const auto& subject : Subjects()) {
        auto effect = subject.make();
        effect->Prepare(48000.0, 256);
        // Strong feedback gives a bad sample a way to keep coming back: a NaN stays NaN however
        // often it is multiplied by a gain below 1.
        effect->SetParameter("feedback", 0.8);
        auto x = testing::Noise(24000);
        x[100] = std::numeric_limits<float>::quiet_NaN();
        x[200] = std::numeric_limits<float>::infinity();
        const auto out = testing::RunEffect(*effect, x, x, 256);
        // A stateless path may pass the bad samples on once (the doubler's copy 6 ms later); after
        // that every output must be finite again.
        std::size_t bad = 0;
        // The later bad sample is at 200, and 6 ms at 48 kHz is 288 samples, so the doubler
        // repeats it at about 488. Starting at 600 leaves some room after that.
        for (std::size_t i = 600; i < out.left.size(); ++i) {
            bad += std::isfinite(out.left[i]) && std::isfinite(out.right[i]) ? 0 : 1;
        }
        EXPECT_EQ(bad, 0u) << subject.name;
    }
}

// The message thread changes settings while the audio thread runs blocks and sends "bpm" before
// each one. Under ThreadSanitizer this shows any setting that is not a single atomic.
TEST(ModulationDelayRealtimeTest, SettersOnAnotherThreadDuringProcess) {
    for (const auto& subject : Subjects()) {
        auto effect = subject.make();
        effect->Prepare(48000.0, 128);
        // Read by the writer and set by this thread, so it has to be atomic itself, or the test
        // would contain a data race of its own.
        std::atomic<bool> running{true};
        std::thread writer([&] {
            int step = 0;
            while (running.load()) {
                for (const auto& key : subject.keys) {
                    // Cycles through 0.0 to 0.9 without pausing, so writes can land at any point
                    // of a running Process call.
                    effect->SetParameter(key, (step % 10) * 0.1);
                }
                ++step;
            }
        });
        const auto noise = testing::Noise(128);
        std::vector<float> inL = noise;
        std::vector<float> inR = noise;
        std::vector<float> outL(128);
        std::vector<float> outR(128);
        ChannelPair input{inL.data(), inR.data()};
        ChannelPair output{outL.data(), outR.data()};
        bool finite = true;
        for (int block = 0; block < 400; ++block) {
            effect->SetParameter("bpm", 60.0 + block % 120);
            effect->Process(&input, &output, 128);
            for (const float sample : outL) {
                finite = finite && std::isfinite(sample);
            }
        }
        // The writer uses locals by reference, so it must be stopped and joined before they are
        // destroyed, and destroying a joinable std::thread would end the program. That is why the
        // loop only gathers a flag: a fatal assertion inside it would return past the join.
        running.store(false);
        writer.join();
        EXPECT_TRUE(finite) << subject.name;
    }
}

} // namespace
} // namespace guitarfx
