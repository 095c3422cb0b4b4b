/*
 * Feeds synthetic half spectra to PitchShiftCore and checks where the energy ends up after a
 * shift. The helpers build a harmonic comb with a known formant and measure its loudest bin and
 * its energy, so expected results follow from simple arithmetic on bin numbers. Each case builds a
 * fresh fixture, applies the settings and then shifts one frame in place; only the non-finite test
 * reuses a core, to see whether a bad frame affects later ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "platform/stft/PitchShiftCore.h"
#include "tests/platform/NaiveRealFft.h"

namespace guitarfx::platform {
namespace {

constexpr std::size_t frameSize = 256;
constexpr std::size_t binCount = frameSize / 2 + 1;
constexpr double rate = 48000.0;

using Spectrum = std::vector<std::complex<double>>;

// The strict comparison keeps the lowest bin on a tie, and an all-zero frame gives bin 0.
std::size_t LoudestBin(const Spectrum& frame) {
    std::size_t loudest = 0;
    for (std::size_t k = 1; k < frame.size(); ++k) {
        if (std::abs(frame[k]) > std::abs(frame[loudest])) {
            loudest = k;
        }
    }
    return loudest;
}

double Energy(const Spectrum& frame) {
    double sum = 0.0;
    for (const auto& bin : frame) {
        // std::norm is the squared magnitude, so no square root is taken.
        sum += std::norm(bin);
    }
    return sum;
}

// A harmonic comb every `spacing` bins under a smooth bump centred on `formant`, with leakage
// 60 dB down between the harmonics as a windowed recording would have.
Spectrum CombUnderFormant(std::size_t spacing, double formant) {
    Spectrum frame(binCount);
    for (std::size_t k = 1; k < binCount; ++k) {
        // The bump falls to about 0.37 at 12 bins from its centre; the added 0.02 keeps distant
        // harmonics above zero. Bin 0 is left at zero.
        const double envelope = std::exp(-std::pow((static_cast<double>(k) - formant) / 12.0, 2.0)) + 0.02;
        const double level = k % spacing == 0 ? envelope : 1e-3 * envelope;
        frame[k] = std::polar(level, 0.3 * static_cast<double>(k));
    }
    return frame;
}

// The FFT is declared first because the core is constructed from it.
struct CoreFixture {
    testing::NaiveRealFft fft{frameSize};
    PitchShiftCore core{fft, frameSize, 64, 16, rate};
};

TEST(PitchShiftCoreTest, MovesAPartialByTheFactor) {
    struct Case {
        double factor;
        std::size_t from;
        std::size_t to;
    };
    // Seven semitones are a factor of 1.4983, so a partial at bin 24 lands at 35.96, nearest to
    // bin 36.
    const Case cases[] = {{2.0, 20, 40}, {0.5, 40, 20}, {1.5, 30, 45}, {std::exp2(7.0 / 12.0), 24, 36}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.factor);
        CoreFixture f;
        f.core.SetFactor(c.factor);
        f.core.SetNormalization(false);
        Spectrum frame(binCount);
        // The magnitude is 5 and its neighbours are about 1.12, so bin 20, for example, is a clear
        // peak. With the last factor, bin 36 maps back to 24.03, slightly off the peak, hence the
        // tolerance of 0.25 below.
        frame[c.from] = {3.0, 4.0};
        frame[c.from - 1] = {-1.0, 0.5};
        frame[c.from + 1] = {1.0, -0.5};
        f.core.ShiftPitch(frame);
        EXPECT_EQ(LoudestBin(frame), c.to);
        // Bins between source bins take interpolated magnitudes.
        EXPECT_NEAR(std::abs(frame[c.to]), 5.0, 0.25);
    }
}

TEST(PitchShiftCoreTest, FactorOneWithoutEnvelopeLeavesTheFrameAlone) {
    // No quefrency is set, so a distortion of 1.7 must have no effect either.
    for (const double distortion : {1.0, 1.7}) {
        CoreFixture f;
        f.core.SetFactor(1.0);
        f.core.SetDistortion(distortion);
        f.core.SetNormalization(true);
        Spectrum frame = CombUnderFormant(5, 60.0);
        const Spectrum original = frame;
        f.core.ShiftPitch(frame);
        for (std::size_t k = 0; k < binCount; ++k) {
            // Comparing complex differences covers the phase as well as the magnitude.
            ASSERT_NEAR(std::abs(frame[k] - original[k]), 0.0, 1e-12) << k;
        }
    }
}

TEST(PitchShiftCoreTest, NormalisationKeepsTheFrameEnergy) {
    for (const double factor : {0.6, 1.3, 2.0}) {
        SCOPED_TRACE(factor);
        for (const bool normalise : {true, false}) {
            CoreFixture f;
            f.core.SetFactor(factor);
            f.core.SetNormalization(normalise);
            Spectrum frame = CombUnderFormant(7, 40.0);
            const double before = Energy(frame);
            f.core.ShiftPitch(frame);
            if (normalise) {
                EXPECT_NEAR(Energy(frame), before, before * 1e-9);
            } else {
                // Without normalisation the energy must shift by more than 5 percent; otherwise
                // the check above would pass even if normalising did nothing.
                EXPECT_GT(std::fabs(Energy(frame) - before), before * 0.05);
            }
        }
    }
}

TEST(PitchShiftCoreTest, EnvelopeKeepsOrMovesTheFormant) {
    // Harmonics every 8 bins under a formant at bin 40, shifted up by 1.5. Without the envelope
    // the formant moves with the harmonics; with it, it stays, or moves by the distortion factor.
    struct Case {
        double quefrencySeconds;
        double distortion;
        double expectedFormant;
    };
    const double lifter = 4.0 / rate; // well below the comb's period of 32 samples
    // The comb's formant at 40 moves to 40 * 1.5 = 60 without the envelope. With it, the formant
    // lands at 40 times the distortion: 40, 50 or 32.
    const Case cases[] = {
        {0.0, 1.0, 60.0},
        {lifter, 1.0, 40.0},
        {lifter, 1.25, 50.0},
        {lifter, 0.8, 32.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.quefrencySeconds) + " " + std::to_string(c.distortion));
        CoreFixture f;
        f.core.SetFactor(1.5);
        f.core.SetQuefrency(c.quefrencySeconds);
        f.core.SetDistortion(c.distortion);
        f.core.SetNormalization(false);
        Spectrum frame = CombUnderFormant(8, 40.0);
        f.core.ShiftPitch(frame);
        // The harmonics are now 12 bins apart: the loudest one lies within half a spacing.
        EXPECT_NEAR(static_cast<double>(LoudestBin(frame)), c.expectedFormant, 6.0);
        // Harmonics 8 bins apart move to multiples of 12 whatever the envelope does. For an
        // expected formant of 50 the nearest is 48, and for 32 it is 36.
        EXPECT_EQ(LoudestBin(frame) % 12, 0u);
    }
}

TEST(PitchShiftCoreTest, NonFiniteBinsDoNotPoisonLaterFrames) {
    CoreFixture f;
    f.core.SetFactor(1.25);
    f.core.SetQuefrency(0.001);
    f.core.SetNormalization(true);
    Spectrum broken = CombUnderFormant(6, 50.0);
    // Only the frames after this one are checked, through the same core, so anything it carries
    // over from the bad bins would show.
    broken[30] = {std::numeric_limits<double>::quiet_NaN(), 0.0};
    broken[31] = {std::numeric_limits<double>::infinity(), 1.0};
    f.core.ShiftPitch(broken);
    for (int round = 0; round < 3; ++round) {
        Spectrum frame = CombUnderFormant(6, 50.0);
        f.core.ShiftPitch(frame);
        for (const auto& bin : frame) {
            ASSERT_TRUE(std::isfinite(bin.real()) && std::isfinite(bin.imag()));
        }
        // A core that fell silent would pass the finite check, so some energy is required too.
        EXPECT_GT(Energy(frame), 0.0);
    }
}

TEST(PitchShiftCoreTest, SettingsAreKeptInRangeAndOtherLengthsAreLeftAlone) {
    CoreFixture f;
    // Unusable values end up as the neutral settings: factor 1, quefrency 0 and distortion 1.
    f.core.SetFactor(-2.0);
    f.core.SetQuefrency(-1.0);
    f.core.SetDistortion(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(f.core.Factor(), 1.0);
    EXPECT_EQ(f.core.Quefrency(), 0.0);
    EXPECT_EQ(f.core.Distortion(), 1.0);

    f.core.SetFactor(2.0);
    // One bin short, 128 instead of 129. The factor of 2 would visibly change a frame that was
    // processed.
    Spectrum tooShort(binCount - 1, {1.0, 0.0});
    f.core.ShiftPitch(tooShort);
    EXPECT_EQ(tooShort, Spectrum(binCount - 1, {1.0, 0.0}));
}

} // namespace
} // namespace guitarfx::platform
