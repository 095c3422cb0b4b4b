/*
 * Checks the ambient reverb from both ends: the numbers it derives from its settings, and the
 * audio it puts out. The first tests read line sizes, tap positions and network targets straight
 * after Prepare or SetParameter, with no audio processed, so those values must be current by then.
 * The last two run test tones through a fully wet effect in blocks of 256. A fresh effect is built
 * for each case, so no setting or tail leaks into the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "effects/reverb/AmbientReverbEffect.h"
#include "engine/DenormalGuard.h"
#include "tests/effects/ReverbTestSupport.h"

namespace guitarfx {
namespace {

using testing::Rms;
using testing::RunInBlocks;
using testing::StereoSignal;

TEST(AmbientReverbEffectTest, SizesAt48kHz) {
    AmbientReverbEffect ambient;
    ambient.Prepare(48000.0, 256);
    EXPECT_EQ(ambient.GetPreDelayLineSize(), 12288u);
    EXPECT_EQ(ambient.GetNetwork().preDelay, 1248u);
    EXPECT_EQ(ambient.GetTankLineSize(0), 5921u);
    // Fractions of a sample are cut off, not rounded: 240.68 ms · 48 = 11552.64 gives 11552, and
    // the all-pass below goes from 1280.64 to 1280.
    EXPECT_EQ(ambient.GetTankLineSize(11), 11552u); // (8 + 2.8 · 83.1) ms
    EXPECT_EQ(ambient.GetAllPassSize(0), 1280u); // (4 + 2.8 · 8.1) ms
    // At 48 samples per millisecond the left taps sit at 7, 13, 21, 34 and 49 ms. Indices 0 to 4
    // are left, 5 to 9 right.
    const std::size_t leftTaps[] = {336, 624, 1008, 1632, 2352};
    const std::size_t rightTaps[] = {2496, 1776, 1152, 768, 480};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(ambient.GetEarlyTap(k), leftTaps[k]) << k;
        EXPECT_EQ(ambient.GetEarlyTap(5 + k), rightTaps[k]) << k;
    }
}

TEST(AmbientReverbEffectTest, DefaultTargets) {
    AmbientReverbEffect ambient;
    ambient.Prepare(48000.0, 256);
    const AmbientNetwork& net = ambient.GetNetwork();
    EXPECT_NEAR(net.feedbackTarget, 0.8816, 1e-6);
    EXPECT_NEAR(net.dampingTarget, 0.5912, 1e-6);
    EXPECT_NEAR(net.diffusionTarget, 0.816, 1e-6);
    EXPECT_NEAR(net.outputToneTarget, 0.1676, 1e-6);
    // Linear in space between the edge values 0.95 and 2.5: 0.95 + 1.55 · 0.72 = 2.066.
    EXPECT_NEAR(net.sizeScaleTarget, 2.066, 1e-6);
    EXPECT_EQ(net.outputGainTarget, 1.0f);
    // The bracket is in milliseconds, 1.02848 here, and 48 turns it into about 49.37 samples.
    EXPECT_NEAR(net.modulationDepth, (0.08 + 0.38 * (1.2 + 1.8 * 0.72)) * 48.0, 1e-3);
}

TEST(AmbientReverbEffectTest, TargetsAtTheEdges) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, double>> settings;
        float AmbientNetwork::*member;
        double expected;
    };
    // Gains outside the range are limited before conversion, so +20 dB counts as 12 dB, or 10^0.6.
    // With modDepth and space at 0 only the fixed 0.08 ms of depth remains: 0.08 · 48 = 3.84
    // samples.
    const Case cases[] = {
        {"feedback at decay 1, space 1", {{"decay", 1.0}, {"space", 1.0}}, &AmbientNetwork::feedbackTarget, 0.95},
        {"feedback at decay 0, space 0", {{"decay", 0.0}, {"space", 0.0}}, &AmbientNetwork::feedbackTarget, 0.72},
        {"size at space 0", {{"space", 0.0}}, &AmbientNetwork::sizeScaleTarget, 0.95},
        {"size at space 1", {{"space", 1.0}}, &AmbientNetwork::sizeScaleTarget, 2.5},
        {"gain at +20 dB", {{"outputGain", 20.0}}, &AmbientNetwork::outputGainTarget, std::pow(10.0, 0.6)},
        {"gain at -40 dB", {{"outputGain", -40.0}}, &AmbientNetwork::outputGainTarget, std::pow(10.0, -0.9)},
        {"depth floor", {{"modDepth", 0.0}, {"space", 0.0}}, &AmbientNetwork::modulationDepth, 3.84},
    };
    for (const auto& c : cases) {
        AmbientReverbEffect ambient;
        ambient.Prepare(48000.0, 256);
        for (const auto& [key, value] : c.settings) {
            ambient.SetParameter(key, value);
        }
        EXPECT_NEAR(ambient.GetNetwork().*(c.member), c.expected, 1e-5) << c.name;
    }
}

TEST(AmbientReverbEffectTest, SettingsAreClamped) {
    struct Case {
        const char* key;
        double value;
        double stored;
    };
    // NaN has no nearest limit, so it is expected to be stored as 0.
    const Case cases[] = {
        {"outputGain", 20.0, 12.0}, {"outputGain", -40.0, -18.0}, {"preDelay", 300.0, 200.0},
        {"modRate", 5.0, 2.0},      {"width", 2.0, 1.25},         {"modRate", 0.0, 0.02},
        {"decay", std::numeric_limits<double>::quiet_NaN(), 0.0},
    };
    for (const auto& c : cases) {
        AmbientReverbEffect ambient;
        ambient.SetParameter(c.key, c.value);
        EXPECT_EQ(ambient.GetParameter(c.key), c.stored) << c.key << " " << c.value;
    }
    AmbientReverbEffect ambient;
    for (const char* ignored : {"size", "damping", "drive"}) {
        ambient.SetParameter(ignored, 0.5);
        EXPECT_EQ(ambient.GetParameter(ignored), 0.0) << ignored;
    }
    EXPECT_EQ(ambient.GetParameter("diffusion"), 0.84); // the object's own start, not the catalogue's
    EXPECT_EQ(ambient.GetTypeId(), "reverb_ambient");
}

// The output gain scales only the wet signal: -18 dB gives 10^-0.9 of the wet output.
TEST(AmbientReverbEffectTest, OutputGainScalesTheWetSignal) {
    auto run = [](double gainDb) {
        AmbientReverbEffect ambient;
        ambient.SetParameter("mix", 1.0);
        ambient.SetParameter("outputGain", gainDb);
        ambient.Prepare(48000.0, 256);
        DenormalGuard denormals;
        return RunInBlocks(ambient, testing::Tones(9728, 48000.0), 256);
    };
    const StereoSignal unity = run(0.0);
    const StereoSignal quiet = run(-18.0);
    const double ratio = std::pow(10.0, -0.9);
    // A stride of 97 shares no factor with the block size, so the checks land at varying positions
    // within the blocks.
    for (std::size_t i = 0; i < unity.left.size(); i += 97) {
        EXPECT_NEAR(quiet.left[i], unity.left[i] * ratio, 1e-5) << i;
    }
    // Two silent runs would also satisfy the ratio, so the wet signal must be shown to exist.
    EXPECT_GT(Rms(unity, 4800, 9728), 1e-3);
}

TEST(AmbientReverbEffectTest, ResetClearsTheTail) {
    AmbientReverbEffect ambient;
    ambient.SetParameter("mix", 1.0);
    ambient.Prepare(48000.0, 256);
    RunInBlocks(ambient, testing::Tones(4864, 48000.0), 256);
    ambient.Reset();
    // 2048 samples outlast the default pre-delay of 1248, giving audio left in that line time to
    // emerge.
    const StereoSignal silence{std::vector<float>(2048, 0.0f), std::vector<float>(2048, 0.0f)};
    EXPECT_EQ(Rms(RunInBlocks(ambient, silence, 256), 0, 2048), 0.0);
}

} // namespace
} // namespace guitarfx
