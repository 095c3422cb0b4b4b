/*
 * Loads model files into a node, runs short signals through it and compares samples, compensation
 * factors and the exact stderr text. Most tests follow the order a host would use: Prepare with a
 * rate and block size, LoadResource, SetParameter, then Process. Expected samples come either from
 * the same network run directly or from models that merely scale their input. Files the tests
 * write go to the fixture's temporary folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/DenormalGuard.h"
#include "nam/NAMAmpEffect.h"
#include "platform/nam/ModelLibrary.h"
#include "tests/nam/NamNodeTestSupport.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

using nlohmann::json;

// Amplitude factor for a decibel value: 20 dB gives 10 and 6 dB about 1.995. Adding decibels
// before the call therefore equals multiplying the factors.
double Db(double db) { return std::pow(10.0, db / 20.0); }

// The action has to return normally, because the capture ends in the call after it. Captures
// cannot be nested.
std::string CapturedStderr(const std::function<void()>& action) {
    ::testing::internal::CaptureStderr();
    action();
    return ::testing::internal::GetCapturedStderr();
}

class NAMAmpEffectTest : public ::testing::Test {
protected:
    std::filesystem::path Write(const std::string& name, const json& document) {
        return testing::WriteJson(folder / name, document);
    }
    testing::TempFolder folder;
};

TEST_F(NAMAmpEffectTest, RunsTheLayerModelBetweenGainsAndCompensation) {
    // Capture interface at 18.3 dBu input and 12.3 dBu output, loudness -20.02 dB.
    const auto path = testing::TestModel("wavenet.nam");
    constexpr double loudness = -20.020729064941406;
    NAMAmpEffect effect;
    effect.Prepare(48000.0, 64);
    ASSERT_TRUE(effect.LoadResource(path));
    effect.SetParameter("inputGain", 2.0);
    effect.SetParameter("outputGain", -1.0);
    // The capture's full scale matched to the interface's (12 dBu); the loudness brought to -18 dB.
    EXPECT_NEAR(effect.Levels().InputCompensation(), Db(12.0 - 18.3), 1e-12);
    EXPECT_NEAR(effect.Levels().OutputCompensation(), Db(-18.0 - loudness), 1e-12);

    platform::namcore::RegisterStandardFactories();
    auto model = platform::namcore::LoadModel(path);
    // Same rate and block size as the node, so both copies of the network start from matching
    // state.
    model->Reset(48000.0, 64);
    const auto input = testing::Noise(256, 11);
    const auto out = testing::RunEffect(effect, input, input, 64);
    // 2 + 12 - 18.3 is -4.3 dB, a factor of about 0.610.
    const float inGain = static_cast<float>(Db(2.0 + 12.0 - 18.3));
    // -1 - 18 + 20.02 is about 1.02 dB, a factor of about 1.125.
    const float outGain = static_cast<float>(Db(-1.0 - 18.0 - loudness));
    for (std::size_t i = 0; i < input.size(); ++i) {
        const double x = static_cast<double>(input[i] * inGain);
        double y = 0.0;
        // The node ran the 256 samples in blocks of 64 while this copy takes one at a time, so
        // agreement also shows that block size does not change the result.
        model->Process(&x, &y, 1);
        EXPECT_NEAR(out.left[i], y * outGain, 1e-7) << i;
    }
}

TEST_F(NAMAmpEffectTest, MissingFileIsReportedAndTheOldModelKeepsPlaying) {
    NAMAmpEffect effect;
    effect.Prepare(48000.0, 16);
    const auto good = Write("good.nam", testing::ScalingWaveNet(2.0));
    ASSERT_TRUE(effect.LoadResource(good));
    const auto missing = folder / "gone.nam";
    std::string log = CapturedStderr([&] { EXPECT_FALSE(effect.LoadResource(missing)); });
    // The whole text is compared, so one extra line on stderr would fail the test too.
    EXPECT_EQ(log, "[NAMAmpEffect] ERROR: Model file not found: \"" + missing.string() + "\"\n");
    EXPECT_TRUE(effect.IsResourceLoaded());
    EXPECT_EQ(effect.GetResourcePath(), good);
    const auto out = testing::ProcessOnce(effect, testing::Constant(16, 0.25f), testing::Constant(16, 0.25f));
    // The first model doubles its input: 0.25 comes out as 0.5, which a bypassed or emptied node
    // would not give.
    EXPECT_FLOAT_EQ(out.left[0], 0.5f);
}

TEST_F(NAMAmpEffectTest, LoadFailuresNameTheQuotedPath) {
    NAMAmpEffect effect;
    json container = testing::TinyWaveNet();
    container["architecture"] = "SlimmableContainer"; // no network of the layer runs it
    // The name holds a backslash and quotes. The message must show them escaped, as a path written
    // to a stream is, so the backslash appears doubled and each quote gets one in front.
    const auto declined = Write("lin\\ear \"x\".nam", container);
    EXPECT_EQ(CapturedStderr([&] { EXPECT_FALSE(effect.LoadResource(declined)); }),
              "[NAMAmpEffect] ERROR: Failed to parse NAM model file: \"" + (folder / "lin\\\\ear \\\"x\\\".nam").string() +
                  "\"\n");

    const auto broken = testing::WriteText(folder / "broken.nam", "{ not json");
    const std::string log = CapturedStderr([&] { EXPECT_FALSE(effect.LoadResource(broken)); });
    // Searching backwards from position 0 tests for a prefix. What follows is the exception's own
    // text, which is left open.
    EXPECT_EQ(log.rfind("[NAMAmpEffect] ERROR: Exception loading model \"" + broken.string() + "\": ", 0), 0u) << log;
    EXPECT_FALSE(effect.IsResourceLoaded());
    EXPECT_TRUE(effect.GetResourcePath().empty());
}

TEST_F(NAMAmpEffectTest, ToneKeysAreIgnoredAndOutputGainWaitsForAModel) {
    NAMAmpEffect effect;
    effect.Prepare(48000.0, 8);
    effect.SetParameter("bass", 6.0);
    effect.SetParameter("tone", 6.0);
    EXPECT_DOUBLE_EQ(effect.GetParameter("bass"), 0.0);
    effect.SetParameter("inputGain", -6.0);
    effect.SetParameter("outputGain", 12.0);
    auto out = testing::ProcessOnce(effect, testing::Constant(8, 0.4f), testing::Constant(8, 0.2f));
    // Without a model the channels are averaged, (0.4 + 0.2) / 2 = 0.3, and the input gain
    // applies: about 0.150. The 12 dB of output gain must not show yet.
    EXPECT_NEAR(out.left[0], 0.3 * Db(-6.0), 1e-6);

    ASSERT_TRUE(effect.LoadResource(Write("unit.nam", testing::ScalingWaveNet(1.0))));
    out = testing::ProcessOnce(effect, testing::Constant(8, 0.4f), testing::Constant(8, 0.2f));
    // With a model of gain 1 both gains count: -6 + 12 = 6 dB, so 0.3 becomes about 0.599. Reading
    // the right channel's last sample shows that the mono result reaches both sides.
    EXPECT_NEAR(out.right[7], 0.3 * Db(6.0), 1e-6);
    effect.SetConfig("useOptimized", "1"); // not a setting of this node
    EXPECT_TRUE(effect.IsResourceLoaded());
}

TEST_F(NAMAmpEffectTest, PreparedNodeWarnsAtLoadTime) {
    json document = testing::TinyWaveNet();
    document["sample_rate"] = 48000; // the layer reads the top-level rate
    const auto path = Write("rate.nam", document);
    NAMAmpEffect effect;
    effect.Prepare(44100.0, 32);
    // The rate was set by Prepare beforehand, so LoadResource itself can compare the two and warn.
    EXPECT_EQ(CapturedStderr([&] { ASSERT_TRUE(effect.LoadResource(path)); }),
              "[NAMAmpEffect] Sample rate mismatch: model expects 48000 Hz, plugin running at 44100 Hz - output "
              "quality may be degraded\n");
    // Preparing again at the same wrong rate must not repeat the warning.
    EXPECT_EQ(CapturedStderr([&] { effect.Prepare(44100.0, 32); }), "");
    EXPECT_EQ(CapturedStderr([&] { effect.Prepare(48000.0, 32); }), "");
    EXPECT_FALSE(effect.HasSampleRateMismatch());
}

TEST_F(NAMAmpEffectTest, ProcessAllocatesNothing) {
    NAMAmpEffect effect;
    effect.Prepare(48000.0, 128);
    ASSERT_TRUE(effect.LoadResource(testing::TestModel("lstm.nam")));
    effect.SetParameter("inputGain", 3.0);
    auto input = testing::Noise(128);
    std::vector<float> outL(128);
    std::vector<float> outR(128);
    ChannelPair in{input.data(), input.data()};
    ChannelPair out{outL.data(), outR.data()};
    DenormalGuard guard;
    // Counting starts here, so the buffers, the model and the guard have to exist before this
    // line.
    testing::AllocationScope scope;
    effect.Process(&in, &out, 128);
    EXPECT_EQ(scope.Count(), 0u);
}

} // namespace
} // namespace guitarfx
