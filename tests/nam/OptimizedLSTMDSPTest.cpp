/*
 * Checks LSTM models loaded from .nam files against a naive reference, hand-fed silence and their
 * own generic step. A test writes or picks a file, loads it, may call Reset, which runs silence
 * through the network, and then streams seeded noise through Process. The recurrent state stays in
 * the model from call to call, so two outputs are comparable only if both instances have seen the
 * same samples. Tests of networks with layers therefore load a separate instance for each run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "nam/NamModelLoader.h"
#include "nam/OptimizedLSTMDSP.h"
#include "tests/nam/NaiveNamReference.h"
#include "tests/nam/NamTestFiles.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/TempFolder.h"

namespace guitarfx::nam {
namespace {

std::vector<float> Noise(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-0.8f, 0.8f);
    std::vector<float> samples(count);
    for (auto& s : samples) {
        s = uniform(random);
    }
    return samples;
}

// The model keeps its state between calls, so the blocks form one continuous stream. The last
// block shrinks to what is left: 100 samples with block 64 run as 64 and 36. The block size must
// be positive, since 0 would not advance p.
std::vector<float> RunBlocks(OptimizedDSP& model, const std::vector<float>& input, int block) {
    std::vector<float> output(input.size());
    for (std::size_t p = 0; p < input.size(); p += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(block, input.size() - p));
        model.Process(input.data() + p, output.data() + p, n);
    }
    return output;
}

class OptimizedLstmTest : public ::testing::Test {
protected:
    std::filesystem::path Write(const nlohmann::json& document) {
        return testing::WriteJson(folder / "lstm.nam", document);
    }
    testing::TempFolder folder;
};

TEST_F(OptimizedLstmTest, NoLayersIsTheIdentity) {
    nlohmann::json document = testing::SmallLstm(0);
    auto model = LoadOptimizedNamModel(Write(document));
    ASSERT_NE(model, nullptr);
    model->Reset(48000.0, 64);
    const auto input = Noise(100, 1);
    EXPECT_EQ(RunBlocks(*model, input, 64), input);
    std::vector<float> inPlace = input;
    // One buffer serves as input and output here, and the samples must still come back bit for
    // bit.
    model->Process(inPlace.data(), inPlace.data(), 100);
    EXPECT_EQ(inPlace, input);
}

// Hidden sizes 2 and 3 take the tail path of every kernel, 8 and 12 the vector groups.
TEST_F(OptimizedLstmTest, FollowsANaiveRecurrence) {
    const std::vector<std::filesystem::path> files = {
        Write(testing::SmallLstm(1)),
        testing::WriteJson(folder / "two.nam", testing::SmallLstm(2)),
        testing::TestModel("lstm.nam"),
        testing::TestModel("rand_lstm_l1_h8_seed4.nam"),
        testing::TestModel("rand_lstm_l2_h12_seed5.nam"),
    };
    const auto input = Noise(20000, 2);
    for (const auto& path : files) {
        auto model = LoadOptimizedNamModel(path);
        ASSERT_NE(model, nullptr) << path;
        auto reference = testing::MakeNaiveReference(path);
        // No Reset: both start from the initial states of the weight list.
        const auto output = RunBlocks(*model, input, 100);
        const auto expected = reference->Run(input);
        double worst = 0.0;
        for (std::size_t t = 0; t < output.size(); ++t) {
            worst = std::max(worst, std::fabs(output[t] - expected[t]));
        }
        EXPECT_LE(worst, 1e-5) << path.filename();
    }
}

TEST_F(OptimizedLstmTest, PrewarmEqualsFeedingTheSameSilence) {
    struct Case {
        double expectedRate;
        int maxBufferSize;
        long long frames; // silence the prewarm feeds
    };
    // The prewarm lasts half a second at the file's rate, rounded up to whole blocks of at least
    // 4,096 frames. At 44,100 Hz that is 22,050 samples: 5.4 blocks of 4,096 become 6, and 2.7
    // blocks of 8,192 become 3. The row with rate 1.0 shows that the file's rate counts, not the
    // 48,000 given to Reset.
    const Case cases[] = {
        {48000.0, 512, 6 * 4096},  // 24,000 samples in blocks of 4,096
        {44100.0, 512, 6 * 4096},
        {44100.0, 8192, 3 * 8192},
        {-1.0, 512, 4096},         // unknown rate: one block
        {1.0, 100, 4096},
        {1e12, 512, 24 * 4096},     // a rate from the file settles as 192 kHz: 96,000 samples
    };
    const auto input = Noise(3000, 3);
    for (const auto& c : cases) {
        nlohmann::json document = testing::SmallLstm(2);
        document["config"]["sample_rate"] = c.expectedRate;
        const auto path = Write(document);
        auto warmed = LoadOptimizedNamModel(path);
        warmed->Reset(48000.0, c.maxBufferSize);
        // This instance gets no Reset, because that would add a prewarm of its own to the silence
        // fed by hand.
        auto fed = LoadOptimizedNamModel(path);
        const std::vector<float> silence(static_cast<std::size_t>(c.frames), 0.0f);
        RunBlocks(*fed, silence, 4096);
        EXPECT_EQ(RunBlocks(*warmed, input, 256), RunBlocks(*fed, input, 256)) << c.expectedRate << " " << c.maxBufferSize;
    }
}

TEST_F(OptimizedLstmTest, SecondResetContinuesFromTheSilencedState) {
    const auto path = Write(testing::SmallLstm(1));
    auto twice = LoadOptimizedNamModel(path);
    twice->Reset(48000.0, 512);
    twice->Reset(48000.0, -7); // clamped; the prewarm still runs whole blocks
    auto fed = LoadOptimizedNamModel(path);
    // Each Reset adds its prewarm to the state already there instead of returning to the file's
    // initial states, so two Resets equal two blocks of 4,096 silent frames.
    const std::vector<float> silence(2 * 4096, 0.0f);
    RunBlocks(*fed, silence, 4096);
    const auto input = Noise(500, 4);
    EXPECT_EQ(RunBlocks(*twice, input, 64), RunBlocks(*fed, input, 64));
}

TEST_F(OptimizedLstmTest, OutputDoesNotDependOnBlockSizeAndAllocatesNothing) {
    const auto path = testing::TestModel("rand_lstm_l2_h12_seed5.nam");
    const auto input = Noise(5000, 5);
    auto a = LoadOptimizedNamModel(path);
    auto b = LoadOptimizedNamModel(path);
    a->Reset(48000.0, 512);
    b->Reset(48000.0, 512);
    std::vector<float> output(input.size());
    {
        testing::AllocationScope scope;
        // One call brings 5,000 samples although Reset announced 512. The output vector exists
        // before the scope opens, so only allocations inside Process count.
        a->Process(input.data(), output.data(), static_cast<int>(input.size()));
        EXPECT_EQ(scope.Count(), 0u);
    }
    EXPECT_EQ(RunBlocks(*b, input, 3), output);
}

// An LSTM of the given shape with seeded random weights, scaled like a trained one.
nlohmann::json RandomLstm(int numLayers, int hiddenSize, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    // The weights form one flat list, so order and count matter: per layer the matrix and biases,
    // then the initial states, and the head at the end. With 2 layers of 8 units, layer 0 has
    // 4*8*9 + 32 + 16 = 336 values, layer 1 has 4*8*16 + 32 + 16 = 560 and the head 9, in total
    // 905.
    std::vector<double> weights;
    for (int l = 0; l < numLayers; ++l) {
        const int x = l == 0 ? 1 : hiddenSize;
        // Dividing by the root of the number of summed terms keeps the sums equally large at every
        // hidden size: for inputs of magnitude 1 their standard deviation is 1.5 / sqrt(3), about
        // 0.87, before the bias.
        const double scale = 1.5 / std::sqrt(static_cast<double>(x + hiddenSize));
        for (int i = 0; i < 4 * hiddenSize * (x + hiddenSize) + 4 * hiddenSize; ++i) {
            weights.push_back(scale * uniform(random));
        }
        for (int i = 0; i < 2 * hiddenSize; ++i) {
            weights.push_back(0.1 * uniform(random));
        }
    }
    for (int i = 0; i < hiddenSize + 1; ++i) {
        weights.push_back(0.3 * uniform(random));
    }
    return {{"architecture", "LSTM"},
            {"config", {{"num_layers", numLayers}, {"input_size", 1}, {"hidden_size", hiddenSize}}},
            {"weights", weights}};
}

// The fixed-size paths (the block-wise stack on packed weights up to 32 hidden units: whole and
// half groups of units, layers in staggered pairs plus a single one) equal the generic step within
// float rounding, at every processor level this machine runs and whatever the block size; neither
// allocates.
TEST_F(OptimizedLstmTest, FixedSizeStepsEqualTheGenericStep) {
    struct Shape {
        int layers;
        int hidden;
    };
    // Three layers give a pair plus a single one; 12, 20 and 28 units are multiples of 4 but not
    // of 8; 33 units exceed the limit of 32.
    const Shape shapes[] = {{2, 8}, {2, 12}, {2, 16}, {2, 24}, {2, 32}, {2, 3}, {2, 20}, {1, 1}, {1, 3},
                            {1, 5}, {3, 4},  {3, 12}, {4, 28}, {3, 32}, {2, 33}};
    const auto input = Noise(3000, 17);
    for (const auto [layers, hidden] : shapes) {
        const std::string name = "l" + std::to_string(layers) + "h" + std::to_string(hidden);
        const auto path = testing::WriteJson(folder / (name + ".nam"), RandomLstm(layers, hidden, 40u + hidden + layers));
        for (const auto level : {activations::SimdLevel::Avx2, activations::SimdLevel::Avx, activations::SimdLevel::Sse2,
                                 activations::SimdLevel::Scalar}) {
            if (static_cast<int>(level) > static_cast<int>(activations::GetSimdLevel())) {
                continue;
            }
            SCOPED_TRACE(name + " level " + std::to_string(static_cast<int>(level)));
            auto generic = LoadOptimizedNamModel(path);
            // Level and path are chosen before Reset, because its prewarm already runs the
            // network.
            generic->UseSimdLevel(level);
            dynamic_cast<OptimizedLSTMDSP&>(*generic).UseFixedSizePaths(false);
            generic->Reset(48000.0, 1000);
            const auto expected = RunBlocks(*generic, input, 1000);
            double peak = 0.0;
            for (const float y : expected) {
                peak = std::max(peak, static_cast<double>(std::fabs(y)));
            }
            ASSERT_GT(peak, 1e-3);
            for (const int block : {1, 17, 64, 1000}) {
                auto fixed = LoadOptimizedNamModel(path);
                fixed->UseSimdLevel(level);
                fixed->Reset(48000.0, block);
                std::vector<float> actual(input.size());
                {
                    testing::AllocationScope scope;
                    // 3,000 samples in blocks of 17 make 177 calls, so even one allocation per
                    // call would exceed the limit.
                    actual = RunBlocks(*fixed, input, block);
                    EXPECT_LE(scope.Count(), 1u); // the output vector only
                }
                double largest = 0.0;
                for (std::size_t i = 0; i < input.size(); ++i) {
                    largest = std::max(largest, static_cast<double>(std::fabs(actual[i] - expected[i])));
                }
                EXPECT_LE(largest, 1e-5 * peak) << "block " << block;
            }
        }
    }
}

} // namespace
} // namespace guitarfx::nam
