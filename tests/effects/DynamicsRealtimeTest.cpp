#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "effects/dynamics/CompressorEffect.h"
#include "effects/dynamics/LimiterEffect.h"
#include "effects/dynamics/NoiseGateEffect.h"
#include "effects/dynamics/OptoCompressorEffect.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

struct Kind {
    const char* name;
    std::function<std::unique_ptr<EffectProcessor>()> make;
    std::vector<const char*> keys;
};

std::vector<Kind> Kinds() {
    return {
        {"gate", [] { return std::make_unique<NoiseGateEffect>(); }, {"threshold", "attackMs", "hold", "releaseMs"}},
        {"vca", [] { return std::make_unique<CompressorEffect>(); },
         {"threshold", "ratio", "attack", "release", "knee", "makeup", "mix", "softClip"}},
        {"opto", [] { return std::make_unique<OptoCompressorEffect>(); },
         {"threshold", "ratio", "attack", "release", "makeup", "mix", "softClip"}},
        {"limiter", [] { return std::make_unique<LimiterEffect>(); }, {"ceiling", "release", "softClip"}},
    };
}

// A block with silence, loud and quiet stretches and a spike over full scale.
std::vector<float> TestBlock(int length, float scale) {
    std::vector<float> block(length);
    for (int i = 0; i < length; ++i) {
        block[i] = scale * std::sin(i * 0.05f) * (i % 200 < 100 ? 1.5f : 0.001f) + (i == length / 2 ? 3.0f : 0.0f);
    }
    return block;
}

TEST(DynamicsRealtimeTest, ProcessAllocatesNothing) {
    constexpr int maxBlock = 512;
    const auto left = TestBlock(maxBlock, 1.0f);
    const auto right = TestBlock(maxBlock, -0.7f);
    std::vector<float> outLeft(maxBlock);
    std::vector<float> outRight(maxBlock);
    for (const auto& kind : Kinds()) {
        auto effect = kind.make();
        effect->Prepare(48000.0, maxBlock);
        // Soft clip on where the effect has it, so that stage runs too.
        effect->SetParameter("softClip", 0.5);
        ChannelPair input{const_cast<float*>(left.data()), const_cast<float*>(right.data())};
        ChannelPair output{outLeft.data(), outRight.data()};
        ChannelPair monoInput{const_cast<float*>(left.data()), nullptr};
        testing::AllocationScope scope;
        for (const int blockSize : {maxBlock, 1, 37, 128}) {
            effect->Process(&input, &output, blockSize);
            effect->Process(&monoInput, &output, blockSize);
        }
        EXPECT_EQ(scope.Count(), 0u) << kind.name;
    }
}

TEST(DynamicsRealtimeTest, SettingsChangeWhileTheAudioThreadProcesses) {
    // The message thread sweeps every setting (NaN and out-of-range values included) while the
    // audio thread runs blocks; under ThreadSanitizer this shows that the shared values are atomic.
    constexpr int blockSize = 64;
    const auto left = TestBlock(blockSize, 1.0f);
    const auto right = TestBlock(blockSize, 0.5f);
    for (const auto& kind : Kinds()) {
        auto effect = kind.make();
        effect->Prepare(44100.0, blockSize);
        std::atomic<bool> done{false};
        std::thread writer([&] {
            const double values[] = {-1e9, -60.0, -6.0, 0.0, 0.3, 1.0, 4.0, 50.0, 1e9, NAN};
            for (int round = 0; round < 200; ++round) {
                for (const char* key : kind.keys) {
                    effect->SetParameter(key, values[(round + std::string(key).size()) % std::size(values)]);
                }
            }
            done.store(true);
        });
        std::vector<float> outLeft(blockSize);
        std::vector<float> outRight(blockSize);
        ChannelPair input{const_cast<float*>(left.data()), const_cast<float*>(right.data())};
        ChannelPair output{outLeft.data(), outRight.data()};
        int blocks = 0;
        bool finite = true;
        while (!done.load() || blocks < 10) {
            effect->Process(&input, &output, blockSize);
            for (int i = 0; i < blockSize; ++i) {
                finite = finite && std::isfinite(outLeft[i]) && std::isfinite(outRight[i]);
            }
            ++blocks;
        }
        writer.join();
        EXPECT_TRUE(finite) << kind.name;
    }
}

} // namespace
} // namespace guitarfx
