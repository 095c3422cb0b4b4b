#include <gtest/gtest.h>

#include <cmath>

#include "effects/dsp/FilterDesign.h"

namespace guitarfx {
namespace {

double Db(double gain) { return 20.0 * std::log10(gain); }

TEST(FilterDesignTest, ResponsesAtKeyFrequencies) {
    const double fs = 48000.0;
    struct Case {
        const char* name;
        BiquadCoefficients c;
        double frequency;
        double expectedDb;
    };
    const Case cases[] = {
        {"peak centre", filters::Peak(fs, 1000.0, 1.0, 6.0), 1000.0, 6.0},
        {"peak far away", filters::Peak(fs, 1000.0, 1.0, 6.0), 20.0, 0.0},
        {"low shelf bottom", filters::LowShelf(fs, 200.0, 0.7071, -9.0), 5.0, -9.0},
        {"high shelf top", filters::HighShelf(fs, 4000.0, 0.7071, 4.0), 23000.0, 4.0},
        {"low-pass corner", filters::LowPass(fs, 2000.0, 0.70710678), 2000.0, -3.0103},
        {"high-pass corner", filters::HighPass(fs, 100.0, 0.70710678), 100.0, -3.0103},
        {"band-pass centre", filters::BandPass(fs, 800.0, 2.0), 800.0, 0.0},
        {"band-pass skirt centre", filters::BandPassSkirt(fs, 800.0, 2.0), 800.0, Db(2.0)},
        {"all-pass is flat", filters::AllPass(fs, 800.0, 0.5), 3000.0, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(Db(c.c.MagnitudeAt(c.frequency, fs)), c.expectedDb, 0.02) << c.name;
    }
    EXPECT_LT(filters::Notch(fs, 1000.0, 2.0).MagnitudeAt(1000.0, fs), 1e-9);
    EXPECT_NEAR(filters::ShelfSlopeToQ(0.0, 1.0), 1.0 / std::sqrt(2.0), 1e-12);
}

TEST(FilterDesignTest, BothBiquadFormsComputeTheSameFilter) {
    const auto c = filters::Peak(44100.0, 500.0, 0.8, 9.0);
    BiquadStateTdf2 tdf2;
    BiquadStateDf1 df1;
    for (int i = 0; i < 2000; ++i) {
        const double x = std::sin(i * 0.05) + (i == 10 ? 1.0 : 0.0);
        EXPECT_NEAR(tdf2.Process(c, x), df1.Process(c, static_cast<float>(x)), 1e-4) << i;
    }
    tdf2.Reset();
    EXPECT_EQ(tdf2.Process(c, 0.0), 0.0);
}

} // namespace
} // namespace guitarfx

#include "effects/dsp/SoftClipper.h"

namespace guitarfx {
namespace {

TEST(SoftClipperTest, LeavesSamplesBelowTheKneeAndNeverPassesFullScale) {
    for (const double amount : {0.01, 0.5, 1.0}) {
        const auto clipper = SoftClipper::ForAmount(amount);
        EXPECT_EQ(clipper.Apply(0.5f), 0.5f);
        EXPECT_EQ(clipper.Apply(-0.9f), -0.9f);
        for (const float y : {1.0f, 2.0f, 50.0f, -3.0f}) {
            const float clipped = clipper.Apply(y);
            EXPECT_LE(std::fabs(clipped), 1.0f) << amount << " " << y;
            EXPECT_GT(std::fabs(clipped), clipper.knee);
            EXPECT_EQ(std::signbit(clipped), std::signbit(y));
        }
    }
    EXPECT_NEAR(SoftClipper::ForAmount(1.0).knee, 0.92f, 1e-6);
    EXPECT_NEAR(SoftClipper::ForAmount(0.0).knee, 0.995f, 1e-6);
}

} // namespace
} // namespace guitarfx
