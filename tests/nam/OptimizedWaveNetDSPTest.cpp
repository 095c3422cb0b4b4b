#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/DenormalGuard.h"
#include "nam/NamModelLoader.h"
#include "nam/OptimizedWaveNetDSP.h"
#include "tests/nam/NaiveNamReference.h"
#include "tests/nam/NamTestFiles.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/TempFolder.h"

namespace guitarfx::nam {
namespace {

using activations::SimdLevel;

std::vector<float> Noise(std::size_t count, unsigned seed, float amplitude = 0.5f) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
    std::vector<float> samples(count);
    for (auto& s : samples) {
        s = uniform(random);
    }
    return samples;
}

std::unique_ptr<OptimizedDSP> Load(const std::filesystem::path& path) {
    auto model = LoadOptimizedNamModel(path);
    if (!model) {
        throw std::runtime_error("not loaded: " + path.string());
    }
    return model;
}

// Runs a whole stream through a model in blocks of the given sizes, cycling through them.
std::vector<float> RunInBlocks(OptimizedDSP& model, const std::vector<float>& input, const std::vector<int>& blocks) {
    std::vector<float> output(input.size());
    std::size_t position = 0;
    for (std::size_t b = 0; position < input.size(); ++b) {
        const int n = static_cast<int>(std::min<std::size_t>(blocks[b % blocks.size()], input.size() - position));
        model.Process(input.data() + position, output.data() + position, n);
        position += static_cast<std::size_t>(n);
    }
    return output;
}

// The reference's output for a stream, after the same silence the model's prewarm fed it.
std::vector<double> ReferenceOutput(const std::filesystem::path& path, const std::vector<float>& input,
                                    long long silence) {
    auto reference = testing::MakeNaiveReference(path);
    reference->FeedSilence(silence);
    return reference->Run(input);
}

long long PrewarmSilence(const OptimizedWaveNetDSP& model) {
    const long long block = model.MaxBufferSize();
    return (model.PrewarmSamples() + block - 1) / block * block;
}

class TinyWaveNetTest : public ::testing::Test {
protected:
    std::unique_ptr<OptimizedDSP> LoadDocument(const nlohmann::json& document) {
        return Load(testing::WriteJson(folder / "tiny.nam", document));
    }
    testing::TempFolder folder;
};

TEST_F(TinyWaveNetTest, OneUnitNetworkComputesWhatItsWeightsSay) {
    auto model = LoadDocument(testing::TinyWaveNet());
    model->Reset(48000.0, 16);
    const std::vector<float> input{0.0f, 1.0f, -1.0f, 0.5f, 2.0f, -0.25f, 3.0f};
    std::vector<float> output(input.size());
    model->Process(input.data(), output.data(), static_cast<int>(input.size()));
    for (std::size_t t = 0; t < input.size(); ++t) {
        EXPECT_EQ(output[t], 2.5f * input[t] + 0.25f) << t;
    }
}

TEST_F(TinyWaveNetTest, ImpulseReachesTheOutputOnlyThroughTheTwoTaps) {
    auto model = LoadDocument(testing::TwoTapWaveNet());
    model->Reset(48000.0, 8);
    std::vector<float> input(20, 0.0f);
    input[0] = 1.0f;
    // Blocks of 8 put the second tap's read across a block boundary.
    const auto output = RunInBlocks(*model, input, {8});
    for (std::size_t t = 0; t < output.size(); ++t) {
        EXPECT_EQ(output[t], t == 0 ? 1.0f : (t == 3 ? 0.5f : 0.0f)) << t;
    }
}

TEST_F(TinyWaveNetTest, BlockSizesFromCallersAreKeptInRange) {
    auto model = LoadDocument(testing::TwoTapWaveNet());
    auto* wavenet = dynamic_cast<OptimizedWaveNetDSP*>(model.get());
    ASSERT_NE(wavenet, nullptr);

    model->Reset(48000.0, -5); // would loop forever in prewarm
    EXPECT_EQ(wavenet->MaxBufferSize(), 1);
    model->Reset(48000.0, 1 << 20); // would overrun the history
    EXPECT_EQ(wavenet->MaxBufferSize(), OptimizedDSP::kMaxBlockSize);

    // A block above the prepared size runs in pieces and equals the same stream in small blocks.
    model->Reset(48000.0, 4);
    const auto input = Noise(30, 3);
    std::vector<float> oneBlock(input.size());
    model->Process(input.data(), oneBlock.data(), static_cast<int>(input.size()));
    model->Reset(48000.0, 4);
    EXPECT_EQ(RunInBlocks(*model, input, {1}), oneBlock);

    std::vector<float> untouched(4, 7.0f);
    model->Process(input.data(), untouched.data(), -3);
    model->Process(input.data(), untouched.data(), 0);
    EXPECT_EQ(untouched, std::vector<float>(4, 7.0f));
}

TEST_F(TinyWaveNetTest, PrewarmBeforeAnyResetUsesBlocksOf4096) {
    auto model = LoadDocument(testing::TwoTapWaveNet());
    auto* wavenet = dynamic_cast<OptimizedWaveNetDSP*>(model.get());
    EXPECT_EQ(wavenet->MaxBufferSize(), 0);
    EXPECT_EQ(wavenet->PrewarmSamples(), 4);
    model->Prewarm();
    EXPECT_EQ(wavenet->MaxBufferSize(), 4096);
}

TEST_F(TinyWaveNetTest, LastHeadRowIsTheOnlyOneThatReachesTheOutput) {
    auto document = testing::TinyWaveNet();
    document["config"]["layers"][0]["head_size"] = 2;
    // head rows: [1], [1000] -> only the first counts.
    document["weights"] = {2.0, 1.0, 0.25, 0.5, 0.0, 0.0, 1.0, 1000.0, 1.0};
    auto model = LoadDocument(document);
    model->Reset(48000.0, 4);
    const float x = 0.5f;
    float y = 0.0f;
    model->Process(&x, &y, 1);
    EXPECT_EQ(y, 2.5f * x + 0.25f);
}

struct StreamCase {
    const char* what;
    std::vector<int> blocks;
    int maxBufferSize;
    SimdLevel level;
};

// 200k samples of noise through the standard-size model: every block schedule and every level
// this processor has must follow the double-precision reference, across the rewinds of the layer
// history (every 65,536 frames; the 100 + 65,536 schedule makes the rewound ranges overlap).
TEST(OptimizedWaveNetStreamTest, StandardModelFollowsTheReferenceAcrossRewinds) {
    const auto path = testing::TestModel("wavenet_a1_standard.nam");
    const auto input = Noise(200000, 11);
    // A WaveNet forgets everything older than its receptive field, so any prewarm at least that
    // long leaves the same state: one reference serves every case.
    std::vector<double> expected;
    std::vector<StreamCase> cases = {
        {"blocks of 512", {512}, 512, SimdLevel::Avx2},
        {"blocks of 64", {64}, 64, SimdLevel::Avx2},
        {"100 then whole buffers", {100, 65536}, 65536, SimdLevel::Avx2},
        {"odd blocks", {1, 7, 333, 2048, 5}, 2048, SimdLevel::Avx2},
    };
    for (const SimdLevel level : {SimdLevel::Avx, SimdLevel::Sse2, SimdLevel::Scalar}) {
        cases.push_back({"blocks of 96 at a lower level", {96}, 96, level});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.what << " level " << static_cast<int>(c.level));
        auto model = Load(path);
        model->UseSimdLevel(c.level);
        model->Reset(48000.0, c.maxBufferSize);
        if (expected.empty()) {
            expected = ReferenceOutput(path, input, PrewarmSilence(dynamic_cast<const OptimizedWaveNetDSP&>(*model)));
        }
        DenormalGuard guard;
        const auto output = RunInBlocks(*model, input, c.blocks);
        double worst = 0.0;
        std::size_t worstAt = 0;
        for (std::size_t t = 0; t < output.size(); ++t) {
            const double error = std::fabs(output[t] - expected[t]);
            if (!(error <= worst)) {
                worst = error;
                worstAt = t;
            }
        }
        EXPECT_LE(worst, 1e-5) << "at sample " << worstAt;
    }
}

// At one level the fused kernels sum every frame in the same order, so block size changes no bit.
TEST(OptimizedWaveNetStreamTest, StandardModelOutputDoesNotDependOnBlockSize) {
    const auto path = testing::TestModel("wavenet_a1_standard.nam");
    const auto input = Noise(70000, 5);
    std::vector<float> first;
    for (const std::vector<int>& blocks : std::vector<std::vector<int>>{{512}, {64}, {1, 5, 32, 3, 900}}) {
        auto model = Load(path);
        model->Reset(48000.0, 512);
        // The same prewarm for each: the state before the stream must not differ.
        const auto output = RunInBlocks(*model, input, blocks);
        if (first.empty()) {
            first = output;
        } else {
            EXPECT_EQ(output, first);
        }
    }
}

// The smaller models run the general path (gated arrays, channel counts other than 8 and 16,
// several activations, head size 2). ReLU networks reach large values, so the bound scales with
// the stream's peak.
TEST(OptimizedWaveNetStreamTest, GeneralPathModelsFollowTheReference) {
    const char* files[] = {"wavenet.nam", "rand_wavenet_gated_seed2.nam", "rand_wavenet_mixed_seed3.nam",
                           "slimmable_wavenet.nam", "rand_wavenet_a1std_seed1.nam"};
    const auto input = Noise(70000, 21);
    for (const char* file : files) {
        const auto path = testing::TestModel(file);
        std::vector<double> expected;
        for (const std::vector<int>& blocks : std::vector<std::vector<int>>{{256}, {37}}) {
            SCOPED_TRACE(::testing::Message() << file << " blocks " << blocks.front());
            auto model = Load(path);
            model->Reset(48000.0, 256);
            if (expected.empty()) {
                expected =
                    ReferenceOutput(path, input, PrewarmSilence(dynamic_cast<const OptimizedWaveNetDSP&>(*model)));
            }
            DenormalGuard guard;
            const auto output = RunInBlocks(*model, input, blocks);
            double worst = 0.0;
            double peak = 0.0;
            for (std::size_t t = 0; t < output.size(); ++t) {
                worst = std::max(worst, std::fabs(output[t] - expected[t]));
                peak = std::max(peak, std::fabs(expected[t]));
            }
            EXPECT_LE(worst, 1e-5 * std::max(1.0, peak)) << "peak " << peak;
        }
    }
}

TEST(OptimizedWaveNetStreamTest, GatedLayersIgnoreTheirActivationName) {
    const auto input = Noise(5000, 8);
    auto tanhModel = Load(testing::TestModel("rand_wavenet_gated_seed2.nam"));
    auto reluModel = Load(testing::TestModel("rand_wavenet_gated_relu_seed2.nam"));
    tanhModel->Reset(48000.0, 128);
    reluModel->Reset(48000.0, 128);
    EXPECT_EQ(RunInBlocks(*tanhModel, input, {128}), RunInBlocks(*reluModel, input, {128}));
}

TEST(OptimizedWaveNetStreamTest, AfterResetSilenceGivesTheSteadyOutputFromTheFirstSample) {
    for (const char* file : {"wavenet_a1_standard.nam", "rand_wavenet_mixed_seed3.nam"}) {
        auto model = Load(testing::TestModel(file));
        model->Reset(48000.0, 64);
        // Some sound first, so Reset has a history to replace.
        const auto sound = Noise(3000, 4);
        RunInBlocks(*model, sound, {64});
        model->Reset(48000.0, 64);
        const std::vector<float> silence(64, 0.0f);
        std::vector<float> output(64);
        model->Process(silence.data(), output.data(), 64);
        for (const float y : output) {
            EXPECT_EQ(y, output.front()) << file;
        }
    }
}

TEST(OptimizedWaveNetStreamTest, ProcessAllocatesNothing) {
    for (const bool fixedSizePaths : {true, false}) {
        for (const char* file :
             {"wavenet_a1_standard.nam", "rand_wavenet_gated_seed2.nam", "rand_wavenet_mixed_seed3.nam"}) {
            auto model = Load(testing::TestModel(file));
            dynamic_cast<OptimizedWaveNetDSP&>(*model).UseFixedSizePaths(fixedSizePaths);
            model->Reset(48000.0, 512);
            const auto input = Noise(2000, 9);
            std::vector<float> output(input.size());
            testing::AllocationScope scope;
            model->Process(input.data(), output.data(), 512);
            model->Process(input.data(), output.data(), 17);
            model->Process(input.data(), output.data(), 2000); // in pieces
            model->UseSimdLevel(SimdLevel::Scalar); // the layers pick their kernels again
            model->Process(input.data(), output.data(), 64);
            EXPECT_EQ(scope.Count(), 0u) << file << " fixed-size paths " << fixedSizePaths;
        }
    }
}

std::vector<SimdLevel> LevelsOfThisProcessor() {
    std::vector<SimdLevel> levels;
    for (const SimdLevel level : {SimdLevel::Scalar, SimdLevel::Sse2, SimdLevel::Avx, SimdLevel::Avx2}) {
        if (static_cast<int>(level) <= static_cast<int>(activations::GetSimdLevel())) {
            levels.push_back(level);
        }
    }
    return levels;
}

// The register-blocked paths for the standard capture shape (16 and 8 channels) against the general
// path, at every level this processor has: equal within float rounding, and at one level the same
// bits whatever the block size, since every frame sums its terms in the same order.
TEST(OptimizedWaveNetFixedSizeTest, FixedSizePathsFollowTheGeneralPathAtEveryBlockSize) {
    const auto input = Noise(6000, 13);
    for (const char* file : {"wavenet_a1_standard.nam", "rand_wavenet_a1std_seed1.nam"}) {
        for (const SimdLevel level : LevelsOfThisProcessor()) {
            SCOPED_TRACE(::testing::Message() << file << " level " << static_cast<int>(level));
            DenormalGuard guard;
            auto general = Load(testing::TestModel(file));
            auto& generalWaveNet = dynamic_cast<OptimizedWaveNetDSP&>(*general);
            general->UseSimdLevel(level);
            generalWaveNet.UseFixedSizePaths(false);
            EXPECT_EQ(generalWaveNet.FixedSizeLayerCount(), 0);
            general->Reset(48000.0, 1000);
            const auto expected = RunInBlocks(*general, input, {64});

            std::vector<float> first;
            for (const int block : {1, 17, 64, 1000}) {
                auto model = Load(testing::TestModel(file));
                auto& wavenet = dynamic_cast<OptimizedWaveNetDSP&>(*model);
                model->UseSimdLevel(level);
                EXPECT_EQ(wavenet.FixedSizeLayerCount(), 20) << "every layer has a fixed-size path";
                model->Reset(48000.0, 1000);
                const auto output = RunInBlocks(*model, input, {block});
                double worst = 0.0;
                for (std::size_t t = 0; t < output.size(); ++t) {
                    worst = std::max(worst, std::fabs(static_cast<double>(output[t]) - expected[t]));
                }
                EXPECT_LE(worst, 1e-6) << "block " << block;
                if (first.empty()) {
                    first = output;
                } else {
                    EXPECT_EQ(output, first) << "block " << block;
                }
            }
        }
    }
}

// Shapes without a fixed-size path (gated arrays, other channel counts, other activations) keep
// the general path, and switching the paths mid-stream continues the same history.
TEST(OptimizedWaveNetFixedSizeTest, OtherShapesKeepTheGeneralPathAndSwitchingKeepsTheHistory) {
    for (const char* file : {"rand_wavenet_gated_seed2.nam", "rand_wavenet_mixed_seed3.nam", "wavenet.nam"}) {
        auto model = Load(testing::TestModel(file));
        EXPECT_EQ(dynamic_cast<OptimizedWaveNetDSP&>(*model).FixedSizeLayerCount(), 0) << file;
    }
    const auto input = Noise(4000, 17);
    auto steady = Load(testing::TestModel("wavenet_a1_standard.nam"));
    auto switching = Load(testing::TestModel("wavenet_a1_standard.nam"));
    steady->Reset(48000.0, 256);
    switching->Reset(48000.0, 256);
    const auto expected = RunInBlocks(*steady, input, {256});
    std::vector<float> output(input.size());
    for (std::size_t position = 0, block = 0; position < input.size(); position += 256, ++block) {
        dynamic_cast<OptimizedWaveNetDSP&>(*switching).UseFixedSizePaths(block % 2 == 0);
        const int n = static_cast<int>(std::min<std::size_t>(256, input.size() - position));
        switching->Process(input.data() + position, output.data() + position, n);
    }
    for (std::size_t t = 0; t < output.size(); ++t) {
        ASSERT_NEAR(output[t], expected[t], 1e-6) << t;
    }
}

} // namespace
} // namespace guitarfx::nam
