/*
 * Feeds impulses, sines and noise through a DelayEffect and checks where the echoes land, how loud
 * they are and which channel they reach. A typical case prepares the effect, sets its parameters,
 * runs a whole signal in blocks and then reads peaks by sample index. A delay in milliseconds
 * becomes an index by multiplying by the rate in kHz, so 10 ms at 48 kHz is sample 480. Cases that
 * run one instance twice call Reset in between, so that the second run's echoes are counted from
 * its own impulse. The remaining cases read limits and derived values through getters without
 * running audio.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "effects/delay/DelayEffect.h"
#include "tests/effects/EffectRunner.h"

namespace guitarfx {
namespace {

using testing::Impulse;
using testing::IndexOfPeak;
using testing::PeakOf;
using testing::RunEffect;
using testing::StereoSignal;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A plain echo: no feedback, wet only, no modulation, spread or ducking.
void MakePlainEcho(DelayEffect& delay, double sampleRate, double timeMs) {
    // The cut filters keep their defaults, 8000 Hz high and 20 Hz low, so even a plain echo comes
    // out slightly below its input level and with a short tail.
    delay.Prepare(sampleRate, 256);
    delay.SetParameter("feedback", 0.0);
    delay.SetParameter("mix", 1.0);
    delay.SetParameter("time", timeMs);
}

// Runs blocks the way the graph does, sending "bpm" before each one.
StereoSignal RunWithTempo(DelayEffect& delay, const std::vector<float>& left, double bpm, int blockSize = 256) {
    StereoSignal out{std::vector<float>(left.size()), std::vector<float>(left.size())};
    // The right input is silent but present; a null pointer would make the effect copy the left
    // channel.
    const std::vector<float> right(left.size(), 0.0f);
    for (std::size_t start = 0; start < left.size(); start += static_cast<std::size_t>(blockSize)) {
        delay.SetParameter("bpm", bpm);
        // The last block may be short: 30000 samples in blocks of 256 leave 48 for the final call.
        const int count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(blockSize), left.size() - start));
        // ChannelPair takes non-const pointers, hence the casts. The right buffer is a const
        // object, so Process must not write through its input.
        ChannelPair input{const_cast<float*>(left.data()) + start, const_cast<float*>(right.data()) + start};
        ChannelPair output{out.left.data() + start, out.right.data() + start};
        delay.Process(&input, &output, count);
    }
    return out;
}

TEST(DelayEffectTest, ImpulseComesOutExactlyTheDelayLaterAndOnce) {
    DelayEffect delay;
    MakePlainEcho(delay, 48000.0, 10.0);
    const auto out = RunEffect(delay, Impulse(4000), std::vector<float>(4000, 0.0f), 256);
    // The end of the range is exclusive: sample 480 holds the echo and must not be counted here.
    // Exact zero also shows that the dry impulse at sample 0 is absent at mix 1.
    EXPECT_EQ(PeakOf(out.left, 0, 480), 0.0f);
    EXPECT_EQ(IndexOfPeak(out.left), 480u);
    EXPECT_GT(out.left[480], 0.5f); // shaped by the feedback filters, not lost
    // No second echo: what follows is only the slow tail of the 20 Hz low cut.
    EXPECT_LT(PeakOf(out.left, 900, 4000), 2e-3f);
    EXPECT_EQ(PeakOf(out.right, 0, 4000), 0.0f);
}

TEST(DelayEffectTest, FractionalDelaySplitsOverTwoNeighbours) {
    DelayEffect delay;
    delay.Prepare(48000.0, 256);
    delay.SetParameter("feedback", 0.0);
    delay.SetParameter("mix", 1.0);
    // The highest cut-off keeps the low-pass from smearing one sample into the next, so the level
    // at 481 comes mainly from the fractional split.
    delay.SetParameter("highCut", 20000.0);
    delay.SetParameter("time", 10.0 + 0.5 / 48.0); // 480.5 samples
    const auto out = RunEffect(delay, Impulse(1000), std::vector<float>(1000, 0.0f), 256);
    EXPECT_EQ(PeakOf(out.left, 0, 480), 0.0f);
    EXPECT_GT(out.left[480], 0.0f);
    // At a half-sample offset the two neighbours get similar shares. A delay rounded down to 480
    // would leave just a small filter tail at 481.
    EXPECT_GT(out.left[481], out.left[480] * 0.5f);
}

TEST(DelayEffectTest, TempoSyncQuarterAt120BpmIs500Ms) {
    DelayEffect delay;
    MakePlainEcho(delay, 48000.0, 300.0);
    delay.SetParameter("syncMode", 1.0);
    // Read before any tempo or division is sent, so this also pins the defaults: one beat at 120
    // bpm is 60000 / 120 = 500 ms.
    EXPECT_DOUBLE_EQ(delay.GetParameter("effectiveTimeMs"), 500.0);
    const auto out = RunWithTempo(delay, Impulse(30000), 120.0);
    EXPECT_EQ(IndexOfPeak(out.left), 24000u);

    // "time" is stored but ignored while synced.
    delay.SetParameter("time", 750.0);
    EXPECT_EQ(delay.GetParameter("time"), 750.0);
    EXPECT_DOUBLE_EQ(delay.GetDelaySamples(), 24000.0);
    // Without Reset, material from the previous run could still come out of the lines and be taken
    // for the peak.
    delay.Reset();
    EXPECT_EQ(IndexOfPeak(RunWithTempo(delay, Impulse(30000), 120.0).left), 24000u);

    // Free running again: 750 ms.
    delay.SetParameter("syncMode", 0.0);
    // The 750 ms stored during sync takes effect as soon as sync ends: 750 × 48 = 36000 samples.
    // The next impulse signal is 40000 long so that it reaches that far.
    EXPECT_DOUBLE_EQ(delay.GetDelaySamples(), 36000.0);
    delay.Reset();
    EXPECT_EQ(IndexOfPeak(RunWithTempo(delay, Impulse(40000), 120.0).left), 36000u);
}

TEST(DelayEffectTest, EffectiveTimeTable) {
    struct Case {
        double syncMode;
        double division;
        double bpm;
        double expectedMs;
    };
    // Division 4 is one beat and 7 is half a beat. Division 0 at 60 bpm asks for 4000 ms and meets
    // the 2000 ms ceiling. Division 14 is a twelfth of a beat, so at 300 bpm, with beats of 200
    // ms, it gives about 16.67 ms. A NaN tempo ends at the lower limit of 30 bpm.
    const Case cases[] = {
        {0.0, 4.0, 120.0, 300.0},  // free: the stored time
        {1.0, 4.0, 120.0, 500.0},
        {1.0, 7.0, 120.0, 250.0},
        {1.0, 0.0, 60.0, 2000.0},  // 4000 ms limited
        {1.0, 14.0, 300.0, 1.0 / 12.0 * 200.0},
        {1.0, 4.0, 20.0, 2000.0},  // 30 bpm: 2000 ms
        {1.0, 4.0, kNaN, 2000.0},
        {0.9, 4.0, 120.0, 300.0},  // truncated to free
    };
    for (const auto& c : cases) {
        // No Prepare is needed, because the time in milliseconds depends on the settings and not
        // on the sample rate.
        DelayEffect delay;
        delay.SetParameter("syncMode", c.syncMode);
        delay.SetParameter("syncDivision", c.division);
        delay.SetParameter("bpm", c.bpm);
        EXPECT_NEAR(delay.GetEffectiveTimeMs(), c.expectedMs, 1e-9) << c.syncMode << " " << c.division << " " << c.bpm;
    }
}

TEST(DelayEffectTest, PingPongAlternatesSides) {
    DelayEffect delay;
    MakePlainEcho(delay, 48000.0, 10.0);
    delay.SetParameter("feedback", 0.5);
    delay.SetParameter("stereoMode", 1.0);
    delay.SetParameter("highCut", 20000.0);
    // A zero right buffer, not a null one: a null right input would be taken as the left.
    const auto out = RunEffect(delay, Impulse(2000), std::vector<float>(2000, 0.0f), 256);
    // The window reaches further after the centre than before it, since the filters spread an echo
    // forwards in time: around 480 it covers 475 to 499.
    const auto window = [](const std::vector<float>& x, std::size_t centre) { return PeakOf(x, centre - 5, centre + 20); };
    EXPECT_GT(window(out.left, 480), 0.5f);
    EXPECT_LT(window(out.right, 480), 1e-6f);
    // The repeat crosses to the right after another 480 samples and returns to the left at 1440.
    // The thresholds fall from 0.5 to 0.2 to 0.1 because each pass is halved by the feedback and
    // filtered again.
    EXPECT_GT(window(out.right, 960), 0.2f);
    // Not exactly zero: the low cut's slow tail from the first echo is still present on this side.
    EXPECT_LT(window(out.left, 960), 2e-3f);
    EXPECT_GT(window(out.left, 1440), 0.1f);
    EXPECT_LT(window(out.right, 1440), 2e-3f);

    // Normal mode keeps the repeats on the left.
    delay.SetParameter("stereoMode", 0.49);
    delay.Reset();
    const auto normal = RunEffect(delay, Impulse(2000), std::vector<float>(2000, 0.0f), 256);
    EXPECT_GT(window(normal.left, 960), 0.2f);
    EXPECT_EQ(PeakOf(normal.right, 0, 2000), 0.0f);
}

TEST(DelayEffectTest, NullRightInputIsTakenAsTheLeft) {
    DelayEffect delay;
    MakePlainEcho(delay, 48000.0, 5.0);
    const auto out = RunEffect(delay, Impulse(1000), {}, 256, /*rightIsNull=*/true);
    // Exact equality holds because both channels receive the same samples and the same settings.
    EXPECT_EQ(out.left, out.right);
    EXPECT_GT(out.right[240], 0.5f);
}

TEST(DelayEffectTest, DriveLimitsEachFeedbackPass) {
    DelayEffect delay;
    MakePlainEcho(delay, 48000.0, 10.0);
    delay.SetParameter("feedback", 0.95);
    delay.SetParameter("drive", 1.0);
    delay.SetParameter("highCut", 20000.0);
    // With an amplitude of 8 and feedback of 0.95, an undriven repeat would return far above 1, so
    // the 0.2 limit below can be met only if drive acts inside the loop.
    const auto out = RunEffect(delay, Impulse(2000, 0, 8.0f), std::vector<float>(2000, 0.0f), 256);
    EXPECT_GT(PeakOf(out.left, 470, 500), 5.0f);   // the first echo is not driven
    EXPECT_LE(PeakOf(out.left, 900, 1100), 0.2f);  // the fed-back one is at most 1/5
    // The lower bound proves that the repeat was limited and not lost. The window holds the second
    // echo at 960 and ends before the third at 1440.
    EXPECT_GT(PeakOf(out.left, 900, 1100), 0.1f);
}

TEST(DelayEffectTest, DuckingSilencesEchoesUnderASustainedInput) {
    // A sustained 0.5 sine: the envelope climbs at 0.001 per sample towards its peaks, and once it
    // passes 0.25 the echoes are fully ducked. Early on they still come through.
    const auto x = testing::Sine(48000, 440.0, 48000.0, 0.5f);
    for (const double ducking : {0.0, 1.0}) {
        DelayEffect delay;
        MakePlainEcho(delay, 48000.0, 5.0);
        delay.SetParameter("ducking", ducking);
        const auto out = RunEffect(delay, x, x, 256);
        // The first echoes arrive at sample 240. By sample 300 the envelope has reached about 0.13
        // at most, still under 0.25, so both ducking settings let them through.
        EXPECT_GT(PeakOf(out.left, 240, 300), 0.1f) << ducking;
        if (ducking > 0.0) {
            EXPECT_EQ(PeakOf(out.left, 20000, 48000), 0.0f);
        } else {
            // The undipped run is the control: it shows that the silence above comes from ducking
            // and not from the delay itself.
            EXPECT_GT(PeakOf(out.left, 20000, 48000), 0.3f);
        }
    }
}

TEST(DelayEffectTest, UnpreparedPassesItsInputThrough) {
    DelayEffect delay;
    // Without Prepare the default delay has no effect, and the impulse stays at sample 0.
    const auto out = RunEffect(delay, Impulse(100), Impulse(100), 100);
    EXPECT_EQ(out.left, Impulse(100));
}

TEST(DelayEffectTest, SettersLimitRoundAndTruncate) {
    struct Case {
        const char* key;
        double input;
        double stored;
    };
    // Out-of-range values go to the nearest limit and NaN goes to the lower one. Both time and
    // timeMs write the same setting. stereoMode rounds, while syncMode and syncDivision drop the
    // fraction, so 0.9 stays off and 3.9 selects 3. An unknown key such as detune reads back as 0.
    const Case cases[] = {
        {"time", 0.5, 1.0},        {"time", 5000.0, 2000.0}, {"timeMs", 250.0, 250.0}, {"time", kNaN, 1.0},
        {"feedback", 1.0, 0.95},   {"mix", -0.1, 0.0},       {"highCut", 100.0, 200.0}, {"highCut", 1e6, 20000.0},
        {"lowCut", 10000.0, 5000.0}, {"lowCut", 0.0, 20.0},  {"stereoMode", 0.5, 1.0}, {"stereoMode", 0.49, 0.0},
        {"syncMode", 0.9, 0.0},    {"syncMode", 7.0, 1.0},   {"syncDivision", 3.9, 3.0}, {"syncDivision", 99.0, 14.0},
        {"bpm", 20.0, 30.0},       {"bpm", 301.0, 300.0},    {"spread", 60.0, 50.0},   {"modRate", 11.0, 10.0},
        {"modDepth", 25.0, 20.0},  {"drive", 2.0, 1.0},      {"ducking", kNaN, 0.0},   {"detune", 5.0, 0.0},
    };
    for (const auto& c : cases) {
        DelayEffect delay;
        delay.SetParameter(c.key, c.input);
        EXPECT_EQ(delay.GetParameter(c.key), c.stored) << c.key << " <- " << c.input;
    }
    DelayEffect delay;
    delay.SetParameter("timeMs", 250.0);
    EXPECT_EQ(delay.GetParameter("time"), 250.0);
    // Before Prepare, distances are worked out at 44100 Hz: 250 × 44.1 = 11025 samples.
    EXPECT_EQ(delay.GetDelaySamples(), 250.0 * 44.1);
}

TEST(DelayEffectTest, DerivedDistancesAndCoefficients) {
    struct Case {
        double sampleRate; // 0: never prepared
        double delaySamples;
        double spreadSamples;
    };
    // Both distances are milliseconds times the rate: 2000 ms and 50 ms at 48 kHz give 96000 and
    // 2400 samples. The unprepared row matches 44100 Hz.
    const Case cases[] = {{48000.0, 96000.0, 2400.0}, {44100.0, 88200.0, 2205.0}, {0.0, 88200.0, 2205.0}};
    for (const auto& c : cases) {
        DelayEffect delay;
        if (c.sampleRate > 0.0) {
            delay.Prepare(c.sampleRate, 128);
        }
        delay.SetParameter("time", 2000.0);
        delay.SetParameter("spread", 50.0);
        EXPECT_NEAR(delay.GetDelaySamples(), c.delaySamples, 1e-6) << c.sampleRate;
        EXPECT_NEAR(delay.GetSpreadSamples(), c.spreadSamples, 1e-6) << c.sampleRate;
        delay.Reset();
        EXPECT_NEAR(delay.GetDelaySamples(), c.delaySamples, 1e-6) << "kept by Reset";
    }

    DelayEffect delay;
    EXPECT_EQ(delay.GetLowPassCoefficient(), 1.0f);
    delay.Prepare(0.0, 128); // no rate: the coefficients stay as they are
    EXPECT_EQ(delay.GetLowPassCoefficient(), 1.0f);
    EXPECT_EQ(delay.GetHighPassCoefficient(), 1.0f);
    delay.Prepare(48000.0, 128);
    EXPECT_FLOAT_EQ(delay.GetLowPassCoefficient(),
                    static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * 8000.0 / 48000.0)));
    // The high-pass stores the exponential itself, while the low-pass stores one minus it;
    // swapping the two forms would invert the filter's strength.
    EXPECT_FLOAT_EQ(delay.GetHighPassCoefficient(),
                    static_cast<float>(std::exp(-2.0 * std::numbers::pi * 20.0 / 48000.0)));
    // A new cut-off takes effect at once, without another Prepare.
    delay.SetParameter("highCut", 2000.0);
    EXPECT_FLOAT_EQ(delay.GetLowPassCoefficient(),
                    static_cast<float>(1.0 - std::exp(-2.0 * std::numbers::pi * 2000.0 / 48000.0)));
}

TEST(DelayEffectTest, LongestSettingsStayInsideTheLines) {
    DelayEffect delay;
    delay.Prepare(8000.0, 64);
    // The element type is deduced from the first entry alone and the others convert to it, so that
    // entry has to keep its explicit std::pair.
    for (const auto& [key, value] : {std::pair{"time", 2000.0}, {"spread", 50.0}, {"modDepth", 20.0},
                                     {"modRate", 10.0}, {"feedback", 0.95}}) {
        delay.SetParameter(key, value);
    }
    // 2000 ms plus 50 ms at 8 kHz is 16400 samples, against a bound of 16798.
    EXPECT_LE(delay.GetDelaySamples() + delay.GetSpreadSamples(), 8000.0 * 2.1 - 2.0);
    // 40000 samples are more than twice the 16000-sample delay, so fed-back material passes the
    // read positions again at high feedback.
    const auto out = RunEffect(delay, testing::Noise(40000), testing::Noise(40000, 9), 64);
    for (const float sample : out.left) {
        ASSERT_TRUE(std::isfinite(sample));
    }
}

} // namespace
} // namespace guitarfx
