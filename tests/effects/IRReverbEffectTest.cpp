/*
 * Plays test signals through a convolution reverb and compares the output with what the loaded
 * impulse response must give. Responses are written as small WAV files into a temporary folder,
 * loaded with LoadResource, and mostly probed with a unit impulse, so the output is the response
 * itself, moved later by GetLatencySamples. The fixture prepares the reverb at 48 kHz with
 * 128-sample blocks before a test loads or plays. Other tests watch the shared resource cache, a
 * quality change during playback, allocations in Process and the clamping of settings.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "effects/convolution/IRReverbEffect.h"
#include "engine/SharedResourceCache.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WavBytes.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using testing::WavBytes;

// Frames of `channels` interleaved float samples.
fs::path WriteWav(const testing::TempFolder& folder, const std::string& name, const std::vector<float>& interleaved,
                  unsigned channels = 1, unsigned rate = 48000) {
    WavBytes file;
    // Format tag 3 is IEEE float, so the data chunk holds four bytes per value: 3000 frames of 4
    // channels declare 48000 bytes.
    file.Riff().Fmt(3, channels, rate, 32).Data(static_cast<unsigned>(interleaved.size() * 4));
    for (float s : interleaved) file.Float(s);
    return file.WriteTo(folder, name);
}

struct Output {
    std::vector<float> left, right;
};

// Cuts the signal into blocks and gives a last short block the remainder: 300 samples run as 128,
// 128 and 44. The output is only as long as the input, so a test must pad its input to cover
// latency plus the part of the response it checks. The right input must be at least as long as the
// left, and block must not exceed the prepared 128.
Output RunReverb(IRReverbEffect& reverb, const std::vector<float>& left, const std::vector<float>& right, int block = 128) {
    Output out{std::vector<float>(left.size()), std::vector<float>(left.size())};
    for (std::size_t i = 0; i < left.size(); i += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(block, left.size() - i));
        // ChannelPair holds non-const pointers even for input. Callers pass const vectors and
        // reuse them, so Process must not write through these.
        const ChannelPair in{const_cast<float*>(&left[i]), const_cast<float*>(&right[i])};
        ChannelPair o{&out.left[i], &out.right[i]};
        reverb.Process(&in, &o, n);
    }
    return out;
}

std::vector<float> Impulse(std::size_t length, std::size_t at = 0) {
    std::vector<float> x(length, 0.0f);
    x[at] = 1.0f;
    return x;
}

// Full wet mix leaves no dry signal in the output, which lets tests compare it directly with the
// response. Members are destroyed in reverse order, so the reverb goes before the folder its files
// came from.
class IRReverbEffectTest : public ::testing::Test {
protected:
    void SetUp() override {
        reverb.Prepare(48000.0, 128);
        reverb.SetParameter("mix", 1.0);
    }
    testing::TempFolder temp;
    IRReverbEffect reverb;
};

// With no response loaded the input comes out unchanged even at full wet mix. A one-sample
// response adds no delay, so the comparison needs no offset.
TEST_F(IRReverbEffectTest, PassesThroughUntilLoadedAndMonoFeedsBothSides) {
    const auto x = Impulse(512, 3);
    auto out = RunReverb(reverb, x, x);
    EXPECT_EQ(out.left, x);
    EXPECT_EQ(reverb.GetLatencySamples(), 0);

    ASSERT_TRUE(reverb.LoadResource(WriteWav(temp, "mono.wav", {0.25f})));
    const std::vector<float> zero(512, 0.0f);
    out = RunReverb(reverb, x, zero);
    EXPECT_EQ(out.left, x) << "the 0.25 peak is normalised to 1";
    EXPECT_EQ(out.right, zero);
    out = RunReverb(reverb, x, x);
    EXPECT_EQ(out.left, out.right);
}

// The peak is 0 here, and dividing by it would give NaN or infinity, which the comparison with 0
// would catch.
TEST_F(IRReverbEffectTest, SilentResponseIsNotScaled) {
    ASSERT_TRUE(reverb.LoadResource(WriteWav(temp, "silent.wav", std::vector<float>(10, 0.0f))));
    const auto out = RunReverb(reverb, Impulse(256), Impulse(256));
    for (float v : out.left) ASSERT_EQ(v, 0.0f);
}

TEST_F(IRReverbEffectTest, ResponseIsFadedOverItsWholeLengthAndNormalised) {
    ASSERT_TRUE(reverb.LoadResource(WriteWav(temp, "flat.wav", std::vector<float>(1000, 0.5f))));
    const int latency = reverb.GetLatencySamples();
    ASSERT_EQ(latency, 256);
    const auto out = RunReverb(reverb, Impulse(2048), Impulse(2048));
    // The 0.5 peak is scaled to 1 and the fade falls linearly to 0 at the last sample. The steps
    // of 111 land on both ends: i = 0 expects 1, i = 333 expects 0.667 and i = 999 expects 0.
    for (std::size_t i = 0; i < 1000; i += 111) {
        EXPECT_NEAR(out.left[latency + i], (999.0f - i) / 999.0f, 1e-5) << i;
    }
}

TEST_F(IRReverbEffectTest, QualityLimitIsCountedInFileSamples) {
    std::vector<float> noise(100000);
    std::mt19937 generator(1);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    for (auto& v : noise) v = d(generator);
    reverb.SetParameter("quality", 0.0);
    ASSERT_TRUE(reverb.LoadResource(WriteWav(temp, "long.wav", noise, 1, 44100)));
    EXPECT_EQ(reverb.quality, 0) << "a quality set before loading is applied by the load";
    // 66150 is 1.5 s at the file's 44100 Hz; counted at the engine's 48000 Hz it would be 72000.
    // At quality 3 the limit is the file's own 100000 samples.
    EXPECT_EQ(reverb.ComputeMaxIrLength(), 66150u);
    reverb.SetParameter("quality", 3.0);
    EXPECT_EQ(reverb.ComputeMaxIrLength(), 100000u);
}

// A long response loaded by two reverbs (a preset switched back to, a graph rebuilt around it) is
// read and transformed once; the second plays exactly what one reading it alone would.
TEST_F(IRReverbEffectTest, ReverbsLoadingOneFileShareItsResponseAndTransform) {
    SharedResourceCache& cache = SharedResourceCache::Instance();
    const std::size_t before = cache.LiveEntryCount();
    std::vector<float> room(2 * 48000);
    std::mt19937 generator(5);
    std::normal_distribution<float> d(0.0f, 0.1f);
    for (std::size_t i = 0; i < room.size(); ++i) room[i] = d(generator) * std::exp(-3.0f * static_cast<float>(i) / 96000.0f);
    const auto file = WriteWav(temp, "room.wav", room, 2);
    // Same samples under another name, so the third reverb does not load the file the first two
    // share and can serve as the reference.
    const auto copy = WriteWav(temp, "room-copy.wav", room, 2);
    {
        IRReverbEffect first;
        first.Prepare(48000.0, 128);
        ASSERT_TRUE(first.LoadResource(file));
        IRReverbEffect second;
        second.Prepare(48000.0, 128);
        second.SetParameter("mix", 1.0);
        ASSERT_TRUE(second.LoadResource(file));
        EXPECT_EQ(second.GetResponse(), first.GetResponse());
        // Counted before the third reverb loads, so only the two sharing ones contribute. They are
        // prepared with the same rate and block size.
        EXPECT_EQ(cache.LiveEntryCount(), before + 2) << "the file and one transform";
        IRReverbEffect alone;
        alone.Prepare(48000.0, 128);
        alone.SetParameter("mix", 1.0);
        ASSERT_TRUE(alone.LoadResource(copy));
        const std::vector<float> x = Impulse(4096, 3);
        const Output shared = RunReverb(second, x, x);
        const Output own = RunReverb(alone, x, x);
        EXPECT_EQ(shared.left, own.left);
        EXPECT_EQ(shared.right, own.right);
    }
    // All three reverbs are gone here, so the count shows that the cache does not keep entries
    // alive after their last user.
    EXPECT_EQ(cache.LiveEntryCount(), before);
}

TEST_F(IRReverbEffectTest, MixToneAndOutputGain) {
    std::vector<float> response(3000, 0.0f); // long enough that the end fade leaves sample 100 alone
    response[100] = 1.0f;
    ASSERT_TRUE(reverb.LoadResource(WriteWav(temp, "late.wav", response)));
    reverb.SetParameter("mix", 0.3);
    std::vector<float> x(1024, 0.0f);
    x[10] = 1.0f;
    auto out = RunReverb(reverb, x, x);
    // The dry part is not delayed and stays at sample 10 with 0.7, while the wet part arrives
    // after the response's own 100 samples plus the latency.
    const std::size_t delay = 100 + static_cast<std::size_t>(reverb.GetLatencySamples());
    EXPECT_FLOAT_EQ(out.left[10], 0.7f);
    EXPECT_NEAR(out.left[10 + delay], 0.3f, 1e-6);

    reverb.SetParameter("tone", 0.0);
    // Clears what the first run left behind, so the second starts from silence.
    reverb.Reset();
    out = RunReverb(reverb, x, x);
    // Tone 0 stands for a 1500 Hz cutoff. The first output of a one-pole low-pass fed an impulse
    // is its coefficient, here about 0.178, so the wet peak drops from 0.3 to about 0.053.
    const float c = 1.0f - std::exp(-static_cast<float>(2.0 * std::numbers::pi * 1500.0 / 48000.0));
    EXPECT_NEAR(out.left[10 + delay], 0.3f * c, 1e-6) << "one-pole low-pass on the wet signal";
}

TEST_F(IRReverbEffectTest, ChannelMappingByChannelCount) {
    // Frames: ch0 = L->L, ch1 = R->L, ch2 = L->R, ch3 = R->R (true stereo from four channels).
    // 3000 frames, so the 2048-sample end fade leaves the first frames alone.
    std::vector<float> four(3000 * 4, 0.0f);
    four[0] = 1.0f;     // L->L at 0
    four[3] = 1.0f;     // R->R at 0
    four[4 + 1] = 0.5f; // R->L at 1
    ASSERT_TRUE(reverb.LoadResource(WriteWav(temp, "four.wav", four, 4)));
    EXPECT_TRUE(reverb.GetResponse()->trueStereo);
    const std::vector<float> zero(4096, 0.0f);
    const int latency = reverb.GetLatencySamples();
    // Only the right input carries the impulse, so the left output may show R->L at frame 1 but
    // nothing at frame 0, where L->L has its peak.
    auto out = RunReverb(reverb, zero, Impulse(4096));
    EXPECT_NEAR(out.left[latency + 1], 0.5f, 1e-6) << "right input reaches the left output";
    EXPECT_NEAR(out.right[latency], 1.0f, 1e-6);
    EXPECT_NEAR(out.left[latency], 0.0f, 1e-6);

    // Two frames of six channels. The 9s in the last two must be ignored for the peak as well,
    // otherwise the 0.5 would shrink to about 0.056.
    std::vector<float> six{1, 0, 0, 1, 9, 9, 0, 0.5f, 0, 0, 9, 9};
    ASSERT_TRUE(reverb.LoadResource(WriteWav(temp, "six.wav", six, 6)));
    EXPECT_TRUE(reverb.GetResponse()->trueStereo);
    EXPECT_EQ(reverb.GetResponse()->rightToLeft, (std::vector<float>{0.0f, 0.5f}));

    // Three channels count as plain stereo from the first two. The pair's common peak is 1.0, so
    // left stays at 0.5; scaled on its own it would become 1.
    ASSERT_TRUE(reverb.LoadResource(WriteWav(temp, "three.wav", {0.5f, 1.0f, 9.0f}, 3)));
    EXPECT_FALSE(reverb.GetResponse()->trueStereo);
    EXPECT_EQ(reverb.GetResponse()->leftToLeft, (std::vector<float>{0.5f}));
    EXPECT_EQ(reverb.GetResponse()->rightToRight, (std::vector<float>{1.0f}));
    out = RunReverb(reverb, Impulse(4096), zero);
    EXPECT_FLOAT_EQ(out.left[0], 0.5f) << "stereo sets share one normalisation";

    // Three values cannot fill one four-channel frame, so the load is refused.
    EXPECT_FALSE(reverb.LoadResource(WriteWav(temp, "short4.wav", {1.0f, 0.5f, 0.2f}, 4)));
    EXPECT_FALSE(reverb.LoadResource(temp / "missing.wav"));
}

// A "quality" change while another thread processes: the convolvers are swapped at a block
// boundary, never rebuilt under a running block (clean under the sanitizers).
TEST_F(IRReverbEffectTest, QualityChangesWhileProcessingAreSafe) {
    std::vector<float> response(30000);
    std::mt19937 generator(2);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    // The pointer difference is the sample's index, which gives a decaying noise tail.
    for (auto& v : response) v = d(generator) * std::exp(-static_cast<float>(&v - response.data()) / 5000.0f);
    ASSERT_TRUE(reverb.LoadResource(WriteWav(temp, "room.wav", response, 1, 16000)));

    std::atomic<bool> stop{false};
    std::thread audio([&] {
        std::vector<float> in(128, 0.1f), l(128), r(128);
        const ChannelPair input{in.data(), in.data()};
        ChannelPair output{l.data(), r.data()};
        while (!stop) {
            reverb.Process(&input, &output, 128);
            // A failed assertion here only leaves the lambda; the main thread still sets stop and
            // joins.
            for (float v : l) ASSERT_TRUE(std::isfinite(v));
        }
    });
    // Cycles through qualities 0 to 3 and ends on i = 39, so the last value set is 3.
    for (int i = 0; i < 40; ++i) reverb.SetParameter("quality", i % 4);
    stop = true;
    audio.join();
    EXPECT_EQ(reverb.quality, 3);
}

TEST_F(IRReverbEffectTest, ProcessAllocatesNothing) {
    ASSERT_TRUE(reverb.LoadResource(WriteWav(temp, "r.wav", std::vector<float>(5000, 0.01f))));
    reverb.SetParameter("tone", 0.3);
    std::vector<float> in(128, 0.1f), l(128), r(128);
    const ChannelPair input{in.data(), in.data()};
    ChannelPair output{l.data(), r.data()};
    // Opened after the load and the buffers, so that only Process is counted. The 50 blocks make
    // 6400 samples, more than the response's 5000.
    testing::AllocationScope scope;
    for (int i = 0; i < 50; ++i) reverb.Process(&input, &output, 128);
    EXPECT_EQ(scope.Count(), 0u);
}

TEST_F(IRReverbEffectTest, SetterTable) {
    struct Case {
        const char* key;
        double value, expected;
    };
    // NaN falls to the lower limit, quality is cut to a whole number rather than rounded (2.9
    // gives 2), and an unknown key reads back as 0.
    for (const Case c : {Case{"mix", 2.0, 1.0}, Case{"outputGain", std::nan(""), -24.0}, Case{"tone", -1.0, 0.0},
                         Case{"quality", 2.9, 2.0}, Case{"enabled", 0.2, 0.0}, Case{"other", 1.0, 0.0}}) {
        reverb.SetParameter(c.key, c.value);
        EXPECT_NEAR(reverb.GetParameter(c.key), c.expected, 1e-9) << c.key;
    }
}

} // namespace
} // namespace guitarfx
