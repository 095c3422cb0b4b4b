#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <vector>

#include "platform/nam/ModelLibrary.h"
#include "tests/effects/EffectRunner.h"
#include "tests/nam/NamTestFiles.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/ReferenceNamModels.h"
#include "tests/support/TempFolder.h"

namespace guitarfx::platform::namcore {
namespace {

using nlohmann::json;

// Every shared model the layer runs, with the architecture of each.
const char* const kRunnableModels[] = {
    "lstm.nam",
    "wavenet.nam",
    "wavenet_a1_standard.nam",
    "slimmable_wavenet.nam",
    "rand_convnet_seed6.nam",
    "rand_linear_rf32_seed7.nam",
    "rand_lstm_l1_h8_seed4.nam",
    "rand_lstm_l2_h12_seed5.nam",
    "rand_wavenet_a1std_seed1.nam",
    "rand_wavenet_gated_seed2.nam",
    "rand_wavenet_gated_relu_seed2.nam",
    "rand_wavenet_mixed_seed3.nam",
};

std::vector<double> RunInBlocks(DSP& model, const std::vector<double>& input, int blockSize) {
    std::vector<double> output(input.size());
    for (std::size_t start = 0; start < input.size(); start += static_cast<std::size_t>(blockSize)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(blockSize), input.size() - start));
        model.Process(input.data() + start, output.data() + start, n);
    }
    return output;
}

std::vector<double> NoiseSignal(std::size_t length, unsigned seed) {
    const auto noise = testing::Noise(length, seed);
    return {noise.begin(), noise.end()};
}

class FloatModelsTest : public ::testing::Test {
protected:
    void SetUp() override { RegisterStandardFactories(); }
    testing::TempFolder folder;
};

// The float layer against the double-precision oracle on every shared model: the largest
// difference on a noise stream stays within 1e-5 of the oracle's peak.
TEST_F(FloatModelsTest, FloatLayerMatchesTheDoubleOracleOnEverySharedModel) {
    const auto input = NoiseSignal(16384, 21);
    for (const char* file : kRunnableModels) {
        SCOPED_TRACE(file);
        auto model = LoadModel(testing::SharedModel(file));
        auto oracle = testing::LoadReferenceModel(testing::SharedModel(file));
        ASSERT_NE(model, nullptr);
        ASSERT_NE(oracle, nullptr);
        model->Reset(48000.0, 256);
        oracle->Reset(48000.0, 256);
        const auto actual = RunInBlocks(*model, input, 256);
        const auto expected = RunInBlocks(*oracle, input, 256);
        double largest = 0.0;
        double peak = 0.0;
        for (std::size_t i = 0; i < input.size(); ++i) {
            largest = std::max(largest, std::fabs(actual[i] - expected[i]));
            peak = std::max(peak, std::fabs(expected[i]));
        }
        std::cout << "[ float vs double ] " << file << ": " << largest / peak << " of peak " << peak << std::endl;
        EXPECT_GT(peak, 0.0);
        EXPECT_LE(largest, 1e-5 * peak);
    }
}

// A gated array applies its named activation to the top half and the sigmoid to the bottom half.
// One channel, kernel 1: top = 2x, bottom = 0.5 - x, so y = act(2x) * sigmoid(0.5 - x).
TEST_F(FloatModelsTest, GatedArrayAppliesItsActivationToTheTopHalf) {
    const auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    for (const char* activation : {"Tanh", "ReLU"}) {
        SCOPED_TRACE(activation);
        json document = testing::TinyWaveNet();
        document["config"]["layers"][0]["gated"] = true;
        document["config"]["layers"][0]["activation"] = activation;
        // rechannel 1 | conv 2, -1 | bias 0, 0.5 | mixin 0, 0 | residual 0, bias 0 | head 1 | scale 1
        document["weights"] = {1.0, 2.0, -1.0, 0.0, 0.5, 0.0, 0.0, 0.0, 0.0, 1.0, 1.0};
        auto model = LoadModel(testing::WriteJson(folder / "gated.nam", document));
        ASSERT_NE(model, nullptr);
        model->Reset(48000.0, 16);
        const std::vector<double> input{-1.0, -0.25, 0.0, 0.3, 1.0, 2.5};
        const auto output = RunInBlocks(*model, input, 16);
        for (std::size_t t = 0; t < input.size(); ++t) {
            const double top = std::string(activation) == "ReLU" ? std::max(0.0, 2.0 * input[t]) : std::tanh(2.0 * input[t]);
            EXPECT_NEAR(output[t], top * sigmoid(0.5 - input[t]), 1e-6) << t;
        }
    }

    // The shared pair: same weights, "Tanh" and "ReLU" on gated arrays, now play differently, each
    // as the oracle does.
    const auto input = NoiseSignal(4096, 5);
    std::vector<double> outputs[2];
    int index = 0;
    for (const char* file : {"rand_wavenet_gated_seed2.nam", "rand_wavenet_gated_relu_seed2.nam"}) {
        auto model = LoadModel(testing::SharedModel(file));
        auto oracle = testing::LoadReferenceModel(testing::SharedModel(file));
        model->Reset(48000.0, 128);
        oracle->Reset(48000.0, 128);
        outputs[index] = RunInBlocks(*model, input, 128);
        const auto expected = RunInBlocks(*oracle, input, 128);
        for (std::size_t i = 0; i < input.size(); i += 97) {
            EXPECT_NEAR(outputs[index][i], expected[i], 1e-4) << file << " " << i;
        }
        ++index;
    }
    double difference = 0.0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        difference = std::max(difference, std::fabs(outputs[0][i] - outputs[1][i]));
    }
    EXPECT_GT(difference, 1e-3);
}

// Output does not depend on how a stream is cut into blocks, nor on the block size given to Reset.
TEST_F(FloatModelsTest, BlockSizeDoesNotChangeTheOutput) {
    const auto input = NoiseSignal(5000, 3);
    for (const char* file : {"wavenet_a1_standard.nam", "rand_wavenet_mixed_seed3.nam", "rand_convnet_seed6.nam",
                             "rand_linear_rf32_seed7.nam", "rand_lstm_l2_h12_seed5.nam"}) {
        SCOPED_TRACE(file);
        auto whole = LoadModel(testing::SharedModel(file));
        whole->Reset(48000.0, 1000);
        const auto expected = RunInBlocks(*whole, input, 1000);
        for (const int blockSize : {1, 17, 64}) {
            auto pieces = LoadModel(testing::SharedModel(file));
            pieces->Reset(48000.0, blockSize);
            const auto actual = RunInBlocks(*pieces, input, blockSize);
            double largest = 0.0;
            for (std::size_t i = 0; i < input.size(); ++i) {
                largest = std::max(largest, std::fabs(actual[i] - expected[i]));
            }
            EXPECT_LE(largest, 1e-6) << "block " << blockSize;
        }
    }
}

TEST_F(FloatModelsTest, LinearIsOneCausalFilterWithTheFirstWeightOldest) {
    const json document{{"architecture", "Linear"},
                        {"config", {{"receptive_field", 3}, {"bias", true}}},
                        {"weights", {0.5, 0.25, 1.0, 0.1}}};
    auto model = LoadModel(testing::WriteJson(folder / "linear.nam", document));
    ASSERT_NE(model, nullptr);
    model->Reset(48000.0, 4);
    const std::vector<double> input{1.0, 0.0, 0.0, 2.0, 0.0, -1.0, 0.0};
    const auto output = RunInBlocks(*model, input, 4);
    for (std::size_t t = 0; t < input.size(); ++t) {
        const double x1 = t >= 1 ? input[t - 1] : 0.0;
        const double x2 = t >= 2 ? input[t - 2] : 0.0;
        EXPECT_NEAR(output[t], 0.5 * x2 + 0.25 * x1 + input[t] + 0.1, 1e-6) << t;
    }
    json longList = document;
    longList["weights"].push_back(0.0);
    EXPECT_THROW(LoadModel(testing::WriteJson(folder / "long.nam", longList)), std::runtime_error);
}

// A burst of NaN or infinity reaches the state; the model clears it and plays on, finite.
TEST_F(FloatModelsTest, RecoversFromANonFiniteBurst) {
    for (const char* file : {"wavenet.nam", "lstm.nam", "rand_convnet_seed6.nam", "rand_linear_rf32_seed7.nam",
                             "rand_wavenet_gated_seed2.nam"}) {
        for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
            SCOPED_TRACE(std::string(file) + (std::isnan(bad) ? " NaN" : " inf"));
            auto model = LoadModel(testing::SharedModel(file));
            model->Reset(48000.0, 64);
            auto input = NoiseSignal(4096, 8);
            for (std::size_t i = 100; i < 140; ++i) {
                input[i] = bad;
            }
            const auto output = RunInBlocks(*model, input, 64);
            double late = 0.0;
            for (std::size_t i = 0; i < output.size(); ++i) {
                ASSERT_TRUE(std::isfinite(output[i])) << i;
                late += i >= 2048 ? std::fabs(output[i]) : 0.0;
            }
            EXPECT_GT(late, 0.0) << "silent after the burst";
        }
    }
}

TEST_F(FloatModelsTest, ProcessAllocatesNothingOnAnyArchitecture) {
    const auto input = NoiseSignal(512, 2);
    std::vector<double> output(input.size());
    for (const char* file : {"wavenet_a1_standard.nam", "rand_wavenet_gated_seed2.nam", "lstm.nam",
                             "rand_convnet_seed6.nam", "rand_linear_rf32_seed7.nam"}) {
        SCOPED_TRACE(file);
        auto model = LoadModel(testing::SharedModel(file));
        model->Reset(48000.0, 128);
        testing::AllocationScope scope;
        // Several blocks per call, and enough of them to move the histories back to the front.
        for (int round = 0; round < 20; ++round) {
            model->Process(input.data(), output.data(), static_cast<int>(input.size()));
        }
        EXPECT_EQ(scope.Count(), 0u);
    }
}

} // namespace
} // namespace guitarfx::platform::namcore
