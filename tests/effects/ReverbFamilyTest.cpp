// Properties every reverb shares: dry pass at mix 0, a finite decaying tail, real-time safety.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "effects/reverb/AmbientReverbEffect.h"
#include "effects/reverb/ReverbEffect.h"
#include "effects/reverb/SpringReverbEffect.h"
#include "engine/DenormalGuard.h"
#include "tests/effects/ReverbTestSupport.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

using testing::AllFinite;
using testing::Impulse;
using testing::Rms;
using testing::RunInBlocks;
using testing::StereoSignal;
using testing::Tones;

using Settings = std::vector<std::pair<std::string, double>>;

struct ReverbCase {
    const char* name;
    std::function<std::unique_ptr<EffectProcessor>()> make;
    Settings settings; // applied before Prepare
    Settings longest; // the settings that give the longest tail
};

std::unique_ptr<EffectProcessor> Algorithmic(int character) { return std::make_unique<ReverbEffect>(character); }

std::vector<ReverbCase> AllReverbs() {
    const Settings longAlgorithmic = {{"decay", 1.0}, {"size", 1.0}, {"damping", 0.0}, {"tone", 1.0},
                                      {"diffusion", 1.0}, {"modDepth", 1.0}, {"drive", 1.0}};
    return {
        {"room", [] { return Algorithmic(0); }, {}, longAlgorithmic},
        {"chamber", [] { return Algorithmic(1); }, {}, longAlgorithmic},
        {"advanced as room", [] { return Algorithmic(3); }, {{"character", 0.0}}, longAlgorithmic},
        {"advanced as chamber", [] { return Algorithmic(3); }, {{"character", 1.0}}, longAlgorithmic},
        {"advanced as spring", [] { return Algorithmic(3); }, {{"character", 2.0}}, longAlgorithmic},
        {"spring-tuned object", [] { return Algorithmic(2); }, {}, longAlgorithmic},
        {"spring", [] { return std::make_unique<SpringReverbEffect>(); }, {},
         {{"decay", 1.0}, {"tone", 1.0}, {"drive", 1.0}}},
        {"ambient", [] { return std::make_unique<AmbientReverbEffect>(); }, {},
         {{"decay", 1.0}, {"space", 1.0}, {"tone", 1.0}, {"diffusion", 1.0}, {"modDepth", 1.0},
          {"outputGain", 12.0}}},
    };
}

std::unique_ptr<EffectProcessor> Build(const ReverbCase& c, const Settings& extra, double sampleRate = 48000.0,
                                       int blockSize = 256) {
    auto effect = c.make();
    for (const auto& [key, value] : c.settings) {
        effect->SetParameter(key, value);
    }
    for (const auto& [key, value] : extra) {
        effect->SetParameter(key, value);
    }
    effect->Prepare(sampleRate, blockSize);
    return effect;
}

TEST(ReverbFamilyTest, MixZeroGivesTheDrySignalExactly) {
    const StereoSignal in = Tones(48000, 48000.0);
    // The spring flushes output samples below 1e-9 to 0 (they occur at the test tone's zero
    // crossings); everything else must be the input bit for bit.
    StereoSignal flushed = in;
    for (auto* channel : {&flushed.left, &flushed.right}) {
        for (float& x : *channel) {
            x = std::fabs(x) < 1e-9f ? 0.0f : x;
        }
    }
    for (const auto& c : AllReverbs()) {
        auto effect = Build(c, {{"mix", 0.0}});
        const StereoSignal out = RunInBlocks(*effect, in, 256);
        const bool isSpringTank = dynamic_cast<SpringReverbEffect*>(effect.get()) != nullptr;
        const StereoSignal& expected = isSpringTank ? flushed : in;
        EXPECT_EQ(out.left, expected.left) << c.name;
        EXPECT_EQ(out.right, expected.right) << c.name;
    }
}

// Ten seconds after an impulse every reverb is finite, and once past its loudest second its tail
// only falls: at its own settings to 40 dB below that second, at its longest settings (the ambient
// reverb's longest tail loses only about 2 dB a second) at least 10 dB.
TEST(ReverbFamilyTest, ImpulseResponseStaysFiniteAndDecays) {
    const std::size_t second = 48000;
    const StereoSignal impulse = Impulse(10 * second);
    DenormalGuard denormals;
    for (const auto& c : AllReverbs()) {
        for (const bool longest : {false, true}) {
            Settings extra = longest ? c.longest : Settings{};
            extra.emplace_back("mix", 1.0);
            auto effect = Build(c, extra);
            const StereoSignal out = RunInBlocks(*effect, impulse, 256);
            const std::string label = std::string(c.name) + (longest ? " (longest)" : "");
            ASSERT_TRUE(AllFinite(out)) << label;
            std::vector<double> perSecond;
            for (std::size_t s = 0; s < 10; ++s) {
                perSecond.push_back(Rms(out, s * second, (s + 1) * second));
            }
            const auto loudest = std::max_element(perSecond.begin(), perSecond.end());
            ASSERT_GT(*loudest, 1e-4) << label << ": no tail at all";
            for (auto it = loudest + 1; it != perSecond.end(); ++it) {
                EXPECT_LE(*it, *(it - 1)) << label << ": the tail grows in second " << (it - perSecond.begin());
            }
            EXPECT_LT(perSecond.back(), *loudest * (longest ? 0.3 : 0.01)) << label;
        }
    }
}

// Full drive and full decay once made the spring tank ring for ever after a single pluck.
TEST(ReverbFamilyTest, SpringAtFullDriveAndDecayDiesAway) {
    SpringReverbEffect spring;
    spring.SetParameter("decay", 1.0);
    spring.SetParameter("drive", 1.0);
    spring.SetParameter("mix", 1.0);
    spring.Prepare(48000.0, 256);
    DenormalGuard denormals;
    const StereoSignal out = RunInBlocks(spring, Impulse(5 * 48000), 256);
    EXPECT_LT(Rms(out, 4 * 48000, 5 * 48000), 1e-6);
}

// Running state carried from block to block (positions, modulation phase, smoothing, filters)
// makes the output independent of how the signal is cut into blocks, up to float rounding.
TEST(ReverbFamilyTest, BlockSizeDoesNotChangeTheSound) {
    const StereoSignal in = Tones(24000, 48000.0);
    DenormalGuard denormals;
    for (const auto& c : AllReverbs()) {
        auto whole = Build(c, {{"mix", 0.7}}, 48000.0, 512);
        auto pieces = Build(c, {{"mix", 0.7}}, 48000.0, 512);
        const StereoSignal a = RunInBlocks(*whole, in, 512);
        const StereoSignal b = RunInBlocks(*pieces, in, 37);
        float worst = 0.0f;
        for (std::size_t i = 0; i < a.left.size(); ++i) {
            worst = std::max({worst, std::fabs(a.left[i] - b.left[i]), std::fabs(a.right[i] - b.right[i])});
        }
        EXPECT_LT(worst, 1e-6f) << c.name;
        EXPECT_GT(Rms(a, 12000, 24000), 1e-3) << c.name;
    }
}

TEST(ReverbFamilyTest, ProcessAllocatesNothing) {
    const StereoSignal in = Tones(4096, 48000.0);
    StereoSignal out{std::vector<float>(4096), std::vector<float>(4096)};
    for (const auto& c : AllReverbs()) {
        auto effect = Build(c, {{"mix", 0.5}});
        // A change published since the last block is taken inside Process; that must not allocate.
        effect->SetParameter("decay", 0.9);
        effect->SetParameter("character", 1.0);
        ChannelPair input{const_cast<float*>(in.left.data()), const_cast<float*>(in.right.data())};
        ChannelPair output{out.left.data(), out.right.data()};
        testing::AllocationScope scope;
        for (int block = 0; block < 16; ++block) {
            effect->Process(&input, &output, 256);
        }
        EXPECT_EQ(scope.Count(), 0u) << c.name;
    }
}

// Unprepared, or prepared with no device (rate or block 0), a reverb passes its input through.
TEST(ReverbFamilyTest, UnpreparedReverbPassesAudioThrough) {
    const StereoSignal in = Tones(512, 48000.0);
    for (const auto& c : AllReverbs()) {
        for (const auto& [rate, block] : {std::pair{0.0, 512}, std::pair{48000.0, 0}, std::pair{-1.0, 512}}) {
            auto effect = c.make();
            effect->Prepare(rate, block);
            EXPECT_EQ(effect->sampleRate, 44100.0) << c.name;
            const StereoSignal out = RunInBlocks(*effect, in, 512);
            EXPECT_EQ(out.left, in.left) << c.name;
            EXPECT_EQ(out.right, in.right) << c.name;
        }
    }
}

TEST(ReverbFamilyTest, LongerBlockThanPreparedWritesOnlyThePreparedLength) {
    std::vector<float> left(300, 0.25f);
    std::vector<float> right(300, -0.25f);
    for (const auto& c : AllReverbs()) {
        auto effect = Build(c, {{"mix", 0.5}}, 48000.0, 128);
        std::vector<float> outLeft(300, 7.0f);
        std::vector<float> outRight(300, 7.0f);
        ChannelPair input{left.data(), right.data()};
        ChannelPair output{outLeft.data(), outRight.data()};
        effect->Process(&input, &output, 300);
        EXPECT_NE(outLeft[127], 7.0f) << c.name;
        EXPECT_EQ(outLeft[128], 7.0f) << c.name;
        EXPECT_EQ(outRight[299], 7.0f) << c.name;
    }
}

TEST(ReverbFamilyTest, DisabledReverbPassesItsInput) {
    const StereoSignal in = Tones(1024, 48000.0);
    for (const auto& c : AllReverbs()) {
        auto effect = Build(c, {{"mix", 1.0}});
        effect->enabled = false;
        const StereoSignal out = RunInBlocks(*effect, in, 256);
        EXPECT_EQ(out.left, in.left) << c.name;
        EXPECT_EQ(out.right, in.right) << c.name;
    }
}

// The message thread moves every setting while the audio thread runs; under ThreadSanitizer this
// shows any value the two share without a hand-over.
TEST(ReverbFamilyTest, SettingsChangeWhileAudioRuns) {
    const StereoSignal in = Tones(256, 48000.0);
    for (const auto& c : AllReverbs()) {
        auto effect = Build(c, {{"mix", 0.6}});
        std::atomic<bool> done{false};
        std::thread writer([&] {
            const char* keys[] = {"decay", "size", "damping", "tone", "mix", "width", "drive", "ducking",
                                  "space", "outputGain", "preDelay", "modRate", "character"};
            for (int round = 0; !done.load(); ++round) {
                for (const char* key : keys) {
                    effect->SetParameter(key, (round % 7) / 6.0);
                }
            }
        });
        StereoSignal out{std::vector<float>(256), std::vector<float>(256)};
        bool finite = true;
        {
            DenormalGuard denormals;
            ChannelPair input{const_cast<float*>(in.left.data()), const_cast<float*>(in.right.data())};
            ChannelPair output{out.left.data(), out.right.data()};
            for (int block = 0; block < 400; ++block) {
                effect->Process(&input, &output, 256);
                finite = finite && AllFinite(out);
            }
        }
        done = true;
        writer.join();
        EXPECT_TRUE(finite) << c.name;
    }
}

} // namespace
} // namespace guitarfx
