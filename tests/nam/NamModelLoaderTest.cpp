/*
 * Starts from small valid documents, changes one thing at a time, writes the result to disk and
 * checks which of three outcomes the loader gives: a model, null or an exception. Null means a
 * well-formed file the optimized models do not run; malformed content throws. The later tests use
 * the shared model files, where whatever gets built is also reset and run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "nam/NamModelLoader.h"
#include "nam/OptimizedLSTMDSP.h"
#include "nam/OptimizedWaveNetDSP.h"
#include "tests/nam/NamTestFiles.h"
#include "tests/support/TempFolder.h"

namespace guitarfx::nam {
namespace {

using nlohmann::json;
using testing::TempFolder;

// The comparison is case-sensitive and takes the whole text, so a trailing space or lower case
// already gives Unknown. The Cat names share the plain names' values.
TEST(ParseNamArchitectureTest, ClassifiesWholeTextsExactly) {
    const std::pair<const char*, NamArchitecture> cases[] = {
        {"WaveNet", NamArchitecture::WaveNet}, {"CatWaveNet", NamArchitecture::WaveNet},
        {"LSTM", NamArchitecture::LSTM},       {"CatLSTM", NamArchitecture::LSTM},
        {"ConvNet", NamArchitecture::ConvNet}, {"Linear", NamArchitecture::Linear},
        {"wavenet", NamArchitecture::Unknown}, {"WaveNet ", NamArchitecture::Unknown},
        {"", NamArchitecture::Unknown},        {"SlimmableContainer", NamArchitecture::Unknown},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ParseNamArchitecture(text), expected) << '"' << text << '"';
    }
}

class NamModelLoaderTest : public ::testing::Test {
protected:
    // Each call overwrites the same file, so a document has to be loaded before the next one is
    // written.
    std::filesystem::path Write(const json& document) { return testing::WriteJson(folder / "model.nam", document); }
    TempFolder folder;
};

TEST_F(NamModelLoaderTest, ArchitecturesThatAreNotBuiltAreDeclined) {
    json noArchitecture = testing::TinyWaveNet();
    noArchitecture.erase("architecture");
    // Each lambda is called on the spot and edits its own fresh document, so no change leaks into
    // the next entry.
    const std::vector<json> declined = {
        [] { auto d = testing::TinyWaveNet(); d["architecture"] = "ConvNet"; return d; }(),
        [] { auto d = testing::TinyWaveNet(); d["architecture"] = "Linear"; return d; }(),
        [] { auto d = testing::TinyWaveNet(); d["architecture"] = "wavenet"; return d; }(),
        [] { auto d = testing::TinyWaveNet(); d["architecture"] = "SlimmableContainer"; return d; }(),
        noArchitecture,
    };
    for (const auto& document : declined) {
        EXPECT_EQ(LoadOptimizedNamModel(Write(document)), nullptr) << document.value("architecture", "(none)");
    }
    // A file that is not there is declined with null, unlike a file that exists but cannot be
    // parsed.
    EXPECT_EQ(LoadOptimizedNamModel(folder / "missing.nam"), nullptr);
}

TEST_F(NamModelLoaderTest, CatArchitecturesBuildTheSameModels) {
    auto wavenet = testing::TinyWaveNet();
    wavenet["architecture"] = "CatWaveNet";
    // The temporary model lives until the end of this statement, which is long enough to compare
    // the cast pointer with null. Keeping the pointer would leave it dangling.
    EXPECT_NE(dynamic_cast<OptimizedWaveNetDSP*>(LoadOptimizedNamModel(Write(wavenet)).get()), nullptr);
    auto lstm = testing::SmallLstm();
    lstm["architecture"] = "CatLSTM";
    EXPECT_NE(dynamic_cast<OptimizedLSTMDSP*>(LoadOptimizedNamModel(Write(lstm)).get()), nullptr);
}

// One way to damage a valid document, with the text its exception should contain.
struct MalformedCase {
    const char* what;
    std::function<void(json&)> spoil;
    const char* message; // a part of the error text, or empty
};

// Wrong types are errors even in descriptive fields such as the author. A WaveNet must also use up
// its weight list exactly: one too many fails just as one too few does.
TEST_F(NamModelLoaderTest, MalformedContentThrows) {
    const MalformedCase cases[] = {
        {"null name", [](json& d) { d["metadata"] = {{"name", nullptr}}; }, ""},
        {"numeric author", [](json& d) { d["metadata"] = {{"author", 3}}; }, ""},
        {"null input level", [](json& d) { d["metadata"] = {{"input_level", nullptr}}; }, ""},
        {"text loudness", [](json& d) { d["metadata"] = {{"loudness", "-20"}}; }, ""},
        {"null expected rate", [](json& d) { d["metadata"] = {{"expected_sample_rate", nullptr}}; }, ""},
        {"text config rate", [](json& d) { d["config"]["sample_rate"] = "48k"; }, ""},
        {"numeric version", [](json& d) { d["version"] = 5; }, ""},
        {"numeric architecture", [](json& d) { d["architecture"] = 1; }, ""},
        {"text weight", [](json& d) { d["weights"][0] = "2"; }, ""},
        {"boolean weight", [](json& d) { d["weights"][0] = true; }, ""},
        {"layer without kernel size", [](json& d) { d["config"]["layers"][0].erase("kernel_size"); }, ""},
        {"text gated", [](json& d) { d["config"]["layers"][0]["gated"] = "yes"; }, ""},
        {"no layers", [](json& d) { d["config"].erase("layers"); }, ""},
        {"one weight too many", [](json& d) { d["weights"].push_back(0.5); }, "Weight mismatch: not all weights consumed"},
        {"head scale missing", [](json& d) { d["weights"].erase(d["weights"].size() - 1); }, "Weight mismatch"},
        {"no weights", [](json& d) { d.erase("weights"); }, "Weight mismatch"},
        // Steps before the architecture decides still check their values.
        {"ConvNet with a text weight", [](json& d) { d["architecture"] = "ConvNet"; d["weights"][1] = "x"; }, ""},
    };
    for (const auto& c : cases) {
        // A new document per case keeps the damage from adding up.
        json document = testing::TinyWaveNet();
        c.spoil(document);
        const auto path = Write(document);
        try {
            LoadOptimizedNamModel(path);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const std::exception& e) {
            // An empty message is found at position 0 in any text, so those cases merely require
            // that something is thrown.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST_F(NamModelLoaderTest, TextThatIsNotAJsonObjectThrows) {
    // The array and the quoted name are valid JSON, yet they throw as well, because the top level
    // has to be an object.
    for (const char* text : {"", "{\"architecture\": \"WaveNet\"", "[1, 2, 3]", "\"WaveNet\"", "not json"}) {
        const auto path = testing::WriteText(folder / "bad.nam", text);
        EXPECT_ANY_THROW(LoadOptimizedNamModel(path)) << text;
    }
}

// The LSTM path is looser than the WaveNet one: a short weight list throws, but surplus weights at
// the end are accepted.
TEST_F(NamModelLoaderTest, LstmWithoutARequiredSizeThrowsAndExtraWeightsAreIgnored) {
    for (const char* key : {"num_layers", "input_size", "hidden_size"}) {
        json document = testing::SmallLstm();
        document["config"].erase(key);
        // The expected type is what nlohmann raises when a value of the wrong kind, such as null,
        // is read as a number. A lookup through at() would raise out_of_range instead and fail
        // this check.
        EXPECT_THROW(LoadOptimizedNamModel(Write(document)), json::type_error) << key;
    }
    json shortList = testing::SmallLstm();
    // Dropping a single weight is enough, as it leaves the last read without a value.
    shortList["weights"].erase(shortList["weights"].size() - 1);
    EXPECT_THROW(LoadOptimizedNamModel(Write(shortList)), std::runtime_error);

    json longList = testing::SmallLstm();
    longList["weights"].push_back(9.0);
    longList["weights"].push_back(9.0);
    EXPECT_NE(LoadOptimizedNamModel(Write(longList)), nullptr);
}

TEST_F(NamModelLoaderTest, MetadataAndSampleRateFollowTheirKeys) {
    struct Case {
        const char* what;
        std::function<void(json&)> edit;
        // -1 means that the file states no rate this loader reads. A top-level sample_rate counts
        // as none here, although the library-backed node does take its rate from there.
        double rate;
        // Empty when the key is absent, which keeps an unknown level apart from a level of 0 dB.
        std::optional<double> inputLevel;
        std::optional<double> outputLevel;
        std::optional<double> loudness;
        const char* name;
    };
    const Case cases[] = {
        {"nothing", [](json&) {}, -1.0, {}, {}, {}, ""},
        {"config rate", [](json& d) { d["config"]["sample_rate"] = 44100; }, 44100.0, {}, {}, {}, ""},
        {"top-level rate only", [](json& d) { d["sample_rate"] = 48000; }, -1.0, {}, {}, {}, ""},
        {"metadata rate wins",
         [](json& d) {
             // Both places give a rate, so the test can tell which one wins: the metadata's 96000.
             d["config"]["sample_rate"] = 44100;
             d["metadata"] = {{"expected_sample_rate", 96000.0}};
         },
         96000.0, {}, {}, {}, ""},
        {"metadata without a rate keeps the config's",
         [](json& d) {
             d["config"]["sample_rate"] = 44100.0;
             // An empty metadata object must not reset the rate already taken from the config.
             d["metadata"] = json::object();
         },
         44100.0, {}, {}, {}, ""},
        {"levels",
         [](json& d) {
             // The output level is an integer on purpose: -3 has to arrive as -3.0.
             d["metadata"] = {{"name", "Amp"}, {"author", "Me"}, {"input_level", 12.5}, {"output_level", -3},
                              {"loudness", -18.25}};
         },
         -1.0, 12.5, -3.0, -18.25, "Amp"},
        {"dBu keys are not levels",
         [](json& d) { d["metadata"] = {{"input_level_dbu", 18.3}, {"output_level_dbu", 12.3}}; }, -1.0, {}, {}, {},
         ""},
    };
    for (const auto& c : cases) {
        json document = testing::TinyWaveNet();
        c.edit(document);
        const auto model = LoadOptimizedNamModel(Write(document));
        ASSERT_NE(model, nullptr) << c.what;
        EXPECT_EQ(model->expectedSampleRate, c.rate) << c.what;
        EXPECT_EQ(model->inputLevel, c.inputLevel) << c.what;
        EXPECT_EQ(model->outputLevel, c.outputLevel) << c.what;
        EXPECT_EQ(model->loudness, c.loudness) << c.what;
        EXPECT_EQ(model->name, c.name) << c.what;
    }
}

// These documents are well-formed, so they give null and not an exception. Most edits leave the
// weight list as it was, so the shape has to be judged before weights are consumed, or a mismatch
// would throw first. The huge dilation also tests the arithmetic: (3 - 1) * 2,000,000,000 does not
// fit a 32-bit int.
TEST_F(NamModelLoaderTest, ShapesTheModelsCannotRunAreDeclinedBeforeAllocating) {
    const std::vector<std::pair<const char*, std::function<void(json&)>>> cases = {
        {"first input size 2", [](json& d) { d["config"]["layers"][0]["input_size"] = 2; }},
        {"condition size 2", [](json& d) { d["config"]["layers"][0]["condition_size"] = 2; }},
        {"no dilations", [](json& d) { d["config"]["layers"][0]["dilations"] = json::array(); }},
        {"dilation 0", [](json& d) { d["config"]["layers"][0]["dilations"] = {0}; }},
        {"kernel size 0", [](json& d) { d["config"]["layers"][0]["kernel_size"] = 0; }},
        {"negative channels", [](json& d) { d["config"]["layers"][0]["channels"] = -4; }},
        {"head size 0", [](json& d) { d["config"]["layers"][0]["head_size"] = 0; }},
        {"empty layer list", [](json& d) { d["config"]["layers"] = json::array(); }},
        {"a terabyte of history",
         [](json& d) {
             d["config"]["layers"][0]["channels"] = 500;
             // At 500 channels a residual matrix has 250,000 entries, so 5000 layers would need
             // 1.25 billion weights for those alone.
             d["config"]["layers"][0]["dilations"] = std::vector<int>(5000, 1);
         }},
        {"huge dilation", [](json& d) { d["config"]["layers"][0]["kernel_size"] = 3; d["config"]["layers"][0]["dilations"] = {2000000000}; }},
        // Every reset feeds the receptive field through the model: 80,001 samples from a few bytes.
        {"receptive field beyond 65,536 samples",
         [](json& d) {
             d["config"]["layers"][0]["kernel_size"] = 2;
             // Two taps reach back 40,000 samples per layer: 40,000 + 40,000 + 1 = 80,001. Either
             // layer alone would stay below the limit, so this shows that the sum is checked.
             d["config"]["layers"][0]["dilations"] = {40000, 40000};
         }},
        {"second array input does not match",
         [](json& d) {
             auto second = d["config"]["layers"][0];
             // An array's input has to be as wide as the previous array's channels; the copied
             // entry is otherwise unchanged.
             second["input_size"] = 2;
             d["config"]["layers"].push_back(second);
         }},
    };
    for (const auto& [what, edit] : cases) {
        json document = testing::TinyWaveNet();
        edit(document);
        EXPECT_EQ(LoadOptimizedNamModel(Write(document)), nullptr) << what;
    }
    json lstm = testing::SmallLstm();
    lstm["config"]["input_size"] = 2;
    EXPECT_EQ(LoadOptimizedNamModel(Write(lstm)), nullptr);
    // Put back to the valid value, so that the negative layer count is the one remaining reason to
    // decline.
    lstm["config"]["input_size"] = 1;
    lstm["config"]["num_layers"] = -1;
    EXPECT_EQ(LoadOptimizedNamModel(Write(lstm)), nullptr);
}

// The largest field that is still accepted: one layer with two taps gives 65,535 + 1 = 65,536.
// Dilation does not affect the number of weights, so the list still fits.
TEST_F(NamModelLoaderTest, AReceptiveFieldOf65536SamplesStillLoads) {
    json document = testing::TwoTapWaveNet();
    document["config"]["layers"][0]["dilations"] = {65535};
    EXPECT_NE(LoadOptimizedNamModel(Write(document)), nullptr);
}

// Fractions are cut off, not rounded: 1.9 channels load as 1. Rounding up to 2 would call for more
// weights than the document has, and loading would throw.
TEST_F(NamModelLoaderTest, IntegersMayComeAsFloatingNumbers) {
    json document = testing::TinyWaveNet();
    document["config"]["layers"][0]["channels"] = 1.9;
    document["config"]["layers"][0]["dilations"] = {1.2};
    EXPECT_NE(LoadOptimizedNamModel(Write(document)), nullptr);
}

TEST(NamModelLoaderSharedFilesTest, TheLastWeightIsTheHeadScale) {
    const auto model = LoadOptimizedNamModel(testing::TestModel("rand_wavenet_a1std_seed1.nam"));
    // A view into model, which keeps ownership and has to outlive it.
    const auto* wavenet = dynamic_cast<const OptimizedWaveNetDSP*>(model.get());
    ASSERT_NE(wavenet, nullptr);
    // A reading position off by one would pick up a neighbouring weight here instead of 0.5.
    EXPECT_EQ(wavenet->HeadScale(), 0.5f);
    EXPECT_EQ(model->name, "rand A1-standard seed 1");
    EXPECT_EQ(model->loudness, -20.0);
    EXPECT_EQ(model->expectedSampleRate, 48000.0);
}

// Both null and an exception are acceptable; the one failing outcome is a model that gets built.
TEST(NamModelLoaderSharedFilesTest, NewerFormatsAreDeclinedOrRefusedNeverRun) {
    for (const char* file : {"A2.nam", "wavenet_a2_max.nam"}) {
        const auto path = testing::TestModel(file);
        try {
            EXPECT_EQ(LoadOptimizedNamModel(path), nullptr) << file;
        } catch (const std::exception& e) {
            SUCCEED() << file << ": " << e.what();
        }
    }
}

// The helper has to throw and name the file, so that an absent model shows up as a failure and not
// as a silently skipped test.
TEST(NamModelLoaderSharedFilesTest, AMissingSharedModelFailsTheTestNamingIt) {
    try {
        testing::TestModel("no-such-model.nam");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no-such-model.nam"), std::string::npos) << e.what();
    }
}

// Every file of the shared folder loads or declines; what loads runs and stays finite.
TEST(NamModelLoaderSharedFilesTest, EveryModelOfTheFolderLoadsOrDeclinesCleanly) {
    int built = 0;
    // The empty name resolves to the shared folder itself.
    for (const auto& entry : std::filesystem::directory_iterator(testing::TestModel(""))) {
        if (entry.path().extension() != ".nam") {
            continue;
        }
        std::unique_ptr<OptimizedDSP> model;
        try {
            model = LoadOptimizedNamModel(entry.path());
        } catch (const std::exception&) {
            // A throw counts as declining here; which files may do so is left to the tests above.
            continue;
        }
        if (!model) {
            continue;
        }
        ++built;
        // Prepares the model for blocks of 256, yet the call below passes all 1000 samples at
        // once, so longer input has to work as well.
        model->Reset(48000.0, 256);
        std::vector<float> signal(1000);
        for (std::size_t i = 0; i < signal.size(); ++i) {
            // A sine of peak 0.5 with a period of about 126 samples, which gives roughly eight
            // cycles.
            signal[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
        }
        std::vector<float> out(signal.size());
        model->Process(signal.data(), out.data(), static_cast<int>(signal.size()));
        for (const float y : out) {
            ASSERT_TRUE(std::isfinite(y)) << entry.path().filename();
        }
    }
    // Without a minimum the test would also pass if the loader declined every file.
    EXPECT_GE(built, 10);
}

} // namespace
} // namespace guitarfx::nam
