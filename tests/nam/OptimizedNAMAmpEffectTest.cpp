/*
 * Drives an amp effect that runs a loaded model inside a stereo chain, and checks the stages of
 * that chain. The two inputs are mixed to mono and scaled by input gain and level compensation,
 * the model runs, tone controls and output gain with its own compensation shape the result, and
 * both channels receive it. Without a model only the mix and the input gain remain. Settings may
 * arrive before or after loading, so the effect has to update its levels, and for one setting
 * reload its model, when they change.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include "engine/DenormalGuard.h"
#include "nam/NamModelLoader.h"
#include "nam/OptimizedNAMAmpEffect.h"
#include "tests/nam/NamNodeTestSupport.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

using nlohmann::json;

// Converts decibels to an amplitude factor: 20 dB gives 10, -6 dB about 0.501.
double Db(double db) { return std::pow(10.0, db / 20.0); }

class OptimizedNAMAmpEffectTest : public ::testing::Test {
protected:
    std::filesystem::path Write(const std::string& name, const json& document) {
        return testing::WriteJson(folder / name, document);
    }
    testing::TempFolder folder;
};

TEST_F(OptimizedNAMAmpEffectTest, WithoutModelBothSidesGetTheMonoSumTimesInputGain) {
    OptimizedNAMAmpEffect effect;
    effect.Prepare(48000.0, 64);
    effect.SetParameter("inputGain", 6.0);
    effect.SetParameter("outputGain", -12.0); // no model: no output gain
    effect.SetParameter("bass", 10.0);         // and no tone stack
    // The mix is (0.2 + 0.4) / 2 = 0.3, and 6 dB multiplies it by 1.995 to about 0.599. With the
    // output gain applied as well it would be near 0.15.
    const auto out = testing::ProcessOnce(effect, testing::Constant(64, 0.2f), testing::Constant(64, 0.4f));
    for (std::size_t i = 0; i < 64; ++i) {
        EXPECT_NEAR(out.left[i], 0.3 * Db(6.0), 1e-6) << i;
        EXPECT_NEAR(out.right[i], 0.3 * Db(6.0), 1e-6) << i;
    }
    EXPECT_FALSE(effect.IsResourceLoaded());
}

TEST_F(OptimizedNAMAmpEffectTest, MissingChannelsFollowTheMonoRule) {
    OptimizedNAMAmpEffect effect;
    effect.Prepare(48000.0, 8);
    std::vector<float> right(8, 0.5f);
    std::vector<float> left(8, 0.25f);
    std::vector<float> outL(8, 7.0f);
    std::vector<float> outR(8, 7.0f);
    ChannelPair output{outL.data(), outR.data()};

    // A lone right channel is averaged with a silent left one, so 0.5 becomes 0.25. A lone left
    // channel, tested next, passes at full level: 0.25 stays 0.25.
    ChannelPair onlyRight{nullptr, right.data()};
    effect.Process(&onlyRight, &output, 8);
    EXPECT_FLOAT_EQ(outL[0], 0.25f);
    EXPECT_FLOAT_EQ(outR[7], 0.25f);

    ChannelPair onlyLeft{left.data(), nullptr};
    effect.Process(&onlyLeft, &output, 8);
    EXPECT_FLOAT_EQ(outL[3], 0.25f);

    // With both inputs missing the outputs are still written, as zeros. They hold 0.25 from the
    // call before, so a skipped write would show.
    ChannelPair none{nullptr, nullptr};
    effect.Process(&none, &output, 8);
    EXPECT_FLOAT_EQ(outL[5], 0.0f);
    EXPECT_FLOAT_EQ(outR[5], 0.0f);
}

// One row of the compensation table. The metadata goes into the model file, the settings are
// applied after loading, and the expected values are linear factors, not decibels.
struct CompensationCase {
    const char* name;
    json metadata;
    std::function<void(OptimizedNAMAmpEffect&)> settings;
    double inputCompensation;
    double outputCompensation;
};

TEST_F(OptimizedNAMAmpEffectTest, LevelCompensationTable) {
    const auto none = [](OptimizedNAMAmpEffect&) {};
    // Input rows: -18 dB minus the level, with the model's level first taken relative to the
    // interface reference, 12 dBu unless set. A level of 12 gives -18 - (12 - 12) = -18, and with
    // a reference of 6 it gives -24. Without the reference a level of 30 gives -48, limited to
    // -24. The calibration level is used as it stands: -18 + 3 = -15.
    const std::vector<CompensationCase> cases{
        {"calibration input level wins over the model's", {{"input_level", 5.0}},
         [](OptimizedNAMAmpEffect& e) { e.SetParameter("calibrationInputLevel", -3.0); }, Db(-15.0), 1.0},
        {"model input level with the interface reference", {{"input_level", 12.0}}, none, Db(-18.0), 1.0},
        {"model input level without the interface reference", {{"input_level", 0.0}},
         [](OptimizedNAMAmpEffect& e) { e.SetConfig("interfaceCalibrationEnabled", "0"); }, Db(-18.0), 1.0},
        {"another reference", {{"input_level", 12.0}},
         [](OptimizedNAMAmpEffect& e) { e.SetConfig("interfaceCalibrationReferenceDbu", " 6e0 dBu"); }, Db(-24.0), 1.0},
        {"input correction limited to -24 dB", {{"input_level", 30.0}},
         [](OptimizedNAMAmpEffect& e) { e.SetConfig("interfaceCalibrationEnabled", "false"); }, Db(-24.0), 1.0},
        {"automatic input level off", {{"input_level", 12.0}},
         [](OptimizedNAMAmpEffect& e) { e.SetParameter("autoLevelInput", 0.0); }, 1.0, 1.0},
        {"loudness only", {{"loudness", -10.0}}, none, 1.0, Db(-8.0)},
        {"quiet loudness clamps to +24 dB", {{"loudness", -60.0}}, none, 1.0, Db(24.0)},
        {"output level before loudness", {{"output_level", 6.0}, {"loudness", -10.0}}, none, 1.0, Db(-24.0)},
        {"calibration output level", {{"loudness", -10.0}},
         [](OptimizedNAMAmpEffect& e) { e.SetParameter("calibrationOutputLevel", -20.0); }, 1.0, Db(2.0)},
        {"automatic output level off", {{"loudness", -10.0}},
         [](OptimizedNAMAmpEffect& e) { e.SetConfig("autoLevelOutput", "no"); }, 1.0, 1.0},
        {"no levels", json::object(), none, 1.0, 1.0},
    };
    // The output rows also take -18 dB minus the level. Loudness -10 gives -8, and -60 gives +42,
    // limited to +24. An output level in the file or a calibration level replaces the loudness:
    // -18 - 6 = -24 and -18 + 20 = 2.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OptimizedNAMAmpEffect effect;
        ASSERT_TRUE(effect.LoadResource(Write("levels.nam", testing::TinyWaveNetWith(c.metadata))));
        c.settings(effect);
        EXPECT_NEAR(effect.Levels().InputCompensation(), c.inputCompensation, 1e-12);
        EXPECT_NEAR(effect.Levels().OutputCompensation(), c.outputCompensation, 1e-12);
    }
}

TEST_F(OptimizedNAMAmpEffectTest, CompensationAndGainsFrameTheModel) {
    OptimizedNAMAmpEffect effect;
    effect.Prepare(48000.0, 16);
    ASSERT_TRUE(effect.LoadResource(Write("m.nam", testing::TinyWaveNetWith({{"input_level", 6.0}, {"loudness", -24.0}}))));
    effect.SetParameter("inputGain", 3.0);
    effect.SetParameter("outputGain", -2.0);
    // in: 3 dB gain, -18 - (6 - 12) = -12 dB compensation; out: -2 dB gain, +6 dB compensation.
    const auto out = testing::ProcessOnce(effect, testing::Constant(16, 0.1f), testing::Constant(16, 0.3f));
    // x is 0.2 * 0.3548 = 0.0710, the network gives 2.5 * x + 0.25 = 0.4274, and 4 dB raise that
    // to about 0.677. The constant 0.25 makes the order visible, because input gain applied after
    // the network would scale it too.
    const double x = 0.2 * Db(3.0 - 12.0);
    EXPECT_NEAR(out.left[15], (2.5 * x + 0.25) * Db(-2.0 + 6.0), 1e-5);
    EXPECT_NEAR(out.right[15], out.left[15], 0.0);
}

TEST_F(OptimizedNAMAmpEffectTest, FlatToneIsBitExactModelOutput) {
    const auto path = testing::TestModel("wavenet.nam");
    OptimizedNAMAmpEffect effect;
    // Level matching is switched off on both sides of the model, because the comparison below
    // allows no rounding.
    effect.SetConfig("interfaceCalibrationEnabled", "0");
    effect.SetParameter("autoLevelInput", 0.0);
    effect.SetParameter("autoLevelOutput", 0.0);
    effect.Prepare(48000.0, 128);
    ASSERT_TRUE(effect.LoadResource(path));
    auto model = nam::LoadOptimizedNamModel(path);
    // Uses the rate and block size given to Prepare, so both models go through the same prewarm.
    model->Reset(48000.0, 128);

    const auto input = testing::Noise(1024, 7);
    // Equal inputs keep the mono mix exact, since (x + x) / 2 returns x without rounding.
    const auto out = testing::RunEffect(effect, input, input, 128);
    std::vector<float> expected(input.size());
    for (std::size_t start = 0; start < input.size(); start += 128) {
        model->Process(input.data() + start, expected.data() + start, 128);
    }
    EXPECT_EQ(out.left, expected);
    EXPECT_EQ(out.right, expected);
}

TEST_F(OptimizedNAMAmpEffectTest, EachToneControlShapesItsBand) {
    struct Band {
        const char* key;
        double frequency;
    };
    for (const Band band : {Band{"bass", 60.0}, Band{"mid", 500.0}, Band{"treble", 8000.0}, Band{"presence", 6300.0}}) {
        SCOPED_TRACE(band.key);
        OptimizedNAMAmpEffect effect;
        effect.Prepare(48000.0, 256);
        ASSERT_TRUE(effect.LoadResource(Write("unit.nam", testing::ScalingWaveNet(1.0))));
        effect.SetParameter(band.key, 8.0);
        // The expected curve comes from the effect's own design function with only the tested
        // control at 8 dB. The test thus checks that SetParameter routes the key to the right band
        // and that the filters run as designed.
        const auto coefficients = OptimizedNAMAmpEffect::DesignToneStack(
            48000.0, band.key == std::string("bass") ? 8.0 : 0.0, band.key == std::string("mid") ? 8.0 : 0.0,
            band.key == std::string("treble") ? 8.0 : 0.0, band.key == std::string("presence") ? 8.0 : 0.0);
        double expectedGain = 1.0;
        for (const auto& section : coefficients) {
            expectedGain *= section.MagnitudeAt(band.frequency, 48000.0);
        }
        EXPECT_GT(expectedGain, Db(4.0));

        const auto input = testing::Sine(48000, band.frequency, 48000.0, 0.1f);
        const auto out = testing::RunEffect(effect, input, input, 256);
        double inPower = 0.0;
        double outPower = 0.0;
        // The first half second is skipped so the filters can settle. The remaining 24,000 samples
        // hold whole cycles of each test tone, for example 30 at 60 Hz, so no cut cycle skews the
        // power.
        for (std::size_t i = 24000; i < input.size(); ++i) {
            inPower += static_cast<double>(input[i]) * input[i];
            outPower += static_cast<double>(out.left[i]) * out.left[i];
        }
        EXPECT_NEAR(std::sqrt(outPower / inPower), expectedGain, 0.01 * expectedGain);
    }
}

TEST_F(OptimizedNAMAmpEffectTest, ParametersAreClampedAndReadBack) {
    OptimizedNAMAmpEffect effect;
    effect.SetParameter("bass", 15.0);
    effect.SetParameter("treble", -12.0);
    effect.SetParameter("inputGain", -30.0);
    // A value that is not a number ends at the lower limit of -24 dB, like the input gain of -30
    // above.
    effect.SetParameter("outputGain", std::nan(""));
    effect.SetParameter("autoLevelInput", 1.0);
    EXPECT_DOUBLE_EQ(effect.GetParameter("bass"), 10.0);
    EXPECT_DOUBLE_EQ(effect.GetParameter("treble"), -10.0);
    EXPECT_NEAR(effect.GetParameter("inputGain"), -24.0, 1e-9);
    EXPECT_NEAR(effect.GetParameter("outputGain"), -24.0, 1e-9);
    // This switch reads back as 0.0 even right after being set to 1.0, just like the unknown key
    // below.
    EXPECT_DOUBLE_EQ(effect.GetParameter("autoLevelInput"), 0.0);
    EXPECT_DOUBLE_EQ(effect.GetParameter("enabled"), 1.0);
    effect.SetParameter("enabled", 0.2);
    EXPECT_DOUBLE_EQ(effect.GetParameter("enabled"), 0.0);
    EXPECT_DOUBLE_EQ(effect.GetParameter("unknown"), 0.0);
}

TEST_F(OptimizedNAMAmpEffectTest, ConfigurationFlagsReadOnlyTheFourTrueTexts) {
    const std::vector<std::pair<std::string, bool>> texts{
        {"1", true}, {"true", true}, {"True", true}, {"TRUE", true}, {"0", false},
        {"false", false}, {"no", false}, {"yes", false}, {"tRUE", false}, {"", false},
    };
    for (const auto& [text, expected] : texts) {
        SCOPED_TRACE(text);
        OptimizedNAMAmpEffect effect;
        // The loudness of -10 makes the flag visible: on gives -18 + 10 = -8 dB, off a factor of
        // 1. The flag is on by default, so a false text that was merely ignored would show -8 dB.
        ASSERT_TRUE(effect.LoadResource(Write("loud.nam", testing::TinyWaveNetWith({{"loudness", -10.0}}))));
        effect.SetConfig("autoLevelOutput", text);
        EXPECT_NEAR(effect.Levels().OutputCompensation(), expected ? Db(-8.0) : 1.0, 1e-12);
    }
}

TEST_F(OptimizedNAMAmpEffectTest, ReferenceTextThatDoesNotReadChangesNothing) {
    OptimizedNAMAmpEffect effect;
    ASSERT_TRUE(effect.LoadResource(Write("in.nam", testing::TinyWaveNetWith({{"input_level", 12.0}}))));
    // With the reference kept at 12 the result is -18 - (12 - 12) = -18 dB. A text taken as 0
    // would give -30, limited to -24 dB. 1e999 is beyond the range of a double.
    for (const char* text : {"abc", "", "1e999"}) {
        effect.SetConfig("interfaceCalibrationReferenceDbu", text);
        EXPECT_NEAR(effect.Levels().InputCompensation(), Db(-18.0), 1e-12) << text;
    }
}

TEST_F(OptimizedNAMAmpEffectTest, UseOptimizedFalseReloadsThroughTheLibraryLayer) {
    const auto path = testing::TestModel("wavenet.nam");
    OptimizedNAMAmpEffect own;
    own.Prepare(48000.0, 128);
    ASSERT_TRUE(own.LoadResource(path));
    EXPECT_TRUE(own.IsUsingOptimized());

    OptimizedNAMAmpEffect layer;
    layer.Prepare(48000.0, 128);
    ASSERT_TRUE(layer.LoadResource(path));
    // Changing the setting reloads the current file at once through the other loader, so no
    // further LoadResource is needed and the path stays.
    layer.SetConfig("useOptimized", "false");
    EXPECT_FALSE(layer.IsUsingOptimized());
    EXPECT_TRUE(layer.IsResourceLoaded());
    EXPECT_EQ(layer.GetResourcePath(), path);
    // The layer reads the dBu levels of this file; the own loader does not: same levels for both.
    for (OptimizedNAMAmpEffect* effect : {&own, &layer}) {
        effect->SetParameter("autoLevelInput", 0.0);
        effect->SetParameter("autoLevelOutput", 0.0);
    }

    const auto input = testing::Noise(2048, 3);
    const auto a = testing::RunEffect(own, input, input, 128);
    const auto b = testing::RunEffect(layer, input, input, 128);
    double largest = 0.0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        largest = std::max(largest, static_cast<double>(std::fabs(a.left[i] - b.left[i])));
    }
    EXPECT_LT(largest, 0.05); // the own model's tanh is an approximation
    // Some difference must exist, since equal outputs would suggest that both effects ran the same
    // implementation.
    EXPECT_GT(largest, 0.0);

    layer.SetConfig("useOptimized", "1");
    EXPECT_TRUE(layer.IsUsingOptimized());
}

TEST_F(OptimizedNAMAmpEffectTest, FilesTheOwnLoaderDeclinesRunThroughTheLayer) {
    OptimizedNAMAmpEffect effect;
    effect.Prepare(48000.0, 64);
    // A file the own loader declines is not a failed load: the library layer takes over and the
    // call succeeds. A malformed file gets no such second try.
    ASSERT_TRUE(effect.LoadResource(testing::TestModel("rand_convnet_seed6.nam")));
    EXPECT_FALSE(effect.IsUsingOptimized());
    EXPECT_NEAR(effect.Levels().OutputCompensation(), Db(2.0), 1e-12); // its loudness is -20
    const auto out = testing::RunEffect(effect, testing::Noise(256), testing::Noise(256), 64);
    for (float sample : out.left) {
        ASSERT_TRUE(std::isfinite(sample));
    }
}

TEST_F(OptimizedNAMAmpEffectTest, FailedLoadLeavesNoModelButKeepsThePath) {
    OptimizedNAMAmpEffect effect;
    effect.Prepare(48000.0, 16);
    const auto good = Write("good.nam", testing::TinyWaveNetWith({{"loudness", -10.0}}));
    ASSERT_TRUE(effect.LoadResource(good));

    json tooLong = testing::TinyWaveNet();
    tooLong["weights"].push_back(1.0); // malformed for the own loader: no fall-back to the layer
    // The good model is gone after the first failure, while path and levels go on describing the
    // good file: its loudness of -10 gives -18 + 10 = -8 dB. Later rounds check that repeated
    // failures leave both unchanged.
    for (const auto& bad : {folder / "missing.nam", Write("long.nam", tooLong), Write("a2.nam", json{{"architecture", "SlimmableContainer"}})}) {
        SCOPED_TRACE(bad.string());
        EXPECT_FALSE(effect.LoadResource(bad));
        EXPECT_FALSE(effect.IsResourceLoaded());
        EXPECT_EQ(effect.GetResourcePath(), good);
        EXPECT_NEAR(effect.Levels().OutputCompensation(), Db(-8.0), 1e-12);
    }
    // Without a model the node passes the gain-adjusted mono input.
    const auto out = testing::ProcessOnce(effect, testing::Constant(16, 0.5f), testing::Constant(16, 0.5f));
    // The kept -8 dB must not reach the signal; it would turn 0.5 into about 0.199.
    EXPECT_FLOAT_EQ(out.left[0], 0.5f);
}

TEST_F(OptimizedNAMAmpEffectTest, SampleRateWarningOncePerMismatch) {
    const auto path = Write("rate.nam", testing::TinyWaveNetWith(json(), 48000.0));
    OptimizedNAMAmpEffect effect;
    const std::string warning = "[OptimizedNAMAmpEffect] Sample rate mismatch: model expects 48000 Hz, plugin "
                                "running at 44100 Hz - output quality may be degraded\n";
    // Returns what one action writes to stderr, so each call is judged alone. An ASSERT inside an
    // action leaves only that lambda, not the test.
    const auto step = [&](const std::function<void()>& action) {
        ::testing::internal::CaptureStderr();
        action();
        return ::testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(step([&] { ASSERT_TRUE(effect.LoadResource(path)); }), ""); // not prepared yet
    // The warning comes when a mismatch begins. Preparing again at the same rate stays silent, and
    // a matching rate arms the warning again, so the later 44,100.4 Hz repeats it.
    EXPECT_EQ(step([&] { effect.Prepare(44100.0, 64); }), warning);
    EXPECT_TRUE(effect.HasSampleRateMismatch());
    EXPECT_EQ(step([&] { effect.Prepare(44100.0, 64); }), "");
    EXPECT_EQ(step([&] { effect.Prepare(48000.0, 64); }), "");
    EXPECT_FALSE(effect.HasSampleRateMismatch());
    EXPECT_EQ(step([&] { effect.Prepare(44100.4, 64); }), warning);
    EXPECT_EQ(step([&] { effect.Prepare(48000.9, 64); }), ""); // within 1 Hz
    EXPECT_EQ(step([&] { ASSERT_TRUE(effect.LoadResource(Write("norate.nam", testing::TinyWaveNet()))); }), "");
    EXPECT_FALSE(effect.HasSampleRateMismatch());
}

TEST_F(OptimizedNAMAmpEffectTest, AnyBlockSizeIsSafe) {
    OptimizedNAMAmpEffect effect;
    ASSERT_TRUE(effect.LoadResource(Write("m.nam", testing::ScalingWaveNet(1.0))));
    // Before Prepare the input passes through, all of it.
    auto out = testing::ProcessOnce(effect, testing::Constant(600, 0.5f), testing::Constant(600, 0.5f));
    EXPECT_FLOAT_EQ(out.left[511], 0.5f);
    EXPECT_FLOAT_EQ(out.left[599], 0.5f);

    effect.Prepare(48000.0, 32);
    // Only the 32 prepared samples of the 40 are written, and sample 32 keeps the 7.0 that the
    // output held before the call.
    out = testing::ProcessOnce(effect, testing::Constant(40, 0.5f), testing::Constant(40, 0.5f));
    EXPECT_FLOAT_EQ(out.left[31], 0.5f);
    EXPECT_FLOAT_EQ(out.right[32], 7.0f);

    std::vector<float> samples(8, 1.0f);
    ChannelPair pair{samples.data(), samples.data()};
    std::vector<float> sink(8, 7.0f);
    ChannelPair output{sink.data(), sink.data()};
    effect.Process(&pair, &output, 0);
    effect.Process(&pair, &output, -5);
    EXPECT_FLOAT_EQ(sink[0], 7.0f);

    // Unusable sizes and rates must not break the effect, and 1 << 30 is cut to kMaxBlockSize so
    // the block size stays bounded. The effect still processes afterwards.
    effect.Prepare(48000.0, 0);
    effect.Prepare(0.0, 64);
    effect.Prepare(48000.0, 1 << 30);
    EXPECT_LE(effect.maxBlockSize, nam::OptimizedDSP::kMaxBlockSize);
    effect.Process(&pair, &output, 8);
    EXPECT_FLOAT_EQ(sink[7], 1.0f);
}

TEST_F(OptimizedNAMAmpEffectTest, ProcessAllocatesNothingOnEitherPath) {
    for (const bool optimized : {true, false}) {
        SCOPED_TRACE(optimized);
        OptimizedNAMAmpEffect effect;
        effect.SetConfig("useOptimized", optimized ? "1" : "0");
        effect.Prepare(48000.0, 128);
        ASSERT_TRUE(effect.LoadResource(testing::TestModel("wavenet.nam")));
        effect.SetParameter("bass", 3.0);
        effect.SetParameter("inputGain", 2.0);
        auto input = testing::Noise(128);
        std::vector<float> outL(128);
        std::vector<float> outR(128);
        ChannelPair in{input.data(), input.data()};
        ChannelPair out{outL.data(), outR.data()};
        DenormalGuard guard;
        // The scope opens last, so vectors, loading and settings are not counted. Two calls cover
        // the first block after a settings change and a following one.
        testing::AllocationScope scope;
        effect.Process(&in, &out, 128);
        effect.Process(&in, &out, 128);
        EXPECT_EQ(scope.Count(), 0u);
    }
}

TEST_F(OptimizedNAMAmpEffectTest, SettingsChangeWhileAudioRuns) {
    OptimizedNAMAmpEffect effect;
    effect.Prepare(48000.0, 64);
    ASSERT_TRUE(effect.LoadResource(testing::TestModel("wavenet.nam")));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) {
            // The modulo steps sweep bass from -10 to 10, input gain from -3 to 3 and output
            // calibration from 0 to -29 while the main thread is in Process.
            effect.SetParameter("bass", (i % 21) - 10.0);
            effect.SetParameter("inputGain", (i % 7) - 3.0);
            effect.SetParameter("calibrationOutputLevel", -(i % 30));
        }
        done = true;
    });
    auto input = testing::Noise(64);
    std::vector<float> outL(64);
    std::vector<float> outR(64);
    ChannelPair in{input.data(), input.data()};
    ChannelPair out{outL.data(), outR.data()};
    int blocks = 0;
    // The writer may finish before the first block starts, so at least 10 blocks run in any case.
    while (!done || blocks < 10) {
        effect.Process(&in, &out, 64);
        ASSERT_TRUE(std::isfinite(outL[63]));
        ++blocks;
    }
    writer.join();
}

TEST_F(OptimizedNAMAmpEffectTest, EffectNodeBehavesLikeTheAmpNode) {
    OptimizedNAMAmpEffect amp;
    OptimizedNAMFXEffect fx;
    EXPECT_EQ(amp.GetTypeId(), "amp_nam_optimized");
    EXPECT_EQ(fx.GetTypeId(), "fx_nam");
    EXPECT_EQ(fx.GetCategory(), "amp");
    // Both nodes get the same calls through the base interface. They differ in type id, but their
    // outputs must match bit for bit.
    for (EffectProcessor* effect : {static_cast<EffectProcessor*>(&amp), static_cast<EffectProcessor*>(&fx)}) {
        effect->Prepare(48000.0, 64);
        ASSERT_TRUE(effect->LoadResource(testing::TestModel("wavenet.nam")));
        effect->SetParameter("mid", -4.0);
    }
    const auto input = testing::Noise(256, 5);
    EXPECT_EQ(testing::RunEffect(amp, input, input, 64).left, testing::RunEffect(fx, input, input, 64).left);
}

} // namespace
} // namespace guitarfx
