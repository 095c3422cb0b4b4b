#include <gtest/gtest.h>

#include <cmath>
#include <random>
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
    model->Process(inPlace.data(), inPlace.data(), 100);
    EXPECT_EQ(inPlace, input);
}

// Hidden sizes 2 and 3 take the tail path of every kernel, 8 and 12 the vector groups.
TEST_F(OptimizedLstmTest, FollowsANaiveRecurrence) {
    const std::vector<std::filesystem::path> files = {
        Write(testing::SmallLstm(1)),
        testing::WriteJson(folder / "two.nam", testing::SmallLstm(2)),
        testing::SharedModel("lstm.nam"),
        testing::SharedModel("rand_lstm_l1_h8_seed4.nam"),
        testing::SharedModel("rand_lstm_l2_h12_seed5.nam"),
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
    const std::vector<float> silence(2 * 4096, 0.0f);
    RunBlocks(*fed, silence, 4096);
    const auto input = Noise(500, 4);
    EXPECT_EQ(RunBlocks(*twice, input, 64), RunBlocks(*fed, input, 64));
}

TEST_F(OptimizedLstmTest, OutputDoesNotDependOnBlockSizeAndAllocatesNothing) {
    const auto path = testing::SharedModel("rand_lstm_l2_h12_seed5.nam");
    const auto input = Noise(5000, 5);
    auto a = LoadOptimizedNamModel(path);
    auto b = LoadOptimizedNamModel(path);
    a->Reset(48000.0, 512);
    b->Reset(48000.0, 512);
    std::vector<float> output(input.size());
    {
        testing::AllocationScope scope;
        a->Process(input.data(), output.data(), static_cast<int>(input.size()));
        EXPECT_EQ(scope.Count(), 0u);
    }
    EXPECT_EQ(RunBlocks(*b, input, 3), output);
}

} // namespace
} // namespace guitarfx::nam
