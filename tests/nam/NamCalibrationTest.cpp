/*
 * Measures models of known gain, whose levels can be worked out by hand, and follows the result
 * into a graph node. MeasureNamModelLevels returns levels or an error text, and
 * RunNamCalibrationJob wraps the outcome with the job's identity. PrepareNodeForNamCalibration
 * records a model hash in the node, which ApplyNamCalibrationLevels later compares before it
 * writes.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "nam/NamCalibration.h"
#include "tests/support/FileText.h"
#include "tests/support/GainModelFile.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;

TEST(NamCalibrationTest, FullScaleSineThroughAHalfGainModel) {
    testing::TempFolder temp;
    const fs::path model = testing::WriteGainModel(temp / "half.nam", 0.5);
    // One sample at a time and a block of 5000 must give the same levels as 128.
    for (const int blockSize : {128, 1, 5000}) {
        SCOPED_TRACE(blockSize);
        std::string error;
        const auto levels = MeasureNamModelLevels(model, 48000.0, blockSize, error);
        ASSERT_TRUE(levels) << error;
        // A sine of peak 1 has an RMS of 0.7071, or -3.0103 dB. Halving it takes off another
        // 6.0206 dB, hence the -9.0309 below.
        EXPECT_NEAR(levels->inputLevelDb, 20.0 * std::log10(std::sqrt(0.5)), 1e-6);
        EXPECT_NEAR(levels->outputLevelDb, 20.0 * std::log10(0.5 * std::sqrt(0.5)), 1e-6);
        EXPECT_NEAR(levels->outputLevelDb, -9.0309, 1e-4);
    }
}

// A silent output has no finite level in decibels, so zero RMS counts as a failure, just like a
// file that does not load.
TEST(NamCalibrationTest, FailuresNameTheirReason) {
    testing::TempFolder temp;
    testing::WriteFileText(temp / "broken.nam", R"({"architecture": "WaveNet", "config": {}, "weights": [1]})");
    struct Case {
        fs::path model;
        double sampleRate;
        const char* error; // empty: any text
    };
    const Case cases[] = {
        {testing::WriteGainModel(temp / "silent.nam", 0.0), 48000.0, "Calibration produced invalid RMS"},
        {temp / "missing.nam", 48000.0, "Failed to load NAM model"},
        // One sample at phase 0 is silence in and out.
        {testing::WriteGainModel(temp / "one.nam", 1.0), 1.0, "Calibration produced invalid RMS"},
        {temp / "broken.nam", 48000.0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model.filename().string());
        std::string error;
        EXPECT_FALSE(MeasureNamModelLevels(c.model, c.sampleRate, 128, error));
        // An empty expectation still demands some text, since a failure without a reason would
        // tell the user nothing.
        if (*c.error != '\0') {
            EXPECT_EQ(error, c.error);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

// The gain of 0 forces a failure on purpose: the identifying fields must come back even then, so
// that the caller can tell which job failed.
TEST(NamCalibrationTest, JobResultCarriesTheJob) {
    testing::TempFolder temp;
    const NamCalibrationJob job{"abc", testing::WriteGainModel(temp / "m.nam", 0.0), "nam", "local:m"};
    const NamCalibrationResult result = RunNamCalibrationJob(job, 48000.0, 128);
    EXPECT_EQ(result.modelHash, "abc");
    EXPECT_EQ(result.modelPath, job.modelPath);
    EXPECT_EQ(result.resourceType, "nam");
    EXPECT_EQ(result.resourceId, "local:m");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "Calibration produced invalid RMS");
}

TEST(NamCalibrationTest, NodesAreLevelledOnlyForTheirOwnModel) {
    GraphNode node;
    // Leftovers from an earlier calibration, plus one switch turned off. Preparing drops both
    // levels and adds the missing input switch as on.
    node.params = {{"calibrationInputLevel", 1.0}, {"calibrationOutputLevel", 2.0}, {"autoLevelOutput", 0.0}};
    PrepareNodeForNamCalibration(node, "h1");
    EXPECT_EQ(node.config.at("modelHash"), "h1");
    EXPECT_EQ(node.params, (std::map<std::string, double>{{"autoLevelInput", 1.0}, {"autoLevelOutput", 0.0}}))
        << "old levels go, the user's own switch stays";

    const NamCalibrationLevels levels{-3.0, -9.0};
    // Copied after preparation, so it differs from node in nothing but the hash set next.
    GraphNode other = node;
    other.config["modelHash"] = "h2"; // got another model while measuring
    EXPECT_FALSE(ApplyNamCalibrationLevels(other, "h1", levels));
    EXPECT_FALSE(other.params.contains("calibrationInputLevel"));

    EXPECT_TRUE(ApplyNamCalibrationLevels(node, "h1", levels));
    EXPECT_EQ(node.params.at("calibrationInputLevel"), -3.0);
    EXPECT_EQ(node.params.at("calibrationOutputLevel"), -9.0);
    // Applying levels must not turn the switch back on.
    EXPECT_EQ(node.params.at("autoLevelOutput"), 0.0);

    GraphNode fresh; // no hash recorded: takes them
    EXPECT_TRUE(ApplyNamCalibrationLevels(fresh, "h1", levels));
    // The input switch was absent here, so applying the levels adds it as on.
    EXPECT_EQ(fresh.params.at("autoLevelInput"), 1.0);
}

} // namespace
} // namespace guitarfx
