/*
 * Exercises model loading end to end: a JSON document is written to a temporary file, loaded
 * through the factory for its architecture, reset and run on a few samples. Small hand-set weights
 * make the expected output a formula that can be worked out on paper, so a wrong weight order or
 * delay shows up as a wrong number. Other tests pin down which files give a null model and which
 * throw, how rate and levels are read, and how long a history a file may ask for. The fixture
 * registers the factories before each test, and models are reset before they process samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "platform/nam/ModelLibrary.h"
#include "tests/nam/NamTestFiles.h"
#include "tests/support/TempFolder.h"

namespace guitarfx::platform::namcore {
namespace {

using nlohmann::json;

class ModelLibraryTest : public ::testing::Test {
protected:
    // Runs before every test in the same process, so registering the standard factories has to
    // tolerate being repeated.
    void SetUp() override { RegisterStandardFactories(); }

    // Goes through a real file so that parsing is covered too. A null model is passed on unreset,
    // which lets tests check for a declined document, and exceptions from LoadModel reach the
    // caller.
    std::unique_ptr<DSP> LoadDocument(const json& document) {
        auto model = LoadModel(testing::WriteJson(folder / "model.nam", document));
        if (model) {
            model->Reset(48000.0, 64);
        }
        return model;
    }

    // Processes the whole input as one block and does not reset the model, so a second call on the
    // same model would continue from the state the first one left.
    static std::vector<double> Run(DSP& model, const std::vector<double>& input) {
        std::vector<double> output(input.size());
        model.Process(input.data(), output.data(), static_cast<int>(input.size()));
        return output;
    }

    testing::TempFolder folder;
};

// One channel, dilation 2: y = 0.1 + 2 * (0.5 x[t-2] + 1.0 x[t] + 0.25).
json OneChannelConvNet(bool batchnorm) {
    // With batch norm the list has no convolution bias: after the two taps come the five
    // normalisation values, then head weight and head bias. The square root of 3.75 + 0.25 is the
    // divisor 2.
    json document{{"architecture", "ConvNet"},
                  {"config", {{"channels", 1}, {"dilations", {2}}, {"batchnorm", batchnorm}, {"activation", "Linear"}}}};
    if (batchnorm) {
        // mean 0.5, variance 3.75, weight 4, bias 1, eps 0.25: (s - 0.5) / 2 * 4 + 1 = 2 s
        document["weights"] = {0.5, 1.0, 0.5, 3.75, 4.0, 1.0, 0.25, 2.0, 0.1};
    } else {
        // Older tap, current tap, bias, head weight, head bias. An input of 1 at t = 0 gives 0.1 +
        // 2 * (1 + 0.25) = 2.6 there, and 0.1 + 2 * (0.5 + 0.25) = 1.6 two samples later.
        document["weights"] = {0.5, 1.0, 0.25, 2.0, 0.1};
    }
    return document;
}

TEST_F(ModelLibraryTest, ConvNetTakesTapZeroAsTheOlderSampleAndAppliesBiasOrBatchNorm) {
    const std::vector<double> input{1.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0};
    auto plain = LoadDocument(OneChannelConvNet(false));
    ASSERT_NE(plain, nullptr);
    const auto out = Run(*plain, input);
    for (std::size_t t = 0; t < input.size(); ++t) {
        // Samples before the start count as silence. The two pulses in the input, at 0 and 3, are
        // further apart than the dilation, so their direct and delayed parts never overlap.
        const double older = t >= 2 ? input[t - 2] : 0.0;
        EXPECT_NEAR(out[t], 0.1 + 2.0 * (0.5 * older + input[t] + 0.25), 1e-5) << t;
    }

    auto normalised = LoadDocument(OneChannelConvNet(true));
    ASSERT_NE(normalised, nullptr);
    const auto outBn = Run(*normalised, input);
    for (std::size_t t = 0; t < input.size(); ++t) {
        const double older = t >= 2 ? input[t - 2] : 0.0;
        // The normalisation cancels its own offset, so the 0.25 of the plain case is gone and the
        // sum is doubled: at t = 0 this is 0.1 + 2 * 2 = 4.1.
        EXPECT_NEAR(outBn[t], 0.1 + 2.0 * (2.0 * (0.5 * older + input[t])), 1e-5) << t;
    }
}

TEST_F(ModelLibraryTest, ConvNetWeightsRunOutChannelThenInChannelThenTap) {
    // Block 1 (1 -> 2): out 0 = x[t], out 1 = 3 x[t-1]. Block 2 (2 -> 2): out 0 = in 1 now,
    // out 1 = in 0 one back. Head 1, 10: y = 3 x[t-1] + 10 x[t-1].
    json document{{"architecture", "ConvNet"},
                  {"config", {{"channels", 2}, {"dilations", {1, 1}}, {"batchnorm", false}, {"activation", "Linear"}}},
                  {"weights",
                   {0.0, 1.0, 3.0, 0.0, 0.0, 0.0,                          // block 1: weights, biases
                    0.0, 0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0,      // block 2: weights, biases
                    1.0, 10.0, 0.0}}};                                     // head
    auto model = LoadDocument(document);
    ASSERT_NE(model, nullptr);
    // The pulse leaves block 1 as 1 on channel 0 at once and as 3 on channel 1 one sample later.
    // Block 2 brings both to t = 1, where the head gives 1 * 3 + 10 * 1 = 13. The unequal factors
    // make swapped channels visible: exchanging the head weights would give 31.
    const auto out = Run(*model, {1.0, 0.0, 0.0, 0.0});
    EXPECT_DOUBLE_EQ(out[0], 0.0);
    EXPECT_DOUBLE_EQ(out[1], 13.0);
    EXPECT_DOUBLE_EQ(out[2], 0.0);
    EXPECT_DOUBLE_EQ(out[3], 0.0);
}

TEST_F(ModelLibraryTest, WaveNetRunsTheLayoutOfTheFileWithExactActivations) {
    auto linear = LoadDocument(testing::TinyWaveNet());
    ASSERT_NE(linear, nullptr);
    auto twoTap = LoadDocument(testing::TwoTapWaveNet());
    ASSERT_NE(twoTap, nullptr);
    json tanhDocument = testing::TinyWaveNet();
    // The same weights with another activation, so the expected output is the tanh of the linear
    // one.
    tanhDocument["config"]["layers"][0]["activation"] = "Tanh";
    auto withTanh = LoadDocument(tanhDocument);
    ASSERT_NE(withTanh, nullptr);

    const std::vector<double> input{0.0, 1.0, -1.0, 0.5, 2.0, -0.25, 3.0, 0.0};
    const auto a = Run(*linear, input);
    const auto b = Run(*twoTap, input);
    const auto c = Run(*withTanh, input);
    for (std::size_t t = 0; t < input.size(); ++t) {
        EXPECT_NEAR(a[t], 2.5 * input[t] + 0.25, 1e-5) << t;
        // The second tap reaches three samples back: at t = 4 the result is 2.0 + 0.5 * input[1] =
        // 2.5.
        EXPECT_NEAR(b[t], input[t] + (t >= 3 ? 0.5 * input[t - 3] : 0.0), 1e-5) << t;
        EXPECT_NEAR(c[t], std::tanh(2.5 * input[t] + 0.25), 1e-5) << t;
    }
}

TEST_F(ModelLibraryTest, StateCarriesAcrossCallsWhateverTheBlockSize) {
    auto whole = LoadModel(testing::TestModel("wavenet.nam"));
    auto pieces = LoadModel(testing::TestModel("wavenet.nam"));
    ASSERT_NE(whole, nullptr);
    whole->Reset(48000.0, 4096);
    // Reset is given 1 here although blocks of 7 follow, so Process has to cope with blocks larger
    // than the size announced.
    pieces->Reset(48000.0, 1);
    std::vector<double> input(300);
    for (std::size_t i = 0; i < input.size(); ++i) {
        input[i] = 0.5 * std::sin(0.05 * static_cast<double>(i));
    }
    const auto expected = Run(*whole, input);
    std::vector<double> actual(input.size());
    for (std::size_t start = 0; start < input.size(); start += 7) {
        // 300 samples make 42 blocks of 7 and a last one of 6, so the final length is clipped to
        // what is left.
        const int n = static_cast<int>(std::min<std::size_t>(7, input.size() - start));
        pieces->Process(input.data() + start, actual.data() + start, n);
    }
    // Compared exactly, without a tolerance: splitting the input must not change even the
    // rounding.
    EXPECT_EQ(actual, expected);
}

TEST_F(ModelLibraryTest, RateAndLevelsComeFromTopLevelRateAndDbuMetadata) {
    json document = testing::TinyWaveNet();
    document["sample_rate"] = 44100;
    // The last two keys are decoys. Their values differ from the real ones, so reading a level or
    // rate from the wrong key would fail the checks below.
    document["metadata"] = {{"input_level_dbu", 18.3}, {"output_level_dbu", 12.3}, {"loudness", -20.5},
                            {"input_level", 1.0}, {"expected_sample_rate", 96000}};
    auto model = LoadDocument(document);
    ASSERT_NE(model, nullptr);
    EXPECT_DOUBLE_EQ(model->GetExpectedSampleRate(), 44100.0);
    ASSERT_TRUE(model->HasInputLevel());
    EXPECT_DOUBLE_EQ(model->GetInputLevel(), 18.3);
    ASSERT_TRUE(model->HasOutputLevel());
    EXPECT_DOUBLE_EQ(model->GetOutputLevel(), 12.3);
    ASSERT_TRUE(model->HasLoudness());
    EXPECT_DOUBLE_EQ(model->GetLoudness(), -20.5);

    json bare = testing::TinyWaveNet();
    // A rate inside the config does not count as the model's rate.
    bare["config"]["sample_rate"] = 48000;
    auto unknown = LoadDocument(bare);
    ASSERT_NE(unknown, nullptr);
    // Zero or less is how a model reports that its file gave no rate; the levels have separate Has
    // methods for that.
    EXPECT_LE(unknown->GetExpectedSampleRate(), 0.0);
    EXPECT_FALSE(unknown->HasInputLevel());
    EXPECT_FALSE(unknown->HasOutputLevel());
    EXPECT_FALSE(unknown->HasLoudness());
}

TEST_F(ModelLibraryTest, DeclinesWhatItDoesNotKnowAndThrowsForMalformedContent) {
    // A missing file, an unregistered architecture and an absent architecture name give null, not
    // an exception.
    EXPECT_EQ(LoadModel(folder / "missing.nam"), nullptr);
    json container = testing::TinyWaveNet();
    container["architecture"] = "SlimmableContainer";
    EXPECT_EQ(LoadDocument(container), nullptr);
    json unnamed = testing::TinyWaveNet();
    unnamed.erase("architecture");
    EXPECT_EQ(LoadDocument(unnamed), nullptr);

    EXPECT_ANY_THROW(LoadModel(testing::WriteText(folder / "text.nam", "not a model")));
    json longList = testing::TinyWaveNet();
    // The weight list must be used up exactly: one value too many is refused just like one too
    // few.
    longList["weights"].push_back(1.0);
    EXPECT_THROW(LoadDocument(longList), std::runtime_error);
    json shortList = testing::TinyWaveNet();
    shortList["weights"].erase(shortList["weights"].size() - 1);
    EXPECT_THROW(LoadDocument(shortList), std::runtime_error);
    json convLong = OneChannelConvNet(false);
    convLong["weights"].push_back(0.0);
    EXPECT_THROW(LoadDocument(convLong), std::runtime_error);
    json unknownActivation = testing::TinyWaveNet();
    unknownActivation["config"]["layers"][0]["activation"] = "Cosine";
    EXPECT_THROW(LoadDocument(unknownActivation), std::runtime_error);
    // Sizes from the file never size an allocation before the weights prove them.
    for (const auto& [key, value] : std::vector<std::pair<std::string, json>>{
             {"channels", 60000}, {"channels", 2000000000}, {"dilations", {2000000000}}, {"kernel_size", -1}}) {
        // Each round changes one size and leaves the tiny weight list alone, so the claimed layout
        // cannot match it.
        json huge = testing::TinyWaveNet();
        huge["config"]["layers"][0][key] = value;
        EXPECT_THROW(LoadDocument(huge), std::runtime_error) << key;
    }
    json badChain = testing::TinyWaveNet();
    badChain["config"]["layers"][0]["input_size"] = 2;
    EXPECT_ANY_THROW(LoadDocument(badChain));
}

// Each reset feeds the model silence for its receptive field, or half a second at its rate: a few
// bytes of a file must not make that minutes long.
TEST_F(ModelLibraryTest, SettlingStaysBoundedWhateverTheFileClaims) {
    json longField = testing::TwoTapWaveNet();
    // With two taps per layer the field is 1 + 40000 + 40000 = 80001 samples. The weight list
    // below has the right length of 15, so the load cannot fail for a wrong count instead.
    longField["config"]["layers"][0]["dilations"] = {40000, 40000};
    // rechannel | per layer: taps 2, bias, mixin, residual, residual bias | head | head scale
    longField["weights"] = std::vector<double>(1 + 2 * 6 + 1 + 1, 0.5);
    // The message is checked as well as the type, since other load failures also throw
    // runtime_error.
    try {
        LoadDocument(longField);
        ADD_FAILURE() << "a receptive field of 80,001 samples loaded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "receptive field too long");
    }
    json atTheLimit = testing::TwoTapWaveNet();
    // One layer gives a field of 1 + 65535 = 65536 samples, which is still accepted. A longer
    // dilation needs no further weights.
    atTheLimit["config"]["layers"][0]["dilations"] = {65535};
    EXPECT_NE(LoadDocument(atTheLimit), nullptr);

    json claimed = testing::SmallLstm();
    claimed["sample_rate"] = 1e300;
    json highest = testing::SmallLstm();
    highest["sample_rate"] = 192000;
    auto claimedModel = LoadDocument(claimed);
    auto highestModel = LoadDocument(highest);
    ASSERT_NE(claimedModel, nullptr);
    ASSERT_NE(highestModel, nullptr);
    const std::vector<double> input{0.5, -0.25, 0.75};
    // An absurd rate must settle exactly as 192000 does. At that rate half a second is 96000
    // samples, so loading ends promptly and the recurrent state, and with it the output, is the
    // same.
    EXPECT_EQ(Run(*claimedModel, input), Run(*highestModel, input));
}

TEST_F(ModelLibraryTest, LstmWithoutLayersPassesItsInput) {
    json document = testing::SmallLstm();
    document["config"]["num_layers"] = 0;
    // Three values remain in the list, yet the output must equal the input, so they have no effect
    // on the samples.
    document["weights"] = {0.8, -0.6, 0.05};
    auto model = LoadDocument(document);
    ASSERT_NE(model, nullptr);
    const std::vector<double> input{0.25, -1.0, 3.0};
    EXPECT_EQ(Run(*model, input), input);
}

TEST_F(ModelLibraryTest, ArchitectureFactoriesCanBeAddedAndReplaced) {
    EXPECT_TRUE(HasFactory("WaveNet"));
    EXPECT_TRUE(HasFactory("LSTM"));
    EXPECT_TRUE(HasFactory("ConvNet"));
    EXPECT_TRUE(HasFactory("Linear"));
    // Has to come before the registration below, which makes this name known.
    EXPECT_FALSE(HasFactory("TestDoubler"));
    class Doubler : public DSP {
        void ProcessBlock(const double* input, double* output, int numFrames) override {
            for (int t = 0; t < numFrames; ++t) {
                output[t] = 2.0 * input[t];
            }
        }
        // There is no state to clear and no history to settle, so both overrides are trivial.
        void ClearState() override {}
        long long SettleSamples() const override { return 0; }
    };
    // The factory ignores the config and weights it is given, so the rest of the borrowed WaveNet
    // document does not matter.
    RegisterFactory("TestDoubler", [](const json&, const std::vector<double>&) { return std::make_unique<Doubler>(); });
    json document = testing::TinyWaveNet();
    document["architecture"] = "TestDoubler";
    auto model = LoadDocument(document);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(Run(*model, {1.5}), std::vector<double>{3.0});
}

TEST_F(ModelLibraryTest, TwoThreadsLoadAtOnce) {
    // Each thread fills its own vector and uses its own models, so only what the library itself
    // shares between loads is put to the test. Registration is repeated here to run concurrently
    // too.
    auto loadMany = [](std::vector<double>& results) {
        RegisterStandardFactories();
        for (int i = 0; i < 4; ++i) {
            auto model = LoadModel(testing::TestModel(i % 2 == 0 ? "wavenet.nam" : "lstm.nam"));
            model->Reset(48000.0, 16);
            const double input = 0.25;
            double output = 0.0;
            model->Process(&input, &output, 1);
            results.push_back(output);
        }
    };
    std::vector<double> first;
    std::vector<double> second;
    std::thread other([&] { loadMany(second); });
    loadMany(first);
    // The second vector may be read only after the join. Both hold the outputs in the same order
    // of models, so they can be compared directly.
    other.join();
    EXPECT_EQ(first, second);
}

} // namespace
} // namespace guitarfx::platform::namcore
