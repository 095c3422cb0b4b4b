/*
 * Checks a spring reverb at 48 kHz from two sides: the tank values that its settings turn into,
 * and the sound that comes out. The tank tests read the targets straight after Prepare or
 * SetParameter without running a block, so both calls must update them at once. The sound tests
 * push 256-sample blocks through Process and compare levels or exact samples. An effect is built
 * afresh wherever one is needed, so no tail or setting carries over from one check to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "effects/dsp/Biquad.h"
#include "effects/reverb/SpringReverbEffect.h"
#include "engine/DenormalGuard.h"
#include "tests/effects/ReverbTestSupport.h"

namespace guitarfx {
namespace {

using testing::Rms;
using testing::RunInBlocks;
using testing::StereoSignal;

TEST(SpringReverbEffectTest, DefaultTankAt48kHz) {
    SpringReverbEffect spring;
    spring.Prepare(48000.0, 256);
    const SpringTank& tank = spring.GetTank();
    // The pre-delay grows with drive from 72 to 240 samples, so the default drive of 0.18 gives 72
    // + 168 · 0.18 = 102.24, stored as 102 whole samples.
    EXPECT_EQ(tank.preDelay, 102u); // 2.13 ms
    EXPECT_NEAR(tank.feedbackTarget, 0.6008, 1e-6);
    EXPECT_NEAR(tank.dampingTarget, 0.2248, 1e-6);
    EXPECT_NEAR(tank.outputToneTarget, 0.1744, 1e-6);
    EXPECT_NEAR(tank.sizeTarget, 1.027, 1e-6);
    // Input high-pass corner 130 + 220 · 0.52 = 244.4 Hz.
    const double rc = 1.0 / (2.0 * 3.141592653589793 * 244.4);
    EXPECT_NEAR(tank.inputHighPass, rc / (rc + 1.0 / 48000.0), 1e-6);
    EXPECT_EQ(spring.GetPreDelayLineSize(), 864u);
    // Line lengths are cut to whole samples, not rounded: 48.18 ms is 2312.64 samples and gives
    // 2312, and the all-pass below has 11.56 ms, or 554.88 samples, and gives 554.
    EXPECT_EQ(spring.GetSpringLineSize(0), 2312u); // (12 + 1.35 · 26.8) ms
    EXPECT_EQ(spring.GetAllPassSize(5), 554u); // (4 + 1.35 · 5.6) ms
}

TEST(SpringReverbEffectTest, TankTargetsFollowTheSettings) {
    struct Case {
        const char* name;
        double decay;
        double tone;
        double drive;
        std::size_t preDelay;
        double feedback;
        double size;
    };
    // Each row moves a setting to an end of its range. Feedback follows decay alone, 0.5 + 0.24 ·
    // 0.42 = 0.6008, while size rises with tone and falls with drive: 0.88 + 0.3 · 0.52 - 0.05 · 0
    // = 1.036.
    const Case cases[] = {
        {"drive 0", 0.42, 0.52, 0.0, 72, 0.6008, 1.036},
        {"drive 1", 0.42, 0.52, 1.0, 240, 0.6008, 0.986},
        {"decay 1", 1.0, 0.52, 0.18, 102, 0.74, 1.027},
        {"decay 0", 0.0, 0.52, 0.18, 102, 0.5, 1.027},
        {"tone 1, drive 0", 0.42, 1.0, 0.0, 72, 0.6008, 1.18},
        {"tone 0, drive 1", 0.42, 0.0, 1.0, 240, 0.6008, 0.83},
    };
    for (const auto& c : cases) {
        SpringReverbEffect spring;
        spring.Prepare(48000.0, 256);
        spring.SetParameter("decay", c.decay);
        spring.SetParameter("tone", c.tone);
        spring.SetParameter("drive", c.drive);
        const SpringTank& tank = spring.GetTank();
        EXPECT_EQ(tank.preDelay, c.preDelay) << c.name;
        EXPECT_NEAR(tank.feedbackTarget, c.feedback, 1e-6) << c.name;
        EXPECT_NEAR(tank.sizeTarget, c.size, 1e-6) << c.name;
    }
}

TEST(SpringReverbEffectTest, DripBandPassesPeakAtTheirCentres) {
    struct Case {
        double tone;
        double drive;
        double first;
        double second;
    };
    // The centres follow tone as 1100 + 1700 · tone, so 0.52 gives 1984 Hz whatever the drive, and
    // the second band sits at 1.85 times the first.
    for (const auto& c : {Case{0.52, 0.18, 1984.0, 3670.4}, Case{1.0, 0.0, 2800.0, 5180.0}, Case{0.0, 1.0, 1100.0, 2035.0}}) {
        SpringReverbEffect spring;
        spring.Prepare(48000.0, 256);
        spring.SetParameter("tone", c.tone);
        spring.SetParameter("drive", c.drive);
        for (const auto& [filter, centre] : {std::pair{spring.GetTank().bandPass1, c.first},
                                             std::pair{spring.GetTank().bandPass2, c.second}}) {
            // The filter stores no b1 because a band-pass of this form has a zero there; the 0.0
            // fills that gap so the double-precision magnitude formula can be reused.
            const BiquadCoefficients asDouble{filter.b0, 0.0, filter.b2, filter.a1, filter.a2};
            EXPECT_NEAR(asDouble.MagnitudeAt(centre, 48000.0), 1.0, 1e-4) << c.tone << " " << centre;
            EXPECT_LT(asDouble.MagnitudeAt(centre * 4.0, 48000.0), 0.5) << c.tone << " " << centre;
        }
    }
    // A zero as first argument must still yield finite coefficients, here the plain difference of
    // a sample and the one two before it.
    const SpringBandPass none = detail::DesignBandPassFloat(0.0, 1000.0, 1.0);
    EXPECT_EQ(none.b0, 1.0f);
    EXPECT_EQ(none.b2, -1.0f);
    EXPECT_EQ(none.a1, 0.0f);
    EXPECT_EQ(none.a2, 0.0f);
}

TEST(SpringReverbEffectTest, SettingsAreClampedAndUnknownKeysIgnored) {
    SpringReverbEffect spring;
    spring.Prepare(48000.0, 256);
    spring.SetParameter("decay", 3.0);
    spring.SetParameter("tone", -2.0);
    spring.SetParameter("drive", std::numeric_limits<double>::quiet_NaN());
    spring.SetParameter("size", 0.9);
    spring.SetParameter("preDelay", 50.0);
    EXPECT_EQ(spring.GetParameter("decay"), 1.0);
    EXPECT_EQ(spring.GetParameter("tone"), 0.0);
    EXPECT_EQ(spring.GetParameter("drive"), 0.0);
    EXPECT_EQ(spring.GetParameter("mix"), 0.18);
    EXPECT_EQ(spring.GetParameter("size"), 0.0);
    // 72 samples is the drive 0 value, so the NaN reached the tank as 0 and the unknown preDelay
    // key changed nothing.
    EXPECT_EQ(spring.GetTank().preDelay, 72u);
    EXPECT_EQ(spring.GetTypeId(), "reverb_spring");
    EXPECT_EQ(spring.GetCategory(), "reverb");
}

// Disabled, a missing right input gives a silent right output, not a copy of the left.
TEST(SpringReverbEffectTest, DisabledWithoutRightInputSilencesTheRight) {
    SpringReverbEffect spring;
    spring.Prepare(48000.0, 256);
    spring.enabled = false;
    std::vector<float> left(256, 0.3f);
    // Both outputs start at 9.0 so that a channel Process leaves untouched fails the comparison.
    std::vector<float> outLeft(256, 9.0f);
    std::vector<float> outRight(256, 9.0f);
    ChannelPair input{left.data(), nullptr};
    ChannelPair output{outLeft.data(), outRight.data()};
    spring.Process(&input, &output, 256);
    EXPECT_EQ(outLeft, left);
    EXPECT_EQ(outRight, std::vector<float>(256, 0.0f));
}

// Hard picking splashes: the drip follows the input envelope, so a louder pluck gives a tail that
// is more than proportionally brighter and louder.
TEST(SpringReverbEffectTest, LouderPickingSplashesMore) {
    auto tailLevel = [](float amplitude) {
        SpringReverbEffect spring;
        spring.SetParameter("mix", 1.0);
        spring.SetParameter("drive", 0.0); // keep the tank linear so only the drip differs
        spring.Prepare(48000.0, 256);
        // Plucks at 2 kHz, in the drip's band.
        StereoSignal in{std::vector<float>(9600), std::vector<float>(9600)};
        // The envelope restarts every 50 ms, giving four plucks in 9600 samples. The sine
        // completes exactly 100 cycles per pluck, so each one starts at a zero crossing without a
        // click.
        for (std::size_t i = 0; i < 9600; ++i) {
            const double t = static_cast<double>(i) / 48000.0;
            in.left[i] = static_cast<float>(amplitude * std::exp(-30.0 * std::fmod(t, 0.05)) *
                                            std::sin(2.0 * 3.141592653589793 * 2000.0 * t));
            in.right[i] = in.left[i];
        }
        DenormalGuard denormals;
        return Rms(RunInBlocks(spring, in, 256), 0, 9600);
    };
    const double soft = tailLevel(0.01f);
    const double hard = tailLevel(1.0f);
    // The inputs differ by a factor of 100, which a purely linear effect would reproduce exactly;
    // the drip has to add at least 5 % on top.
    EXPECT_GT(hard / soft, 100.0 * 1.05);
}

TEST(SpringReverbEffectTest, ResetClearsTheTank) {
    SpringReverbEffect spring;
    spring.SetParameter("mix", 1.0);
    spring.Prepare(48000.0, 256);
    RunInBlocks(spring, testing::Tones(4800, 48000.0), 256);
    spring.Reset();
    const StereoSignal silence{std::vector<float>(2048, 0.0f), std::vector<float>(2048, 0.0f)};
    // The comparison is with exactly zero, so even a tiny remainder in a delay line or filter that
    // reaches these 2048 samples fails.
    EXPECT_EQ(Rms(RunInBlocks(spring, silence, 256), 0, 2048), 0.0);
}

TEST(SpringReverbEffectTest, DriveShapeIsNormalised) {
    EXPECT_EQ(detail::SpringDrive(0.4f, 0.0f), 0.4f);
    EXPECT_NEAR(detail::SpringDrive(1.0f, 1.0f), 1.0f, 1e-6);
    // Dividing by tanh of the gain keeps full scale at full scale: at drive 0.5 the gain is 4, so
    // 0.5 becomes 0.9640 / 0.9993 = 0.965 while 1.0 stays 1.0.
    EXPECT_NEAR(detail::SpringDrive(0.5f, 0.5f), std::tanh(4.0f * 0.5f) / std::tanh(4.0f), 1e-6);
}

} // namespace
} // namespace guitarfx
