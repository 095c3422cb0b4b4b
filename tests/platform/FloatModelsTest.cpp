/*
 * Checks the float model layer by feeding noise, impulses and hand-worked inputs through loaded
 * models and comparing the samples with a double-precision reference, a closed formula or another
 * run of the same layer. A model is loaded, then Reset with a sample rate and block size, then fed
 * in stream order, because it keeps history between calls. Small models are written as JSON into a
 * temporary folder, so they pass through the same loader as the shared files. The kernel tests at
 * the end go below the models and call the function tables directly, comparing them with double
 * arithmetic.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/nam/ModelLibrary.h"
#include "platform/nam/kernels/FloatKernels.h"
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

// Feeds the stream in consecutive blocks and shortens the last one to what is left: 5000 samples
// in blocks of 64 give 78 full blocks and one of 8. The block size must be positive, or the loop
// would not advance. Nothing is reset here, so the model's state carries over from one block to
// the next.
std::vector<double> RunInBlocks(DSP& model, const std::vector<double>& input, int blockSize) {
    std::vector<double> output(input.size());
    for (std::size_t start = 0; start < input.size(); start += static_cast<std::size_t>(blockSize)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(blockSize), input.size() - start));
        model.Process(input.data() + start, output.data() + start, n);
    }
    return output;
}

// Copies the shared noise into a vector of double, the sample type that Process is given.
std::vector<double> NoiseSignal(std::size_t length, unsigned seed) {
    const auto noise = testing::Noise(length, seed);
    return {noise.begin(), noise.end()};
}

// The test framework builds a new fixture for each test, so the factories are registered before
// the test body loads a model, and files written by one test are not seen by another.
class FloatModelsTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture, so registration is repeated within one process and has
    // to tolerate that.
    void SetUp() override { RegisterStandardFactories(); }
    testing::TempFolder folder;
};

// The float layer against the double-precision oracle on every shared model: the largest
// difference on a noise stream stays within 1e-5 of the oracle's peak.
TEST_F(FloatModelsTest, FloatLayerMatchesTheDoubleOracleOnEverySharedModel) {
    const auto input = NoiseSignal(16384, 21);
    for (const char* file : kRunnableModels) {
        SCOPED_TRACE(file);
        auto model = LoadModel(testing::TestModel(file));
        auto oracle = testing::LoadReferenceModel(testing::TestModel(file));
        ASSERT_NE(model, nullptr);
        ASSERT_NE(oracle, nullptr);
        // Both sides get the same rate and block size and start from a reset state, so sample i of
        // one can be compared directly with sample i of the other.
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
        // A silent oracle would make the bound below zero, and a silent model would then pass it,
        // so the peak has to be positive.
        EXPECT_GT(peak, 0.0);
        // The bound scales with the model's loudness: at a peak of 0.5 the largest allowed
        // difference is 5e-6.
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
            // At x = 1 the ReLU case expects 2 * sigmoid(-0.5), about 0.755. At x = -1 it expects
            // 0, while Tanh expects tanh(-2) * sigmoid(1.5), about -0.788, so the negative inputs
            // tell the two activations apart most clearly.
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
        auto model = LoadModel(testing::TestModel(file));
        auto oracle = testing::LoadReferenceModel(testing::TestModel(file));
        model->Reset(48000.0, 128);
        oracle->Reset(48000.0, 128);
        outputs[index] = RunInBlocks(*model, input, 128);
        const auto expected = RunInBlocks(*oracle, input, 128);
        // Compares 43 of the 4096 samples. The step 97 shares no factor with the block size 128,
        // so the compared samples fall at different positions within their blocks.
        for (std::size_t i = 0; i < input.size(); i += 97) {
            EXPECT_NEAR(outputs[index][i], expected[i], 1e-4) << file << " " << i;
        }
        ++index;
    }
    // With equal weights, a layer that ignored the activation's name would produce the same stream
    // twice. The largest difference between the two outputs has to exceed 1e-3 to rule that out.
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
        auto whole = LoadModel(testing::TestModel(file));
        // Five full blocks of 1000 serve as the reference run for this file.
        whole->Reset(48000.0, 1000);
        const auto expected = RunInBlocks(*whole, input, 1000);
        // Size 1 hands over a single frame per call, 17 leaves 2 samples over after 294 blocks,
        // and 64 leaves 8 over after 78.
        for (const int blockSize : {1, 17, 64}) {
            // A new model for each size keeps the history of the previous run out of this one.
            auto pieces = LoadModel(testing::TestModel(file));
            pieces->Reset(48000.0, blockSize);
            const auto actual = RunInBlocks(*pieces, input, blockSize);
            double largest = 0.0;
            for (std::size_t i = 0; i < input.size(); ++i) {
                largest = std::max(largest, std::fabs(actual[i] - expected[i]));
            }
            // The bound is small but not zero: another cut may change how sums are rounded, but
            // nothing larger.
            EXPECT_LE(largest, 1e-6) << "block " << blockSize;
        }
    }
}

// The weight list holds the three taps and then the bias: 0.5 for the current sample, 0.25 for one
// back, 1.0 for two back, and 0.1 added. At t = 5 the input is -1, one back is 0 and two back is
// 2, so the output is -0.5 + 0 + 2 + 0.1 = 1.6. That older sample lies in the previous block of 4,
// so the filter also has to carry its history across calls.
TEST_F(FloatModelsTest, LinearIsOneCausalFilterWithTheFirstWeightNewest) {
    const json document{{"architecture", "Linear"},
                        {"config", {{"receptive_field", 3}, {"bias", true}}},
                        {"weights", {0.5, 0.25, 1.0, 0.1}}};
    auto model = LoadModel(testing::WriteJson(folder / "linear.nam", document));
    ASSERT_NE(model, nullptr);
    model->Reset(48000.0, 4);
    const std::vector<double> input{1.0, 0.0, 0.0, 2.0, 0.0, -1.0, 0.0};
    const auto output = RunInBlocks(*model, input, 4);
    for (std::size_t t = 0; t < input.size(); ++t) {
        // Samples before the start of the stream count as zero, which is the history expected
        // after Reset.
        const double x1 = t >= 1 ? input[t - 1] : 0.0;
        const double x2 = t >= 2 ? input[t - 2] : 0.0;
        EXPECT_NEAR(output[t], 0.5 * input[t] + 0.25 * x1 + x2 + 0.1, 1e-6) << t;
    }
    json longList = document;
    // One weight more than the config accounts for must make loading fail, even a zero that could
    // not change the sound.
    longList["weights"].push_back(0.0);
    EXPECT_THROW(LoadModel(testing::WriteJson(folder / "long.nam", longList)), std::runtime_error);
}

// Tap order as the file format defines it, in the layer and in the oracle alike: an impulse
// through kernels whose taps differ plays them back in the order worked out by hand. Linear
// weights run newest first; a convolution's last tap is the current sample.
TEST_F(FloatModelsTest, ImpulseResponsesFollowTheFilesTapOrder) {
    // One named model with its hand-worked response. The expected list has one value per input
    // sample, so its length also sets how long the impulse signal is.
    struct Case {
        const char* name;
        json document;
        std::vector<double> expected;
    };
    std::vector<Case> cases{
        {"linear",
         {{"architecture", "Linear"}, {"config", {{"receptive_field", 4}}}, {"weights", {1.0, 0.5, 0.0, 0.0}}},
         {1.0, 0.5, 0.0, 0.0, 0.0, 0.0}},
        // One channel, dilation 2: taps 0.5 (2 back), 1 (now) | bias 0 | head 1, bias 0.
        {"convnet",
         {{"architecture", "ConvNet"},
          {"config", {{"channels", 1}, {"dilations", {2}}, {"batchnorm", false}, {"activation", "Linear"}}},
          {"weights", {0.5, 1.0, 0.0, 1.0, 0.0}}},
         {1.0, 0.0, 0.5, 0.0, 0.0, 0.0}},
        {"wavenet", testing::TwoTapWaveNet(), {1.0, 0.0, 0.0, 0.5, 0.0, 0.0}},
    };
    // The shared Linear file: its impulse response is its weights in file order, each plus the bias.
    std::ifstream stream(testing::TestModel("rand_linear_rf32_seed7.nam"));
    Case shared{"rand_linear_rf32_seed7.nam", json::parse(stream), {}};
    const auto weights = shared.document["weights"].get<std::vector<double>>();
    // Stops before the last weight, which is the bias. The unit impulse meets tap t at time t, so
    // the output there is that tap plus the bias.
    for (std::size_t t = 0; t + 1 < weights.size(); ++t) {
        shared.expected.push_back(weights[t] + weights.back());
    }
    // Four more samples after the last tap: the impulse has left the filter by then, and only the
    // bias remains.
    shared.expected.insert(shared.expected.end(), 4, weights.back());
    cases.push_back(shared);

    for (const Case& test : cases) {
        // Each case overwrites the same file, which works because both models are loaded from it
        // before the next case is written.
        const auto path = testing::WriteJson(folder / "impulse.nam", test.document);
        std::vector<double> impulse(test.expected.size(), 0.0);
        impulse[0] = 1.0;
        // Layer and oracle are each held against the hand-worked list. Comparing them only with
        // each other would miss a tap order that both had wrong in the same way.
        std::pair<const char*, std::unique_ptr<DSP>> models[] = {{"layer", LoadModel(path)},
                                                                 {"oracle", testing::LoadReferenceModel(path)}};
        for (auto& [which, model] : models) {
            SCOPED_TRACE(std::string(test.name) + " " + which);
            ASSERT_NE(model, nullptr);
            model->Reset(48000.0, 16);
            const auto output = RunInBlocks(*model, impulse, 16);
            for (std::size_t t = 0; t < output.size(); ++t) {
                EXPECT_NEAR(output[t], test.expected[t], 1e-6) << t;
            }
        }
    }
}

// A burst of NaN or infinity reaches the state; the model clears it and plays on, finite.
TEST_F(FloatModelsTest, RecoversFromANonFiniteBurst) {
    for (const char* file : {"wavenet.nam", "lstm.nam", "rand_convnet_seed6.nam", "rand_linear_rf32_seed7.nam",
                             "rand_wavenet_gated_seed2.nam"}) {
        for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
            SCOPED_TRACE(std::string(file) + (std::isnan(bad) ? " NaN" : " inf"));
            auto model = LoadModel(testing::TestModel(file));
            model->Reset(48000.0, 64);
            auto input = NoiseSignal(4096, 8);
            // The 40 bad samples run from 100 to 139 and cross the block edge at 128, so two
            // consecutive blocks carry them into the model.
            for (std::size_t i = 100; i < 140; ++i) {
                input[i] = bad;
            }
            const auto output = RunInBlocks(*model, input, 64);
            double late = 0.0;
            for (std::size_t i = 0; i < output.size(); ++i) {
                // Holds for the whole stream, so the output must stay finite during the burst as
                // well as after it.
                ASSERT_TRUE(std::isfinite(output[i])) << i;
                // Only samples from 2048 on are summed, more than 1900 after the burst ends. A
                // model that stayed finite by falling silent for good would leave this sum at
                // zero.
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
        auto model = LoadModel(testing::TestModel(file));
        model->Reset(48000.0, 128);
        // Counting starts after loading and Reset, which are free to allocate, and the output
        // vector is also made beforehand.
        testing::AllocationScope scope;
        // Several blocks per call, and enough of them to move the histories back to the front.
        for (int round = 0; round < 20; ++round) {
            // Each call passes 512 samples to a model that was reset for 128, so the larger call
            // has to be handled without growing a buffer. Twenty rounds make 10240 samples.
            model->Process(input.data(), output.data(), static_cast<int>(input.size()));
        }
        EXPECT_EQ(scope.Count(), 0u);
    }
}

// Every activation at both processor levels is within a few float roundings of the exact value,
// over the whole range and at every position of a range (vector groups and the tail alike).
TEST(FloatKernelsTest, ActivationsAreAccurateToFloatRoundingAtEveryLevel) {
    using detail::FloatActivation;
    const auto sigmoid = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
    // Pairs an activation with its formula in double, which serves as the exact value for the
    // float result.
    struct Kind {
        FloatActivation kind;
        double (*exact)(double);
    };
    const Kind kinds[] = {
        {FloatActivation::Tanh, [](double x) { return std::tanh(x); }},
        {FloatActivation::Sigmoid, [](double x) { return 1.0 / (1.0 + std::exp(-x)); }},
        {FloatActivation::ReLU, [](double x) { return x > 0.0 ? x : 0.0; }},
        {FloatActivation::LeakyReLU, [](double x) { return x > 0.0 ? x : 0.01 * x; }},
        {FloatActivation::HardTanh, [](double x) { return std::clamp(x, -1.0, 1.0); }},
        {FloatActivation::Swish, [](double x) { return x / (1.0 + std::exp(-x)); }},
        {FloatActivation::HardSwish, [](double x) { return x * std::clamp(x + 3.0, 0.0, 6.0) / 6.0; }},
    };
    // The second table is added only when FloatKernels returns a different one, so a processor
    // that gets the baseline does not test the same table twice.
    std::vector<const detail::FloatKernelTable*> tables{&detail::BaselineFloatKernels()};
    if (&detail::FloatKernels() != tables.front()) {
        tables.push_back(&detail::FloatKernels());
    }
    std::vector<float> input;
    for (int i = -4000; i <= 4000; ++i) {
        input.push_back(static_cast<float>(i) * 0.005f); // -20 .. 20
    }
    input.push_back(1e-30f);
    // The exponential of 95 is beyond the largest float, whose logarithm is about 88.7. Kernels
    // built on an exponential still have to give the limit value at both ends, not infinity or
    // NaN.
    input.push_back(-95.0f);
    input.push_back(95.0f);
    input.push_back(3.0e-5f);
    for (const auto* table : tables) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(table->name) + " kind " + std::to_string(static_cast<int>(kind.kind)));
            // The kernels overwrite their values in place, so each kind starts from a new copy,
            // and the untouched input is kept for computing the exact value.
            std::vector<float> values = input;
            // The 8005 values are split into 8002 and 3. The first count is not a multiple of 4, 8
            // or 16, and the second is shorter than a group of four, so both calls have to finish
            // with leftover values.
            table->activate(kind.kind, values.data(), static_cast<int>(values.size()) - 3); // a tail
            table->activate(kind.kind, values.data() + values.size() - 3, 3);
            for (std::size_t i = 0; i < values.size(); ++i) {
                const double exact = kind.exact(static_cast<double>(input[i]));
                // Combines an absolute part with a relative one: near 0 the tolerance is 4e-7, at
                // an exact value of 1 it is 1.4e-6, and at 20 it grows to 2.8e-5.
                ASSERT_NEAR(values[i], exact, 4e-7 * std::max(1.0, std::fabs(exact)) + 1e-6 * std::fabs(exact))
                    << input[i];
            }
        }
        std::vector<float> top(input.begin(), input.begin() + 21);
        // The bottom half is taken from the end of the list backwards, so it differs from the top
        // half. The length 21 leaves a remainder after groups of 4, 8 or 16.
        std::vector<float> bottom(input.rbegin(), input.rbegin() + 21);
        // The gate writes its result over the top half, so its inputs are saved first. The check
        // reads the bottom half after the call and relies on it being unchanged.
        const std::vector<float> before = top;
        table->gate(FloatActivation::ReLU, top.data(), bottom.data(), 21);
        for (std::size_t i = 0; i < top.size(); ++i) {
            EXPECT_NEAR(top[i], std::max(0.0f, before[i]) * sigmoid(bottom[i]), 1e-6) << i;
        }
    }
}

// The product kernel gives the same sums at both levels, for the fixed row counts and any other.
TEST(FloatKernelsTest, ProductsAgreeAtBothLevelsForEveryRowCount) {
    const auto& baseline = detail::BaselineFloatKernels();
    const auto& current = detail::FloatKernels();
    for (const int rows : {1, 3, 8, 12, 16, 24, 32, 48, 64}) {
        const int cols = 13;
        // Neither 13 columns nor 23 frames divide evenly into groups of 2, 4 or 8, so the
        // remainders are exercised in both directions.
        const int frames = 23;
        std::vector<float> w(static_cast<std::size_t>(rows * cols));
        std::vector<float> x(static_cast<std::size_t>(cols * frames));
        for (std::size_t i = 0; i < w.size(); ++i) {
            w[i] = std::sin(0.37f * static_cast<float>(i));
        }
        for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] = std::cos(0.11f * static_cast<float>(i));
        }
        // The output starts at 0.5 instead of zero, so a kernel that stored its sum without adding
        // to what was there would fail.
        std::vector<float> a(static_cast<std::size_t>(rows * frames), 0.5f);
        std::vector<float> b = a;
        baseline.multiplyAdd(w.data(), rows, cols, x.data(), cols, a.data(), rows, frames);
        current.multiplyAdd(w.data(), rows, cols, x.data(), cols, b.data(), rows, frames);
        for (int t = 0; t < frames; ++t) {
            for (int r = 0; r < rows; ++r) {
                double exact = 0.5;
                for (int c = 0; c < cols; ++c) {
                    // Weights are stored column by column, so row r of column c is at c * rows +
                    // r: with 3 rows, row 2 of column 4 is w[14]. The input holds its frames one
                    // after another, cols values each, and the output does the same with rows
                    // values.
                    exact += static_cast<double>(w[static_cast<std::size_t>(c * rows + r)]) * x[static_cast<std::size_t>(t * cols + c)];
                }
                const auto i = static_cast<std::size_t>(t * rows + r);
                // Both results are compared with the double sum instead of with each other, so an
                // error common to both tables is caught too.
                ASSERT_NEAR(a[i], exact, 1e-5) << rows << " " << t << " " << r;
                ASSERT_NEAR(b[i], exact, 1e-5) << rows << " " << t << " " << r;
            }
        }
    }
}

} // namespace
} // namespace guitarfx::platform::namcore
