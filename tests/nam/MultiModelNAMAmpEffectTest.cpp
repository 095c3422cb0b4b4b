/*
 * Checks how the multi-model amp node chooses and weighs its models, compensates their levels and
 * behaves without usable ones. Most tests write small models that multiply the input by a known
 * gain, so one output sample reveals the selection, the weights and the level factors together.
 * They load bindings with paths of the same index, change parameters or config keys, then read
 * CurrentSelection or process a block. The last test uses real models to check allocation and
 * concurrent setting changes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "engine/DenormalGuard.h"
#include "engine/GraphDefinition.h"
#include "nam/MultiModelNAMAmpEffect.h"
#include "tests/nam/NamNodeTestSupport.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

using nlohmann::json;
using Selection = MultiModelNAMAmpEffect::Selection;

// Turns decibels into an amplitude factor, so -8 gives about 0.398. Adding decibels becomes
// multiplying factors, which is how the expected outputs below are built.
double Db(double db) { return std::pow(10.0, db / 20.0); }

// Describes the model whose path has the same index in LoadResources. Without a value, the model's
// position is its binding's index; parameters gives a model several named coordinates instead.
ResourceBinding Binding(const std::string& parameterId = {}, std::optional<double> value = std::nullopt,
                        std::map<std::string, double> parameters = {}) {
    ResourceBinding binding;
    binding.resourceType = "nam";
    binding.parameterId = parameterId;
    binding.parameterValue = value;
    binding.parameters = std::move(parameters);
    return binding;
}

// Models with y = gain * x, so that the output tells which models play at which weights.
class MultiModelNAMAmpEffectTest : public ::testing::Test {
protected:
    // Writes m0.nam, m1.nam and so on, one per gain, and returns the paths in that order.
    // Metadata, when given, must be an array with an entry for each gain. The file names repeat,
    // so a second call in the same test overwrites the files of the first.
    std::vector<std::filesystem::path> ScalingModels(const std::vector<double>& gains, const json& metadata = {}) {
        std::vector<std::filesystem::path> paths;
        for (std::size_t i = 0; i < gains.size(); ++i) {
            json document = testing::ScalingWaveNet(gains[i]);
            if (!metadata.is_null()) {
                document["metadata"] = metadata[i];
            }
            paths.push_back(testing::WriteJson(folder / ("m" + std::to_string(i) + ".nam"), document));
        }
        return paths;
    }

    // The output for a constant input of 0.1 on both channels.
    static float Output(MultiModelNAMAmpEffect& effect) {
        return testing::ProcessOnce(effect, testing::Constant(32, 0.1f), testing::Constant(32, 0.1f)).left[31];
    }

    // a and b are indexes into Entries(), which is sorted by position, and need not match the
    // order of the bindings.
    static void ExpectSelection(const Selection& actual, std::size_t a, std::size_t b, double wa, double wb) {
        EXPECT_EQ(actual.a, a);
        EXPECT_EQ(actual.b, b);
        EXPECT_NEAR(actual.wa, wa, 1e-12);
        EXPECT_NEAR(actual.wb, wb, 1e-12);
    }

    testing::TempFolder folder;
};

TEST_F(MultiModelNAMAmpEffectTest, BlendPositionPicksNeighboursAndWeights) {
    MultiModelNAMAmpEffect effect;
    effect.Prepare(48000.0, 32);
    ASSERT_TRUE(effect.LoadResources({Binding(), Binding(), Binding()}, ScalingModels({1.0, 2.0, 3.0})));
    ASSERT_EQ(effect.Entries().size(), 3u);

    struct Case {
        double blend;
        bool snap;
        std::size_t a, b;
        double wa, wb;
        float output;
    };
    // The models sit at positions 0, 1 and 2, and blend stretches 0..1 over that range. Blend 0.25
    // is position 0.5, so the gain is 0.5 * 1 + 0.5 * 2 = 1.5 and 0.1 becomes 0.15. In snap mode
    // that tie goes to the lower model, while 0.3 is position 0.6 and goes to model 1. A blend of
    // 7 is held at 1. At the ends, and in snap mode, both indexes name the same model.
    const std::vector<Case> cases{
        {0.0, false, 0, 0, 1.0, 0.0, 0.1f},   {0.25, false, 0, 1, 0.5, 0.5, 0.15f},
        {0.5, false, 0, 1, 0.0, 1.0, 0.2f},   {0.75, false, 1, 2, 0.5, 0.5, 0.25f},
        {1.0, false, 2, 2, 1.0, 0.0, 0.3f},   {0.25, true, 0, 0, 1.0, 0.0, 0.1f},
        {0.3, true, 1, 1, 1.0, 0.0, 0.2f},    {7.0, false, 2, 2, 1.0, 0.0, 0.3f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blend);
        effect.SetConfig("blendMode", c.snap ? "snap" : "interpolate");
        effect.SetParameter("blend", c.blend);
        ExpectSelection(effect.CurrentSelection(), c.a, c.b, c.wa, c.wb);
        EXPECT_NEAR(Output(effect), c.output, 1e-6);
    }
}

TEST_F(MultiModelNAMAmpEffectTest, PositionsComeFromValuesOrIndexesCountingFilteredBindings) {
    MultiModelNAMAmpEffect effect;
    effect.SetConfig("parameterId", "gain");
    const auto paths = ScalingModels({1.0, 2.0, 3.0, 4.0});
    // Bindings named for another parameter are dropped and unnamed ones are kept. A dropped
    // binding still uses up its index, which is why the third one lands at position 2 and not 1.
    ASSERT_TRUE(effect.LoadResources({Binding("gain"), Binding("drive"), Binding(), Binding("gain", -5.0)}, paths));
    const auto& entries = effect.Entries();
    ASSERT_EQ(entries.size(), 3u);
    // Sorted by position: -5 (binding 3), 0 (binding 0), 2 (binding 2; binding 1 was skipped).
    EXPECT_EQ(entries[0].path, paths[3]);
    EXPECT_DOUBLE_EQ(entries[0].position, -5.0);
    EXPECT_EQ(entries[1].path, paths[0]);
    EXPECT_DOUBLE_EQ(entries[1].position, 0.0);
    EXPECT_EQ(entries[2].path, paths[2]);
    EXPECT_DOUBLE_EQ(entries[2].position, 2.0);
}

TEST_F(MultiModelNAMAmpEffectTest, CoordinatesWeighTheTwoNearestByInverseDistance) {
    MultiModelNAMAmpEffect effect;
    effect.Prepare(48000.0, 32);
    ASSERT_TRUE(effect.LoadResources({Binding("gain", 0.0), Binding("gain", 1.0)}, ScalingModels({1.0, 2.0})));
    effect.SetParameter("gain", 0.25); // distances 0.0625 and 0.5625
    // The inverses of the squared distances are 16 and about 1.78, and 16 / 17.78 gives the weight
    // 0.9.
    ExpectSelection(effect.CurrentSelection(), 0, 1, 0.9, 0.1);
    EXPECT_NEAR(Output(effect), 0.1f * (0.9 * 1.0 + 0.1 * 2.0), 1e-6);
    effect.SetConfig("blendMode", "snap");
    // Snap gives the nearer model the full weight instead of sharing it.
    ExpectSelection(effect.CurrentSelection(), 0, 0, 1.0, 0.0);
}

TEST_F(MultiModelNAMAmpEffectTest, MissingAndUnsharedCoordinatesPayPenalties) {
    MultiModelNAMAmpEffect effect;
    ASSERT_TRUE(effect.LoadResources({Binding({}, std::nullopt, {{"drive", 0.0}}),
                                      Binding({}, std::nullopt, {{"gain", 0.5}}),
                                      Binding({}, std::nullopt, {{"gain", 0.0}, {"bass", 0.0}})},
                                     ScalingModels({1.0, 2.0, 3.0})));
    // The node now has two coordinates, gain and bass. A model pays 4 for each of them it lacks,
    // as model 1 does for bass, and model 0, which shares none, pays 9 on top.
    effect.SetParameter("gain", 0.5);
    effect.SetParameter("bass", 0.0);
    // Distances: 4 + 4 + 9 = 17, 0 + 4 = 4, 0.25 + 0 = 0.25.
    const double qa = 1.0 / 0.25;
    const double qb = 1.0 / 4.0;
    // Only the two nearest models share the weight, so model 0 drops out. The inverses are 4 and
    // 0.25, giving about 0.941 and 0.059, with the nearest model reported first.
    ExpectSelection(effect.CurrentSelection(), 2, 1, qa / (qa + qb), qb / (qa + qb));
    // Node values equal to a model's coordinates: that model, nearly alone.
    effect.SetParameter("gain", 0.0);
    // The distance to model 2 is now 0, which has no finite inverse, so the test asks for a weight
    // close to 1 and not for an exact figure.
    EXPECT_EQ(effect.CurrentSelection().a, 2u);
    EXPECT_GT(effect.CurrentSelection().wa, 0.999);
}

TEST_F(MultiModelNAMAmpEffectTest, UnknownKeysAreCoordinatesNotSwitches) {
    MultiModelNAMAmpEffect effect;
    effect.Prepare(48000.0, 512);
    effect.SetParameter("autoLevelInput", 0.0);
    // An empty key is not stored: it reads back as 0 below, not 3.
    effect.SetParameter("", 3.0);
    EXPECT_DOUBLE_EQ(effect.GetParameter("autoLevelInput"), 0.0);
    effect.SetParameter("autoLevelInput", 0.75);
    EXPECT_DOUBLE_EQ(effect.GetParameter("autoLevelInput"), 0.75);
    EXPECT_DOUBLE_EQ(effect.GetParameter(""), 0.0);
    // Known keys are limited to their range, unlike coordinates: blend stops at 0 and inputGain at
    // 24 dB.
    effect.SetParameter("blend", -1.0);
    EXPECT_DOUBLE_EQ(effect.GetParameter("blend"), 0.0);
    effect.SetParameter("inputGain", 40.0);
    EXPECT_NEAR(effect.GetParameter("inputGain"), 24.0, 1e-9);
    effect.SetConfig("autoLevelInput", "0"); // ignored: compensation always applies
    // A loudness of -10 calls for -8 dB to reach -18, which comes on top of the 24 dB input gain.
    ASSERT_TRUE(effect.LoadResources({Binding()}, ScalingModels({1.0}, json::array({{{"loudness", -10.0}}}))));
    EXPECT_NEAR(Output(effect), 0.1 * Db(24.0) * Db(-8.0), 1e-5);
}

TEST_F(MultiModelNAMAmpEffectTest, LevelCompensationFollowsTheBlendedLevels) {
    MultiModelNAMAmpEffect effect;
    effect.Prepare(48000.0, 32);
    // Both models have a gain of 1, so only compensation changes the output. The input factor is
    // -18 dB minus the model's level above the reference, and no lower than -24 dB; the output
    // factor brings the loudness to -18. With calibration off the reference counts as 0, so a
    // level of 12 gives -30 and is limited.
    const json metadata = json::array({{{"input_level", 12.0}, {"loudness", -10.0}},
                                       {{"input_level", 24.0}, {"loudness", -30.0}}});
    ASSERT_TRUE(effect.LoadResources({Binding(), Binding()}, ScalingModels({1.0, 1.0}, metadata)));
    effect.SetParameter("blend", 0.5);
    // Blended input 18 - 12 = 6 -> -24 dB; blended loudness -20 -> +2 dB.
    EXPECT_NEAR(Output(effect), 0.1 * Db(-24.0) * Db(2.0), 1e-6);
    effect.SetConfig("interfaceCalibrationEnabled", "0"); // 18 -> -36, limited to -24
    effect.SetParameter("blend", 0.0);                    // 12 -> -30, limited; loudness -10 -> -8
    EXPECT_NEAR(Output(effect), 0.1 * Db(-24.0) * Db(-8.0), 1e-6);
    effect.SetConfig("interfaceCalibrationEnabled", "1");
    effect.SetConfig("interfaceCalibrationReferenceDbu", "x0");
    EXPECT_NEAR(Output(effect), 0.1 * Db(-18.0) * Db(-8.0), 1e-6); // 12 - 12, reference unchanged
}

TEST_F(MultiModelNAMAmpEffectTest, WithoutModelsTheMonoInputPassesUnscaled) {
    MultiModelNAMAmpEffect effect;
    effect.Prepare(48000.0, 32);
    effect.SetParameter("inputGain", 12.0);
    // The 12 dB input gain would turn 0.1 into about 0.398, so an unchanged value shows that the
    // gain is skipped when there is no model to feed.
    EXPECT_NEAR(Output(effect), 0.1f, 1e-7);
    EXPECT_TRUE(effect.LoadResource(folder / "anything.nam"));
    EXPECT_FALSE(effect.IsResourceLoaded());

    ASSERT_TRUE(effect.LoadResources({Binding()}, ScalingModels({2.0})));
    EXPECT_TRUE(effect.LoadResource(folder / "anything.nam")); // single paths leave the entries alone
    EXPECT_EQ(effect.Entries().size(), 1u);
    effect.SetParameter("enabled", 0.0);
    // A disabled node passes the input as well, without the input gain or the loaded model's
    // factor of 2.
    EXPECT_NEAR(Output(effect), 0.1f, 1e-7);
}

TEST_F(MultiModelNAMAmpEffectTest, ModelsThatDoNotLoadAreLeftOut) {
    MultiModelNAMAmpEffect effect;
    const auto good = ScalingModels({2.0});
    const auto broken = testing::WriteText(folder / "broken.nam", "{");
    // One usable model is enough for success. The four paths are a missing file, malformed JSON, a
    // good model and an empty path. The good one keeps position 2 from its binding, so failed
    // loads do not shift the others.
    EXPECT_TRUE(effect.LoadResources({Binding(), Binding(), Binding(), Binding()},
                                     {folder / "missing.nam", broken, good[0], {}}));
    ASSERT_EQ(effect.Entries().size(), 1u);
    EXPECT_DOUBLE_EQ(effect.Entries()[0].position, 2.0);

    // When nothing can be loaded the call reports failure, and the model from the earlier load is
    // gone too.
    EXPECT_FALSE(effect.LoadResources({Binding()}, {broken}));
    EXPECT_FALSE(effect.IsResourceLoaded());
    EXPECT_FALSE(effect.LoadResources({}, good));
}

TEST_F(MultiModelNAMAmpEffectTest, ProcessAllocatesNothingAndTakesSettingsFromAnotherThread) {
    MultiModelNAMAmpEffect effect;
    effect.Prepare(48000.0, 64);
    ASSERT_TRUE(effect.LoadResources({Binding("gain", 0.0), Binding("gain", 1.0)},
                                     {testing::TestModel("wavenet.nam"), testing::TestModel("lstm.nam")}));
    // 0.5 is equally far from both models, so each has a weight of one half and both contribute to
    // the blocks counted below.
    effect.SetParameter("gain", 0.5);
    auto input = testing::Noise(64);
    std::vector<float> outL(64);
    std::vector<float> outR(64);
    ChannelPair in{input.data(), input.data()};
    ChannelPair out{outL.data(), outR.data()};
    DenormalGuard guard;
    {
        // Only the two Process calls fall inside the counted scope; loading and buffer setup may
        // allocate. The second call would show an allocation that does not happen on the first
        // block.
        testing::AllocationScope scope;
        effect.Process(&in, &out, 64);
        effect.Process(&in, &out, 64);
        EXPECT_EQ(scope.Count(), 0u);
    }
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) {
            // Gain moves between 0 and 1 in steps of 0.1, so the nearer model changes while audio
            // runs. The key0 to key4 names add coordinates that neither model has, which makes the
            // set of coordinates grow during processing.
            effect.SetParameter("gain", (i % 11) / 10.0);
            effect.SetParameter("key" + std::to_string(i % 5), i);
            effect.SetParameter("blend", (i % 4) / 4.0);
        }
        done = true;
    });
    int blocks = 0;
    // Runs for as long as the writer is busy, and for at least 10 blocks in case the writer
    // finishes first.
    while (!done || blocks < 10) {
        effect.Process(&in, &out, 64);
        ASSERT_TRUE(std::isfinite(outL[63]));
        ++blocks;
    }
    writer.join();
}

} // namespace
} // namespace guitarfx
