#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nam/NAMAmpEffect.h"
#include "nam/NamModelLoader.h"
#include "nam/OptimizedNAMAmpEffect.h"
#include "platform/nam/ModelLibrary.h"
#include "tests/nam/NamNodeTestSupport.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

double Db(double db) { return std::pow(10.0, db / 20.0); }

std::string CapturedStderr(const std::function<void()>& action) {
    ::testing::internal::CaptureStderr();
    action();
    return ::testing::internal::GetCapturedStderr();
}

// RMS in dBFS of the last half second of a -6 dBFS, 220 Hz sine, one second long, run through a
// node prepared at 48 kHz in blocks of 256.
double OutputLevel(EffectProcessor& node) {
    constexpr std::size_t kLength = 48000;
    const auto sine = testing::Sine(kLength, 220.0, 48000.0, static_cast<float>(Db(-6.0)));
    const auto out = testing::RunEffect(node, sine, sine, 256);
    double sum = 0.0;
    for (std::size_t i = kLength / 2; i < kLength; ++i) {
        sum += static_cast<double>(out.left[i]) * out.left[i];
    }
    return 10.0 * std::log10(sum / static_cast<double>(kLength / 2) + 1e-30);
}

struct LevelRow {
    const char* file;
    double inputDbu;  // the capture's input full scale; NaN when the file gives none
    double loudness;  // NaN when the file gives none
};

// Every shared model through the library-only node and the optimized node, levelling on and off.
// Off, both run the same network and agree. On, both bring the model's loudness to -18 dB; the
// library node also matches a capture's input full scale (in dBu) to the interface's 12 dBu, so a
// file with "input_level_dbu" plays through it that much quieter or louder at the input, never the
// 48 dB of clamped corrections that treating dBu points as signal levels gave.
TEST(NamModelLevelsTest, BothNodesLandEverySharedModelAtTheIntendedLevel) {
    const double none = std::nan("");
    const LevelRow rows[] = {
        {"lstm.nam", 18.3, -37.8406867980957},
        {"wavenet.nam", 18.3, -20.020729064941406},
        {"wavenet_a1_standard.nam", none, none},
        {"slimmable_wavenet.nam", none, none},
        {"rand_convnet_seed6.nam", none, -20.0},
        {"rand_lstm_l1_h8_seed4.nam", none, -20.0},
        {"rand_lstm_l2_h12_seed5.nam", none, -20.0},
        {"rand_wavenet_a1std_seed1.nam", none, -20.0},
        {"rand_wavenet_gated_seed2.nam", none, -20.0},
        {"rand_wavenet_mixed_seed3.nam", none, -20.0},
    };
    std::printf("%-30s %10s %10s %10s %10s  (dBFS RMS, -6 dBFS sine in)\n", "model", "lib off", "opt off", "lib on",
                "opt on");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        double levels[2][2] = {}; // [levelling on][optimized node]
        for (const bool levelling : {false, true}) {
            NAMAmpEffect library;
            OptimizedNAMAmpEffect optimized;
            EffectProcessor* nodes[2] = {&library, &optimized};
            for (int n = 0; n < 2; ++n) {
                nodes[n]->Prepare(48000.0, 256);
                ASSERT_TRUE(nodes[n]->LoadResource(testing::TestModel(row.file)));
                nodes[n]->SetConfig("autoLevelInput", levelling ? "1" : "0");
                nodes[n]->SetConfig("autoLevelOutput", levelling ? "1" : "0");
                levels[levelling][n] = OutputLevel(*nodes[n]);
            }
            const double outputCompensation = std::isnan(row.loudness) ? 1.0 : Db(-18.0 - row.loudness);
            const double libraryInput = !levelling || std::isnan(row.inputDbu) ? 1.0 : Db(12.0 - row.inputDbu);
            EXPECT_NEAR(library.Levels().InputCompensation(), libraryInput, 1e-12);
            EXPECT_NEAR(optimized.Levels().InputCompensation(), 1.0, 1e-12);
            EXPECT_NEAR(library.Levels().OutputCompensation(), levelling ? outputCompensation : 1.0, 1e-12);
            EXPECT_NEAR(optimized.Levels().OutputCompensation(), levelling ? outputCompensation : 1.0, 1e-12);
        }
        std::printf("%-30s %10.2f %10.2f %10.2f %10.2f\n", row.file, levels[0][0], levels[0][1], levels[1][0],
                    levels[1][1]);
        // The own path's rational tanh costs a few tenths of a dB on the tanh models.
        EXPECT_NEAR(levels[0][0], levels[0][1], 0.5) << "levelling off";
        const double inputShift = std::isnan(row.inputDbu) ? 0.0 : std::fabs(12.0 - row.inputDbu);
        EXPECT_LE(std::fabs(levels[1][0] - levels[1][1]), inputShift + 0.5) << "levelling on";
    }
}

// A file of the newer WaveNet layout (activation objects, gating modes, FiLM, grouped
// convolutions) is declined by both loaders with the reason, and the nodes say "unsupported model".
TEST(NamModelLevelsTest, NewerLayoutIsDeclinedByBothPathsWithTheReason) {
    platform::namcore::RegisterStandardFactories();
    testing::TempFolder folder;
    nlohmann::json objectActivation = testing::TinyWaveNet();
    objectActivation["config"]["layers"][0]["activation"] = {{"type", "SiLU"}};
    const auto small = testing::WriteJson(folder / "object-activation.nam", objectActivation);
    EXPECT_EQ(CapturedStderr([&] { EXPECT_EQ(nam::LoadOptimizedNamModel(small), nullptr); }).empty(), false);
    EXPECT_THROW(platform::namcore::LoadModel(small), platform::namcore::UnsupportedModelError);

    const auto path = testing::TestModel("wavenet_a2_max.nam");
    std::unique_ptr<nam::OptimizedDSP> own;
    const std::string loaderLog = CapturedStderr([&] { own = nam::LoadOptimizedNamModel(path); });
    EXPECT_EQ(own, nullptr);
    EXPECT_NE(loaderLog.find("newer WaveNet layout"), std::string::npos) << loaderLog;

    platform::namcore::RegisterStandardFactories();
    try {
        platform::namcore::LoadModel(path);
        ADD_FAILURE() << "the library layer loaded a newer layout";
    } catch (const platform::namcore::UnsupportedModelError& error) {
        EXPECT_NE(std::string(error.what()).find("newer WaveNet layout"), std::string::npos) << error.what();
    }

    NAMAmpEffect library;
    const std::string libraryLog = CapturedStderr([&] { EXPECT_FALSE(library.LoadResource(path)); });
    EXPECT_NE(libraryLog.find("[NAMAmpEffect] ERROR: unsupported model \"" + path.string() + "\": newer WaveNet layout"),
              std::string::npos)
        << libraryLog;
    EXPECT_EQ(libraryLog.find("json.exception"), std::string::npos) << libraryLog;

    OptimizedNAMAmpEffect optimized;
    const std::string optimizedLog = CapturedStderr([&] { EXPECT_FALSE(optimized.LoadResource(path)); });
    EXPECT_NE(optimizedLog.find("[OptimizedNAMAmpEffect] ERROR: unsupported model"), std::string::npos)
        << optimizedLog;
    EXPECT_FALSE(optimized.IsResourceLoaded());

    // The older layout with unknown extra keys still loads on both paths.
    NAMAmpEffect slimmable;
    EXPECT_TRUE(slimmable.LoadResource(testing::TestModel("slimmable_wavenet.nam")));
    EXPECT_NE(nam::LoadOptimizedNamModel(testing::TestModel("slimmable_wavenet.nam")), nullptr);
}

} // namespace
} // namespace guitarfx
