/*
 * Checks that a reset brings neural nodes and bare models back to the state of a fresh instance
 * without allocating, even after NaN, infinite or overflowing samples. The comparisons work with
 * twins: two instances are built alike, one is given extra input and then reset, and both then
 * play the same signal. Allocation scopes open right before the call under test, so building nodes
 * and buffers is not counted. The last test covers nodes that hold no model.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/GraphDefinition.h"
#include "nam/MultiModelNAMAmpEffect.h"
#include "nam/NAMAmpEffect.h"
#include "nam/NamModelLoader.h"
#include "nam/OptimizedNAMAmpEffect.h"
#include "platform/nam/ModelLibrary.h"
#include "tests/nam/NamNodeTestSupport.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 64;

// A neural node as the graph holds it: models loaded, prepared, parameters set.
struct NodeCase {
    std::string name;
    // A factory instead of a node, because the test needs two separate instances of each case, one
    // to spoil and one to compare with.
    std::function<std::unique_ptr<EffectProcessor>()> make;
};

// Takes ownership, prepares the node and hands it back. The builders below call it last, after the
// model and parameters are set.
std::unique_ptr<EffectProcessor> Prepared(std::unique_ptr<EffectProcessor> node) {
    node->Prepare(kRate, kBlock);
    return node;
}

template <typename Node>
std::function<std::unique_ptr<EffectProcessor>()> SingleModel(const std::string& file, bool ownInference = true,
                                                               double bassDb = 0.0) {
    // Captures by value, since the returned function outlives this call and its arguments.
    return [=] {
        auto node = std::make_unique<Node>();
        if (!ownInference) {
            // Set before LoadResource, so the choice is already made when the model is loaded.
            node->SetConfig("useOptimized", "false");
        }
        node->SetParameter("bass", bassDb);
        // EXPECT and not ASSERT, which cannot leave a function that returns a value. After a
        // failed load the node is still prepared and returned.
        EXPECT_TRUE(node->LoadResource(testing::TestModel(file))) << file;
        return Prepared(std::move(node));
    };
}

std::unique_ptr<EffectProcessor> Blend() {
    auto node = std::make_unique<MultiModelNAMAmpEffect>();
    // One binding serves both models, which differ only in their path.
    ResourceBinding binding;
    binding.resourceType = "nam";
    EXPECT_TRUE(node->LoadResources({binding, binding},
                                    {testing::TestModel("wavenet.nam"), testing::TestModel("lstm.nam")}));
    node->SetParameter("blend", 0.5); // both models run, at half weight each
    return Prepared(std::move(node));
}

std::vector<NodeCase> Cases() {
    return {
        {"library LSTM", SingleModel<NAMAmpEffect>("lstm.nam")},
        {"library WaveNet", SingleModel<NAMAmpEffect>("wavenet.nam")},
        {"optimized LSTM", SingleModel<OptimizedNAMAmpEffect>("lstm.nam")},
        {"optimized WaveNet with tone", SingleModel<OptimizedNAMAmpEffect>("wavenet.nam", true, 6.0)},
        {"optimized node on the library", SingleModel<OptimizedNAMAmpEffect>("lstm.nam", false)},
        {"effect model", SingleModel<OptimizedNAMFXEffect>("rand_wavenet_gated_seed2.nam")},
        {"blend", Blend},
    };
}

// Both channels get the same signal, which is why the test can demand that the right output equals
// the left.
testing::StereoSignal Play(EffectProcessor& node, const std::vector<float>& signal) {
    return testing::RunEffect(node, signal, signal, kBlock);
}

// The graph resets a node whose block went non-finite, on the audio thread. The reset must not
// allocate, and must leave the node as a freshly reset one: the same output for the same input.
TEST(NeuralNodeResetTest, ResetAfterABadBlockAllocatesNothingAndPlaysAsAFreshNode) {
    const std::vector<float> music = testing::Noise(static_cast<std::size_t>(kRate / 4), 7u);
    const std::vector<float> later = testing::Noise(static_cast<std::size_t>(kRate), 99u);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float huge = std::numeric_limits<float>::max(); // finite, but the mono sum overflows
    for (const NodeCase& node : Cases()) {
        SCOPED_TRACE(node.name);
        const auto burnt = node.make();
        const auto fresh = node.make();
        // Gives this node a history the fresh one lacks, so anything the reset leaves behind can
        // show up in the comparison.
        Play(*burnt, music);

        // A block of NaN input must come out as exact zeros, not merely as finite values.
        const auto silenced = Play(*burnt, testing::Constant(kBlock, nan));
        EXPECT_EQ(silenced.left, testing::Constant(kBlock, 0.0f));
        {
            // A block the model turns non-finite: the node's own guard resets it inside Process.
            std::vector<float> left = testing::Constant(kBlock, huge);
            std::vector<float> right = left;
            ChannelPair pair{left.data(), right.data()};
            testing::AllocationScope scope;
            // Processes in place, so the loop below reads the output from left. Play would not do
            // here: it returns new vectors, and their allocations would be counted.
            burnt->Process(&pair, &pair, kBlock);
            EXPECT_EQ(scope.Count(), 0u);
            for (const float sample : left) {
                ASSERT_TRUE(std::isfinite(sample));
            }
        }
        {
            testing::AllocationScope scope;
            burnt->Reset(); // as the graph does after a non-finite block
            EXPECT_EQ(scope.Count(), 0u);
            // Freeing memory is ruled out too, so the reset cannot drop buffers and leave their
            // renewal to a later call.
            EXPECT_EQ(scope.Frees(), 0u);
        }
        // The fresh node is reset as well, so both start from a reset and not one from a reset and
        // the other from Prepare.
        fresh->Reset();

        const auto expected = Play(*fresh, later);
        const auto actual = Play(*burnt, later);
        for (std::size_t i = 0; i < later.size(); ++i) {
            ASSERT_TRUE(std::isfinite(actual.left[i])) << "sample " << i;
            // Absolute up to a magnitude of 1 and relative above it: an expected 0.5 allows 1e-5,
            // an expected 4.0 allows 4e-5.
            const float tolerance = 1e-5f * std::max(1.0f, std::fabs(expected.left[i]));
            ASSERT_NEAR(actual.left[i], expected.left[i], tolerance) << "sample " << i;
            ASSERT_EQ(actual.right[i], actual.left[i]);
        }
    }
}

// Past the node's guard: non-finite samples fed straight into a model, then ResetState brings back
// the state Reset settled on (an LSTM's cells, a WaveNet's histories), without allocating, and the
// model plays exactly as a freshly reset one.
TEST(NeuralNodeResetTest, ModelsReturnToTheirSettledStateWithoutAllocating) {
    platform::namcore::RegisterStandardFactories();
    const std::vector<float> music = testing::Noise(4096, 3u);
    std::vector<float> poison(kBlock, std::numeric_limits<float>::quiet_NaN());
    // The block mixes both kinds of non-finite input: 63 NaN samples and one infinity at index 32.
    poison[kBlock / 2] = std::numeric_limits<float>::infinity();
    std::vector<float> output(music.size());
    std::vector<float> expected(music.size());
    for (const char* file : {"lstm.nam", "rand_lstm_l2_h12_seed5.nam", "wavenet.nam", "rand_wavenet_gated_seed2.nam",
                             "rand_wavenet_mixed_seed3.nam"}) {
        SCOPED_TRACE(file);
        const auto burnt = nam::LoadOptimizedNamModel(testing::TestModel(file));
        const auto fresh = nam::LoadOptimizedNamModel(testing::TestModel(file));
        ASSERT_NE(burnt, nullptr);
        // The list holds raw pointers for the loop only; the owners above keep the models.
        // KeepSettledState must follow Reset, as it stores the state that ResetState returns to.
        for (const auto& model : {burnt.get(), fresh.get()}) {
            model->Reset(kRate, kBlock);
            model->KeepSettledState();
        }
        // Music before the bad block fills the model's state, and music after it keeps the model
        // running, so that bad values can spread further before the reset.
        burnt->Process(music.data(), output.data(), kBlock);
        burnt->Process(poison.data(), output.data(), kBlock);
        burnt->Process(music.data(), output.data(), kBlock);
        {
            testing::AllocationScope scope;
            burnt->ResetState();
            EXPECT_EQ(scope.Count(), 0u);
        }
        // 4096 samples make 64 full blocks, which overwrite everything the poisoned run left in
        // output.
        for (std::size_t at = 0; at < music.size(); at += kBlock) {
            burnt->Process(music.data() + at, output.data() + at, kBlock);
            fresh->Process(music.data() + at, expected.data() + at, kBlock);
        }
        // Exact equality also catches a surviving NaN, since NaN equals nothing, itself included.
        EXPECT_EQ(output, expected);
    }
    for (const char* file : {"lstm.nam", "wavenet.nam", "rand_convnet_seed6.nam", "rand_linear_rf32_seed7.nam"}) {
        SCOPED_TRACE(std::string("library ") + file);
        const auto burnt = platform::namcore::LoadModel(testing::TestModel(file));
        const auto fresh = platform::namcore::LoadModel(testing::TestModel(file));
        ASSERT_NE(burnt, nullptr);
        burnt->Reset(kRate, kBlock);
        fresh->Reset(kRate, kBlock);
        // The library models are fed double samples, so the float signal is copied into a wider
        // vector.
        std::vector<double> in(music.begin(), music.end());
        std::vector<double> out(in.size());
        std::vector<double> reference(in.size());
        // One block of ordinary signal is what ResetState has to undo here. The twin has only been
        // through Reset, so equal output shows that both calls lead to the same state.
        burnt->Process(in.data(), out.data(), kBlock);
        {
            testing::AllocationScope scope;
            burnt->ResetState();
            EXPECT_EQ(scope.Count(), 0u);
        }
        burnt->Process(in.data(), out.data(), static_cast<int>(in.size()));
        fresh->Process(in.data(), reference.data(), static_cast<int>(in.size()));
        EXPECT_EQ(out, reference);
    }
}

// Reset on a node that never got a model, or was never prepared, stays harmless.
TEST(NeuralNodeResetTest, ResetWithoutAModelOrPreparationAllocatesNothing) {
    std::vector<std::unique_ptr<EffectProcessor>> nodes;
    nodes.push_back(std::make_unique<NAMAmpEffect>());
    nodes.push_back(std::make_unique<OptimizedNAMAmpEffect>());
    nodes.push_back(std::make_unique<MultiModelNAMAmpEffect>());
    for (const auto& node : nodes) {
        // The unprepared pass comes first because the same node is used for both, and Prepare
        // would change what the other pass tests.
        for (const bool prepared : {false, true}) {
            if (prepared) {
                node->Prepare(kRate, kBlock);
            }
            testing::AllocationScope scope;
            node->Reset();
            EXPECT_EQ(scope.Count(), 0u) << node->GetTypeId() << (prepared ? " prepared" : "");
        }
    }
}

} // namespace
} // namespace guitarfx
