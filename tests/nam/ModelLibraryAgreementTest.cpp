/*
 * Loads the shared model files through the platform layer and compares that layer's output with
 * the program's own optimized models. One test checks that each listed file either loads and gives
 * finite samples or is declined. The other two stream the same noise through both implementations
 * with CompareOnNoise and put a bound on the difference. Each test registers the layer's standard
 * factories before its first load.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iostream>

#include "nam/NamModelLoader.h"
#include "platform/nam/ModelLibrary.h"
#include "tests/effects/EffectRunner.h"
#include "tests/nam/NamTestFiles.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace namcore = platform::namcore;

enum class Expect { Loads, Declines };

struct FileRow {
    const char* file;
    Expect expect;
};

// Every shared model either loads through the library layer and runs, or is declined cleanly (no
// model, or an exception the nodes turn into a failed load).
TEST(ModelLibraryAgreementTest, EverySharedModelLoadsOrIsDeclined) {
    namcore::RegisterStandardFactories();
    const std::vector<FileRow> rows{
        {"A2.nam", Expect::Declines},
        {"wavenet_a2_max.nam", Expect::Declines},
        {"rand_linear_rf32_seed7.nam", Expect::Loads},
        {"lstm.nam", Expect::Loads},
        {"wavenet.nam", Expect::Loads},
        {"wavenet_a1_standard.nam", Expect::Loads},
        {"slimmable_wavenet.nam", Expect::Loads},
        {"rand_convnet_seed6.nam", Expect::Loads},
        {"rand_lstm_l1_h8_seed4.nam", Expect::Loads},
        {"rand_lstm_l2_h12_seed5.nam", Expect::Loads},
        {"rand_wavenet_a1std_seed1.nam", Expect::Loads},
        {"rand_wavenet_gated_seed2.nam", Expect::Loads},
        {"rand_wavenet_gated_relu_seed2.nam", Expect::Loads},
        {"rand_wavenet_mixed_seed3.nam", Expect::Loads},
    };
    // Counting the files on disk makes the test fail when a model is added without deciding in the
    // table what should happen to it.
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(testing::TestModel(""))) {
        seen += entry.path().extension() == ".nam" ? 1 : 0;
    }
    EXPECT_EQ(seen, rows.size()) << "a model file without a row";

    const auto input = testing::Noise(512, 9);
    // The layer processes doubles, so the float noise is widened once and reused for each row.
    const std::vector<double> samples(input.begin(), input.end());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const auto path = testing::TestModel(row.file);
        std::unique_ptr<namcore::DSP> model;
        bool threw = false;
        // A thrown exception is one of the two accepted ways to decline, so it is recorded here
        // instead of ending the test; the other is a null model.
        try {
            model = namcore::LoadModel(path);
        } catch (const std::exception&) {
            threw = true;
        }
        if (row.expect == Expect::Declines) {
            EXPECT_TRUE(threw || model == nullptr);
            continue;
        }
        ASSERT_NE(model, nullptr);
        model->Reset(48000.0, 512);
        std::vector<double> output(samples.size());
        model->Process(samples.data(), output.data(), static_cast<int>(samples.size()));
        for (double y : output) {
            ASSERT_TRUE(std::isfinite(y));
        }
    }
}

// Largest difference between the own optimized model and the layer's reference on one noise
// stream, after both settled on silence, relative to the reference's peak.
struct Difference {
    double largest = 0.0;
    double peak = 0.0;
};

// Streams 8192 samples as 32 blocks of 256 through both models and expects a file that both
// loaders accept. The models keep their state from block to block, so an error that builds up over
// time is caught too.
Difference CompareOnNoise(const std::filesystem::path& path) {
    auto own = nam::LoadOptimizedNamModel(path);
    auto reference = namcore::LoadModel(path);
    own->Reset(48000.0, 256);
    reference->Reset(48000.0, 256);
    const auto input = testing::Noise(8192, 21);
    Difference difference;
    std::vector<float> ownOut(256);
    std::vector<double> refIn(256);
    std::vector<double> refOut(256);
    for (std::size_t start = 0; start < input.size(); start += 256) {
        own->Process(input.data() + start, ownOut.data(), 256);
        // Widening a float to a double is exact, so both models receive the same signal.
        for (std::size_t i = 0; i < 256; ++i) {
            refIn[i] = input[start + i];
        }
        reference->Process(refIn.data(), refOut.data(), 256);
        for (std::size_t i = 0; i < 256; ++i) {
            // The difference is kept as an absolute value. The peak comes from the reference only,
            // so callers can scale their bound without depending on the model under test.
            difference.largest = std::max(difference.largest, std::fabs(static_cast<double>(ownOut[i]) - refOut[i]));
            difference.peak = std::max(difference.peak, std::fabs(refOut[i]));
        }
    }
    return difference;
}

TEST(ModelLibraryAgreementTest, ReluWaveNetMatchesTheOptimizedModel) {
    namcore::RegisterStandardFactories();
    EXPECT_LT(CompareOnNoise(testing::TestModel("slimmable_wavenet.nam")).largest, 1e-4);
}

// Tanh models differ only by the optimized model's fast activation formulas: with every plain
// layer switched to ReLU the two paths agree again.
TEST(ModelLibraryAgreementTest, TanhModelsDifferByTheFastActivationsOnly) {
    namcore::RegisterStandardFactories();
    testing::TempFolder folder;
    for (const char* file : {"wavenet.nam", "wavenet_a1_standard.nam", "rand_wavenet_a1std_seed1.nam",
                             "rand_wavenet_gated_seed2.nam", "lstm.nam", "rand_lstm_l2_h12_seed5.nam"}) {
        SCOPED_TRACE(file);
        const Difference tanh = CompareOnNoise(testing::TestModel(file));
        std::cout << "[ largest ] " << file << ": " << tanh.largest << " (peak " << tanh.peak << ")" << std::endl;
        RecordProperty(file, std::to_string(tanh.largest));
        // With a peak of 0.5, for example, the difference has to stay below 0.1.
        EXPECT_LT(tanh.largest, 0.2 * tanh.peak); // a sanity bound; the figure is reported

        std::ifstream stream(testing::TestModel(file));
        nlohmann::json document = nlohmann::json::parse(stream);
        // Only ungated WaveNets go on to the ReLU comparison. The architecture is tested first, so
        // the layer list is read only for WaveNets, and a layer without a "gated" entry counts as
        // ungated.
        if (document["architecture"] != "WaveNet" || document["config"]["layers"][0].value("gated", false)) {
            continue;
        }
        for (auto& layer : document["config"]["layers"]) {
            layer["activation"] = "ReLU";
        }
        // Only the activation names change and the weights stay, so the result need not sound like
        // an amp; it matters only that both loaders read the same file. Each pass overwrites
        // relu.nam.
        const Difference relu = CompareOnNoise(testing::WriteJson(folder / "relu.nam", document));
        // ReLU has no upper limit, so the output can grow large. The bound is 1e-5 up to a peak of
        // 1 and scales with the peak beyond that: a peak of 20 allows 2e-4.
        EXPECT_LT(relu.largest, 1e-5 * std::max(1.0, relu.peak));
    }
}

} // namespace
} // namespace guitarfx
