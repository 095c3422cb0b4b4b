/*
 * Checks the two compressors, one that reads peaks and one that reads the mean square, against
 * levels worked out by hand from threshold, ratio, knee, make-up and mix. Constant inputs make
 * this possible: once the detector has settled, the gain is a fixed number that can be read off
 * the last sample. Tests that concern both run the same steps for "vca" and "opto" through a
 * common EffectProcessor pointer. Further tests follow the gain over time, isolate the soft
 * clipper, and pin ranges, Reset and the handling of bad rates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include "effects/dynamics/CompressorEffect.h"
#include "effects/dynamics/OptoCompressorEffect.h"
#include "tests/effects/DynamicsTestSignals.h"

namespace guitarfx {
namespace {

using testing::RunBlocks;
using testing::StereoSignal;

double DbToLinear(double db) { return std::pow(10.0, db / 20.0); }

// Any name other than "vca" yields the optical compressor, so a misspelt kind goes unnoticed. The
// default rate is the one Settle uses to turn seconds into samples.
std::unique_ptr<EffectProcessor> MakePrepared(const std::string& kind, double rate = 44100.0) {
    std::unique_ptr<EffectProcessor> effect;
    if (kind == "vca") {
        effect = std::make_unique<CompressorEffect>();
    } else {
        effect = std::make_unique<OptoCompressorEffect>();
    }
    effect->Prepare(rate, 512);
    return effect;
}

// Last sample of each channel after a few seconds of a constant input.
std::pair<float, float> Settle(EffectProcessor& effect, float left, float right) {
    // Four seconds at 44.1 kHz is many times the default attack of 10 or 20 ms, so the last sample
    // shows the static curve and nothing of the approach to it.
    const auto out = RunBlocks(effect, StereoSignal::Constant(4 * 44100, left, right));
    return {out.left.back(), out.right.back()};
}

// The knee rows use a width of 6 dB around the threshold: x = (over + 3) / 6, k = 3x^2, and the
// reduction is k * (1 - 1/ratio). At the threshold x = 0.5 and k = 0.75, which gives 0.5625 dB; 2
// dB over, k = 25/12 gives 1.5625, slightly more than the 1.5 of a hard knee. The knee ends at -23
// dB, so 0.05, at -26 dB, passes unchanged.
TEST(CompressorEffectTest, SettlesAtTheLevelTheStaticCurveGives) {
    struct Case {
        const char* name;
        const char* kind;
        std::vector<std::pair<const char*, double>> settings;
        float left;
        float right;
        double expectedLeft;
    };
    // VCA: peak level -6.02 dB, 13.98 dB over -20 at 4:1 -> 10.48 dB of reduction.
    // Opto: mean square of both channels, hard knee, 3:1 -> 9.32 dB.
    const Case cases[] = {
        {"vca defaults", "vca", {}, 0.5f, 0.5f, 0.5 * DbToLinear(-10.4846)},
        {"vca reads the louder channel", "vca", {}, 0.5f, 0.0f, 0.5 * DbToLinear(-10.4846)},
        {"vca right louder", "vca", {}, 0.1f, -0.5f, 0.1 * DbToLinear(-10.4846)},
        {"opto defaults", "opto", {}, 0.5f, 0.5f, 0.5 * DbToLinear(-9.3196)},
        // sqrt(0.25 / 2): -9.03 dB, 10.97 over.
        {"opto averages both channels", "opto", {}, 0.5f, 0.0f, 0.5 * DbToLinear(-10.9691 * 2.0 / 3.0)},
        // At the threshold the knee still reduces: x = 0.5, k = 0.75, 0.75 / 4 - 0.75.
        {"vca knee at threshold", "vca", {}, 0.1f, 0.1f, 0.1 * DbToLinear(-0.5625)},
        {"vca no knee at threshold", "vca", {{"knee", 0.0}}, 0.1f, 0.1f, 0.1},
        // Inside the knee, 2 dB over: x = 5/6, k = 25/12, 3/4 of it.
        {"vca inside knee", "vca", {}, 0.125893f, 0.0f, 0.125893 * DbToLinear(-1.5625)},
        {"vca hard knee 2 dB over", "vca", {{"knee", 0.0}}, 0.125893f, 0.0f, 0.125893 * DbToLinear(-1.5)},
        {"vca below knee", "vca", {}, 0.05f, 0.05f, 0.05},
        // Make-up lifts only the wet share.
        {"vca ratio 1 makeup mix", "vca", {{"ratio", 1.0}, {"makeup", 6.0}, {"mix", 0.5}}, 0.5f, 0.5f,
         0.5 * (DbToLinear(6.0) * 0.5 + 0.5)},
        {"opto ratio 1 makeup mix", "opto", {{"ratio", 1.0}, {"makeup", 12.0}, {"mix", 0.25}}, 0.4f, 0.4f,
         0.4 * (DbToLinear(12.0) * 0.25 + 0.75)},
        {"vca mix 0 ignores makeup", "vca", {{"makeup", 24.0}, {"mix", 0.0}}, 0.5f, 0.5f, 0.5},
        {"opto mix 0 ignores makeup", "opto", {{"makeup", 24.0}, {"mix", 0.0}}, 0.5f, 0.5f, 0.5},
        {"vca makeup and reduction", "vca", {{"makeup", 10.0}, {"mix", 0.5}}, 0.5f, 0.5f,
         0.5 * (DbToLinear(10.0 - 10.4846) * 0.5 + 0.5)},
        {"vca 20:1 at -40", "vca", {{"threshold", -40.0}, {"ratio", 20.0}, {"knee", 0.0}}, 0.5f, 0.5f,
         0.5 * DbToLinear(-(33.9794 - 33.9794 / 20.0))},
    };
    for (const auto& c : cases) {
        auto effect = MakePrepared(c.kind);
        for (const auto& [key, value] : c.settings) {
            effect->SetParameter(key, value);
        }
        const auto [left, right] = Settle(*effect, c.left, c.right);
        // The tolerance is a share of the expected level, so quiet rows are checked as strictly as
        // loud ones.
        EXPECT_NEAR(left, c.expectedLeft, 2e-4 * c.expectedLeft) << c.name;
        if (c.right == 0.0f) {
            EXPECT_EQ(right, 0.0f) << c.name;
        } else {
            // Both channels must be scaled by the same factor, or the stereo image would shift
            // with the level. The silent right channel is handled apart because the ratio would
            // divide by zero.
            EXPECT_NEAR(right / c.right, left / c.left, 1e-5) << c.name << ": one gain for the pair";
        }
    }

    // The figures quoted for the defaults.
    auto vca = MakePrepared("vca");
    EXPECT_NEAR(Settle(*vca, 0.5f, 0.5f).first, 0.1495, 5e-4);
    auto opto = MakePrepared("opto");
    EXPECT_NEAR(Settle(*opto, 0.5f, 0.5f).first, 0.1711, 5e-4);
}

TEST(CompressorEffectTest, ReductionFollowsTheAttackAndReleaseTimes) {
    // The VCA detector sees a constant level at once, so the reduction in dB moves exponentially:
    // s(n) = T (1 - e^(-n/tau)) while attacking, s0 e^(-n/tau) while releasing below the threshold.
    struct Case {
        double rate;
        double attackMs;
        double releaseMs;
    };
    const Case cases[] = {{44100.0, 10.0, 100.0}, {48000.0, 1.0, 50.0}, {96000.0, 30.0, 400.0}};
    const double target = 10.4846;
    const float quiet = 0.01f; // -40 dB: below the knee
    for (const auto& c : cases) {
        CompressorEffect vca;
        vca.Prepare(c.rate, 512);
        vca.SetParameter("attack", c.attackMs);
        vca.SetParameter("release", c.releaseMs);
        const double attackTau = c.attackMs * c.rate / 1000.0;
        const double releaseTau = c.releaseMs * c.rate / 1000.0;
        // Twenty time constants leave about 2e-9 of the way to go, so the release starts from
        // practically the full reduction, which its formula takes for granted. The three time
        // constants of release cover the latest point read, at 2.
        const int attackLength = static_cast<int>(attackTau * 20.0);
        const int releaseLength = static_cast<int>(releaseTau * 3.0);
        const auto in = StereoSignal::Constant(attackLength, 0.5f, 0.5f).Then(releaseLength, quiet, quiet);
        // 97 divides none of the attack lengths 8820, 960 and 57600, so the change from loud to
        // quiet falls inside a block and the timing cannot depend on block borders.
        const auto out = RunBlocks(vca, in, 97);

        SCOPED_TRACE(c.rate);
        for (const double fraction : {0.5, 1.0, 2.0}) {
            const int n = static_cast<int>(attackTau * fraction);
            // n + 1, because the smoother steps before the gain is applied: output sample 0
            // already carries one step of reduction.
            const double reduction = target * (1.0 - std::exp(-(n + 1) / attackTau));
            EXPECT_NEAR(out.left[n], 0.5 * DbToLinear(-reduction), 1e-3) << "attack " << fraction;
        }
        for (const double fraction : {0.5, 1.0, 2.0}) {
            const int n = static_cast<int>(releaseTau * fraction);
            const double reduction = target * std::exp(-(n + 1) / releaseTau);
            // The tolerance is far smaller than for the attack because the signal here is only
            // 0.01; 1e-3 would be a tenth of it.
            EXPECT_NEAR(out.left[attackLength + n], quiet * DbToLinear(-reduction), 2e-5) << "release " << fraction;
        }
    }
}

TEST(CompressorEffectTest, SoftClipperBoundsTheOutputAboveItsKnee) {
    // Ratio 1 and no make-up: the gain is exactly 1, so the output is the clipper alone.
    struct Case {
        double amount;
        float untouchedUpTo; // every |y| at or below this passes unchanged
    };
    // The last three limits lie on 0.995 - 0.075 * amount, for example 0.995 - 0.0375 = 0.9575 at
    // 0.5. Amount 0 does not: it turns the clipper off, so its limit is 4.0, the largest input
    // used.
    const Case cases[] = {{0.0, 4.0f}, {0.01, 0.99425f}, {0.5, 0.9575f}, {1.0, 0.92f}};
    for (const char* kind : {"vca", "opto"}) {
        for (const auto& c : cases) {
            auto effect = MakePrepared(kind);
            effect->SetParameter("ratio", 1.0);
            effect->SetParameter("softClip", c.amount);
            StereoSignal in;
            for (int i = -400; i <= 400; ++i) {
                in.Then(1, i * 0.005f, -i * 0.01f); // up to 2.0 on the left, 4.0 on the right
            }
            const auto out = RunBlocks(*effect, in, 64);
            SCOPED_TRACE(std::string(kind) + " " + std::to_string(c.amount));
            for (int i = 0; i < in.Length(); ++i) {
                for (const auto& [x, y] : {std::pair{in.left[i], out.left[i]}, std::pair{in.right[i], out.right[i]}}) {
                    // Below the limit the sample must be identical, not just close. Above it the
                    // output has to stay between the limit and full scale and keep its sign; the
                    // ramps run in opposite directions, so both signs occur on each channel.
                    if (std::fabs(x) <= c.untouchedUpTo) {
                        ASSERT_EQ(y, x) << x;
                    } else {
                        ASSERT_LE(std::fabs(y), 1.0f) << x;
                        ASSERT_GE(std::fabs(y), c.untouchedUpTo) << x;
                        ASSERT_EQ(std::signbit(y), std::signbit(x)) << x;
                    }
                }
            }
        }
    }
    // Full amount: 1.5 comes out just under full scale.
    auto vca = MakePrepared("vca");
    vca->SetParameter("ratio", 1.0);
    vca->SetParameter("softClip", 1.0);
    EXPECT_NEAR(RunBlocks(*vca, StereoSignal::Constant(8, 1.5f, -1.5f)).left[7], 0.99999994f, 1e-7);
}

TEST(CompressorEffectTest, AbsentInputChannelsReadAsSilenceAndGetZeros) {
    for (const char* kind : {"vca", "opto"}) {
        auto effect = MakePrepared(kind);
        std::vector<float> left(4 * 44100, 0.5f);
        // Filled with 7.0 so that the zeros expected on the right must have been written by
        // Process and cannot be left over.
        std::vector<float> outLeft(left.size(), 7.0f);
        std::vector<float> outRight(left.size(), 7.0f);
        ChannelPair input{left.data(), nullptr};
        ChannelPair output{outLeft.data(), outRight.data()};
        effect->Process(&input, &output, static_cast<int>(left.size()));
        for (const float sample : outRight) {
            ASSERT_EQ(sample, 0.0f) << kind;
        }
        // The detector behaves as for a silent right channel.
        auto reference = MakePrepared(kind);
        // One call with all 176400 samples is compared exactly with the run through Settle, so the
        // result may not depend on how the signal is cut into calls.
        EXPECT_EQ(outLeft.back(), Settle(*reference, 0.5f, 0.0f).first) << kind;

        // A missing output channel is not written.
        ChannelPair leftOnly{outLeft.data(), nullptr};
        // Nothing is compared here; the call has to return without writing through the null
        // pointer.
        effect->Process(&input, &leftOnly, 16);
    }
}

TEST(CompressorEffectTest, ResetClearsTheReductionButKeepsSettings) {
    for (const char* kind : {"vca", "opto"}) {
        auto effect = MakePrepared(kind);
        effect->SetParameter("threshold", -30.0);
        Settle(*effect, 0.5f, 0.5f);
        effect->Reset();
        EXPECT_EQ(effect->GetParameter("threshold"), -30.0) << kind;
        // A quiet tone right after the reset passes at full level: no reduction left over.
        const auto out = RunBlocks(*effect, StereoSignal::Constant(4, 0.001f, 0.001f));
        // 0.001 is -60 dB, well below the -30 dB threshold, so the curve asks for no reduction.
        // Any shortfall in the very first sample would be gain reduction left from the loud
        // passage.
        EXPECT_EQ(out.left[0], 0.001f) << kind;
    }
}

// Settings are held as float, so the expected value takes the same trip through float: 3.3 comes
// back as the nearest float and would not equal the double. NaN ends at the lower bound. The
// ranges differ between the two: an attack of 1000 becomes 500 on the VCA, while the optical one
// stops at 200.
TEST(CompressorEffectTest, SettersClampToTheirRangesAsFloats) {
    struct Case {
        const char* kind;
        const char* key;
        double value;
        double expected;
    };
    const Case cases[] = {
        {"vca", "threshold", NAN, -60.0},   {"vca", "threshold", 6.0, 0.0},
        {"vca", "threshold", -12.5, -12.5}, {"vca", "ratio", 0.5, 1.0},
        {"vca", "ratio", 50.0, 20.0},       {"vca", "attack", 1000.0, 500.0},
        {"vca", "attack", 0.0, 0.1},        {"vca", "release", 5.0, 10.0},
        {"vca", "release", 1e9, 2000.0},    {"vca", "knee", -1.0, 0.0},
        {"vca", "knee", 30.0, 24.0},        {"vca", "makeup", NAN, 0.0},
        {"vca", "makeup", 30.0, 24.0},      {"vca", "mix", 2.0, 1.0},
        {"vca", "mix", 0.3, 0.3},           {"vca", "softClip", -0.5, 0.0},
        {"vca", "softClip", INFINITY, 1.0}, {"opto", "threshold", -100.0, -60.0},
        {"opto", "ratio", NAN, 1.0},        {"opto", "attack", 1.0, 5.0},
        {"opto", "attack", 0.0, 5.0},       {"opto", "attack", 500.0, 200.0},
        {"opto", "release", 10000.0, 3000.0}, {"opto", "release", 10.0, 50.0},
        {"opto", "makeup", 3.3, 3.3},       {"opto", "mix", -INFINITY, 0.0},
        {"opto", "softClip", 0.7, 0.7},
    };
    for (const auto& c : cases) {
        auto effect = MakePrepared(c.kind);
        effect->SetParameter(c.key, c.value);
        EXPECT_EQ(effect->GetParameter(c.key), static_cast<double>(static_cast<float>(c.expected)))
            << c.kind << " " << c.key << " " << c.value;
    }

    // Only the short keys; the optical compressor has no knee.
    for (const char* kind : {"vca", "opto"}) {
        auto effect = MakePrepared(kind);
        for (const char* unknown : {"attackMs", "releaseMs", "Threshold", "thresholdDb", "hold"}) {
            effect->SetParameter(unknown, 3.0);
            EXPECT_EQ(effect->GetParameter(unknown), 0.0) << kind << " " << unknown;
        }
        // Still the defaults, which shows that the 3.0 written to "attackMs" did not reach
        // "attack" by another name.
        EXPECT_EQ(effect->GetParameter("attack"), std::string(kind) == "vca" ? 10.0 : 20.0);
    }
    OptoCompressorEffect opto;
    opto.SetParameter("knee", 12.0);
    EXPECT_EQ(opto.GetParameter("knee"), 0.0);
    EXPECT_EQ(opto.GetTypeId(), "compressor_opto");
    EXPECT_EQ(CompressorEffect().GetTypeId(), "compressor_vca");
}

TEST(CompressorEffectTest, CoefficientsWaitForARateOrATimeChange) {
    // Unprepared, the compressor passes its input through, whatever its settings.
    CompressorEffect unprepared;
    EXPECT_EQ(Settle(unprepared, 0.5f, 0.5f).first, 0.5f);
    // Attack and release become per-sample coefficients only together with a rate. Changing a time
    // before Prepare must therefore not switch the compressor on.
    unprepared.SetParameter("attack", 10.0);
    EXPECT_EQ(Settle(unprepared, 0.5f, 0.5f).first, 0.5f);

    // Prepare with a rate that is not above 0 keeps the old one.
    CompressorEffect vca;
    vca.Prepare(48000.0, 512);
    vca.Prepare(0.0, 512);
    vca.Prepare(-48000.0, 512);
    EXPECT_EQ(vca.sampleRate, 48000.0);
    // Settling at the usual level shows that the refused rates left the coefficients usable as
    // well as the stored rate.
    EXPECT_NEAR(Settle(vca, 0.5f, 0.5f).first, 0.1495, 5e-4);
}

} // namespace
} // namespace guitarfx
