#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "effects/convolution/IRCabEffect.h"
#include "engine/SharedResourceCache.h"
#include "engine/GraphDefinition.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WavBytes.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using testing::WavBytes;

fs::path WriteFloatWav(const testing::TempFolder& folder, const std::string& name, const std::vector<float>& samples,
                       unsigned channels = 1, unsigned rate = 48000) {
    WavBytes file;
    file.Riff().Fmt(3, channels, rate, 32).Data(static_cast<unsigned>(samples.size() * 4));
    for (float s : samples) file.Float(s);
    return file.WriteTo(folder, name);
}

std::vector<float> Noise(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (auto& v : x) v = d(generator);
    return x;
}

struct Stereo {
    std::vector<float> left, right;
    explicit Stereo(std::size_t n = 0) : left(n), right(n) {}
};

Stereo RunCab(IRCabEffect& cab, const std::vector<float>& inLeft, const std::vector<float>* inRight, int block) {
    Stereo out(inLeft.size());
    for (std::size_t i = 0; i < inLeft.size(); i += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(block, inLeft.size() - i));
        const ChannelPair in{const_cast<float*>(&inLeft[i]), inRight ? const_cast<float*>(&(*inRight)[i]) : nullptr};
        ChannelPair o{&out.left[i], &out.right[i]};
        cab.Process(&in, &o, n);
    }
    return out;
}

class IRCabEffectTest : public ::testing::Test {
protected:
    void SetUp() override { cab.Prepare(48000.0, 256); }
    testing::TempFolder temp;
    IRCabEffect cab;
};

TEST_F(IRCabEffectTest, WithoutResponseOrSwitchedOffTheInputPassesUnchanged) {
    const auto x = Noise(512, 1);
    auto out = RunCab(cab, x, nullptr, 256);
    EXPECT_EQ(out.left, x);
    EXPECT_EQ(out.right, x) << "a mono input reaches both outputs";
    EXPECT_EQ(cab.GetLatencySamples(), 0);

    ASSERT_TRUE(cab.LoadResource(WriteFloatWav(temp, "ir.wav", Noise(200, 2))));
    for (const char* key : {"mix", "enabled"}) {
        cab.SetParameter(key, 0.0);
        out = RunCab(cab, x, nullptr, 256);
        EXPECT_EQ(out.left, x) << key;
        EXPECT_EQ(out.right, x) << key;
        cab.SetParameter(key, 1.0);
    }
}

TEST_F(IRCabEffectTest, ShortMonoResponseConvolvesBothChannelsWithTheReportedLatency) {
    const auto ir = Noise(200, 3);
    ASSERT_TRUE(cab.LoadResource(WriteFloatWav(temp, "ir.wav", ir)));
    const int latency = cab.GetLatencySamples();
    EXPECT_EQ(latency, 256);
    const auto x = Noise(3000, 4);
    const auto out = RunCab(cab, x, nullptr, 100);
    for (std::size_t t = static_cast<std::size_t>(latency); t < x.size(); t += 97) {
        double expected = 0.0;
        for (std::size_t j = 0; j < ir.size() && j <= t - latency; ++j) expected += ir[j] * x[t - latency - j];
        ASSERT_NEAR(out.left[t], expected, 1e-4) << t;
        ASSERT_EQ(out.left[t], out.right[t]) << t;
    }
}

TEST_F(IRCabEffectTest, SecondLoadCrossfadesOver30Milliseconds) {
    const std::vector<float> dc(4000, 1.0f);
    ASSERT_TRUE(cab.LoadResource(WriteFloatWav(temp, "a.wav", {1.0f})));
    auto out = RunCab(cab, dc, nullptr, 256);
    EXPECT_EQ(out.left[0], 1.0f) << "the first response starts without a crossfade";

    ASSERT_TRUE(cab.LoadResource(WriteFloatWav(temp, "b.wav", {0.5f})));
    EXPECT_EQ(cab.crossfadeLength, 1440);
    out = RunCab(cab, dc, nullptr, 256);
    EXPECT_FLOAT_EQ(out.left[0], 1.0f);
    EXPECT_NEAR(out.left[720], 0.75f, 1e-6);
    EXPECT_NEAR(out.left[1439], 1.0f - 0.5f * 1439.0f / 1440.0f, 1e-6);
    EXPECT_FLOAT_EQ(out.left[1440], 0.5f);
    EXPECT_FLOAT_EQ(out.right[3999], 0.5f);

    ASSERT_TRUE(cab.LoadResource(WriteFloatWav(temp, "c.wav", {0.25f})));
    cab.Reset();
    out = RunCab(cab, dc, nullptr, 256);
    EXPECT_FLOAT_EQ(out.left[0], 0.25f) << "Reset ends a running crossfade";
}

TEST_F(IRCabEffectTest, BlendPolarityAndSlotB) {
    const std::vector<float> dc(300, 1.0f);
    const std::vector<ResourceBinding> bindings(2);
    const auto a = WriteFloatWav(temp, "a.wav", {1.0f});
    const auto b = WriteFloatWav(temp, "b.wav", {0.25f});
    ASSERT_TRUE(cab.LoadResources(bindings, {a, b}));
    cab.SetParameter("irBlend", 1.0);
    EXPECT_FLOAT_EQ(RunCab(cab, dc, nullptr, 256).left[5], 0.25f) << "blend 1 is slot B alone";
    cab.SetParameter("irBlend", 0.0);
    cab.SetParameter("slotAPolarity", 1.0);
    EXPECT_FLOAT_EQ(RunCab(cab, dc, nullptr, 256).left[5], -1.0f);

    ASSERT_TRUE(cab.LoadResource(a));
    cab.SetParameter("slotAPolarity", 0.0);
    cab.SetParameter("irBlend", 1.0);
    cab.Reset();
    EXPECT_FLOAT_EQ(RunCab(cab, dc, nullptr, 256).left[5], 1.0f) << "one file empties slot B; blend has no effect";
}

TEST_F(IRCabEffectTest, BindingsPairWithTheirOwnPaths) {
    const auto b = WriteFloatWav(temp, "b.wav", {0.25f});
    std::vector<ResourceBinding> bindings(2);
    bindings[1].parameterValue = 0.75;
    EXPECT_FALSE(cab.LoadResources(bindings, {fs::path(), b})) << "an unresolved slot A fails; B does not move up";
    EXPECT_FALSE(cab.IsResourceLoaded());

    const auto a = WriteFloatWav(temp, "a.wav", {1.0f});
    ASSERT_TRUE(cab.LoadResources(bindings, {a, b}));
    EXPECT_DOUBLE_EQ(cab.GetParameter("irBlend"), 0.75) << "slot B's binding carries the blend";

    EXPECT_FALSE(cab.LoadResources(bindings, {}));
    EXPECT_TRUE(cab.IsResourceLoaded()) << "an empty list changes nothing";
    EXPECT_EQ(cab.GetResourcePath(), a);
}

TEST_F(IRCabEffectTest, AutoGainCompensationIsClampedToFour) {
    ASSERT_TRUE(cab.LoadResource(WriteFloatWav(temp, "quiet.wav", std::vector<float>(40, 0.01f))));
    EXPECT_NEAR(cab.energyA, 1e-4, 1e-9);
    cab.SetParameter("autoGainComp", 1.0);
    const std::vector<float> dc(300, 1.0f);
    EXPECT_NEAR(RunCab(cab, dc, nullptr, 256).left[100], 4.0f * 0.4f, 1e-5);
}

TEST_F(IRCabEffectTest, QualityLimitsTheConvolvedLength) {
    cab.Prepare(44100.0, 256);
    const std::vector<float> flat(20000, 0.1f);
    struct Case {
        double quality;
        std::size_t length;
    };
    for (const Case c : {Case{0, 441}, Case{1, 1896}, Case{2, 7497}, Case{3, 20000}}) {
        cab.SetParameter("quality", c.quality);
        cab.Prepare(44100.0, 256);
        const auto prepared = cab.PrepareImpulse(flat);
        ASSERT_EQ(prepared.size(), c.length) << c.quality;
        if (c.quality < 3) {
            EXPECT_EQ(prepared.back(), 0.0f) << "the kept end fades to zero";
            EXPECT_FLOAT_EQ(prepared[prepared.size() - 65], 0.1f);
        }
    }
}

TEST_F(IRCabEffectTest, SetterTable) {
    struct Case {
        const char* key;
        double value;
        double expected;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {"slotAGain", -30.0, -24.0}, {"outputGain", nan, -24.0}, {"outputGain", 30.0, 24.0},
        {"quality", 2.9, 2.0},       {"quality", -1.0, 0.0},     {"quality", 7.0, 3.0},
        {"airMode", 1.5, 1.0},       {"highCutHz", 500.0, 1000.0}, {"lowCutHz", nan, 20.0},
        {"mix", 1.5, 1.0},           {"enabled", 0.4, 0.0},      {"micEmulation", 0.6, 1.0},
        {"unknown", 3.0, 0.0},
    };
    for (const auto& c : cases) {
        cab.SetParameter(c.key, c.value);
        EXPECT_NEAR(cab.GetParameter(c.key), c.expected, 1e-9) << c.key << " " << c.value;
    }
}

TEST_F(IRCabEffectTest, InPlaceEqualsSeparateBuffersAndLongBlocksAreCut) {
    ASSERT_TRUE(cab.LoadResource(WriteFloatWav(temp, "ir.wav", Noise(300, 5))));
    cab.SetParameter("mix", 0.6);
    cab.SetParameter("air", 0.5);
    cab.SetParameter("lowCutHz", 80.0);
    const auto x = Noise(1024, 6);
    const auto separate = RunCab(cab, x, &x, 256);

    cab.Reset();
    auto left = x, right = x;
    for (std::size_t i = 0; i < x.size(); i += 256) {
        ChannelPair pair{&left[i], &right[i]};
        cab.Process(&pair, &pair, 256);
    }
    EXPECT_EQ(left, separate.left);
    EXPECT_EQ(right, separate.right);

    std::vector<float> big(600, 0.5f), outL(600, 9.0f), outR(600, 9.0f);
    const ChannelPair in{big.data(), big.data()};
    ChannelPair out{outL.data(), outR.data()};
    cab.Process(&in, &out, 600);
    EXPECT_EQ(outL[256], 9.0f) << "only the prepared block size is written";
    EXPECT_NE(outL[255], 9.0f);
}

TEST_F(IRCabEffectTest, ProcessAllocatesNothing) {
    ASSERT_TRUE(cab.LoadResource(WriteFloatWav(temp, "a.wav", Noise(8000, 7))));
    ASSERT_TRUE(cab.LoadResource(WriteFloatWav(temp, "b.wav", Noise(8000, 8))));
    cab.SetParameter("micEmulation", 1.0);
    cab.SetParameter("air", 0.3);
    const auto x = Noise(256, 9);
    std::vector<float> l(256), r(256);
    const ChannelPair in{const_cast<float*>(x.data()), const_cast<float*>(x.data())};
    ChannelPair out{l.data(), r.data()};
    testing::AllocationScope scope;
    for (int block = 0; block < 20; ++block) cab.Process(&in, &out, 256);
    EXPECT_EQ(scope.Count(), 0u);
}

// Cabinets that load one file share what was read and transformed, and sound the same as one that
// read it alone; the memory goes with the last of them.
TEST_F(IRCabEffectTest, CabinetsLoadingOneFileShareItsResponseUntilTheLastLetsGo) {
    SharedResourceCache& cache = SharedResourceCache::Instance();
    const std::size_t before = cache.LiveEntryCount();
    const auto response = Noise(3000, 21);
    const auto file = WriteFloatWav(temp, "shared.wav", response);
    const auto copy = WriteFloatWav(temp, "copy.wav", response);
    const auto input = Noise(2048, 22);
    {
        IRCabEffect first;
        first.Prepare(48000.0, 256);
        ASSERT_TRUE(first.LoadResource(file));
        EXPECT_EQ(cache.LiveEntryCount(), before + 2) << "the file and its transform";
        IRCabEffect second;
        second.Prepare(48000.0, 256);
        ASSERT_TRUE(second.LoadResource(file));
        EXPECT_EQ(cache.LiveEntryCount(), before + 2) << "nothing read or transformed again";
        IRCabEffect other;
        other.Prepare(48000.0, 256);
        other.SetParameter("quality", 3.0);
        ASSERT_TRUE(other.LoadResource(file));
        EXPECT_EQ(cache.LiveEntryCount(), before + 3) << "another quality: the same file, another transform";
        IRCabEffect alone;
        alone.Prepare(48000.0, 256);
        ASSERT_TRUE(alone.LoadResource(copy));

        const Stereo sharedOut = RunCab(second, input, nullptr, 256);
        const Stereo aloneOut = RunCab(alone, input, nullptr, 256);
        EXPECT_EQ(sharedOut.left, aloneOut.left);
        EXPECT_EQ(sharedOut.right, aloneOut.right);
    }
    EXPECT_EQ(cache.LiveEntryCount(), before);

    // A file written anew is another resource, even under the same name.
    IRCabEffect holder;
    holder.Prepare(48000.0, 256);
    ASSERT_TRUE(holder.LoadResource(WriteFloatWav(temp, "rewritten.wav", {1.0f})));
    IRCabEffect reader;
    reader.Prepare(48000.0, 256);
    ASSERT_TRUE(reader.LoadResource(WriteFloatWav(temp, "rewritten.wav", {0.5f, 0.0f})));
    const Stereo out = RunCab(reader, std::vector<float>(256, 1.0f), nullptr, 256);
    EXPECT_FLOAT_EQ(out.left[0], 0.5f);
}

TEST_F(IRCabEffectTest, StereoFilesSplitIntoTwoChannels) {
    std::vector<float> left, right;
    double rate = 0.0;
    bool stereo = false;
    ASSERT_TRUE(IRCabEffect::LoadIrFile(WriteFloatWav(temp, "s.wav", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, 2, 44100), left,
                                        right, rate, stereo));
    EXPECT_TRUE(stereo);
    EXPECT_EQ(left, (std::vector<float>{0.1f, 0.3f}));
    EXPECT_EQ(right, (std::vector<float>{0.2f, 0.4f}));
    EXPECT_EQ(rate, 44100.0);
    EXPECT_FALSE(IRCabEffect::LoadIrFile(WriteFloatWav(temp, "one.wav", {0.1f}, 2), left, right, rate, stereo));
}

} // namespace
} // namespace guitarfx
