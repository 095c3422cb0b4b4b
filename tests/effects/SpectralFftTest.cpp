/*
 * Checks the FFT classes and window functions used for spectral pitch work against slow, direct
 * references. Noise with fixed seeds goes through both the fast transform and a plain
 * double-precision sum, and the largest difference must stay under a limit that grows with the
 * size. The real transform uses frequencies shifted by half a bin, so it has its own reference
 * next to the ordinary complex one. Neither inverse divides by the size, and the expected values
 * allow for that.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "effects/pitch/SpectralFft.h"
#include "effects/pitch/SpectralWindows.h"

namespace guitarfx {
namespace {

using ComplexD = std::complex<double>;

// The seed makes a failure repeatable: the same size and seed give the same samples again with the
// same standard library.
std::vector<float> Noise(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> values(n);
    for (float& v : values) {
        v = uniform(generator);
    }
    return values;
}

// Half-bin DFT in double: X[k] = Σ x[n]·e^(-2πi·n·(k + 0.5)/N).
std::vector<ComplexD> NaiveHalfBinDft(const std::vector<float>& x) {
    const std::size_t n = x.size();
    // Half the bins are enough: for real input, bin N - 1 - k is the complex conjugate of bin k,
    // because the two shifted frequencies add up to N.
    std::vector<ComplexD> spectrum(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k) {
        ComplexD sum = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            // Reduce the phase index exactly before taking the angle, so the reference stays accurate.
            const std::size_t phase = (t * (2 * k + 1)) % (2 * n);
            // The angle 2π·t·(k + 0.5)/N equals π·t·(2k + 1)/N, which repeats every 2N steps of
            // the integer product. For N = 4, t = 3, k = 1 the product 9 reduces to 1, so the
            // angle is -π/4 instead of -9π/4.
            sum += static_cast<double>(x[t]) * std::polar(1.0, -std::numbers::pi * static_cast<double>(phase) / n);
        }
        spectrum[k] = sum;
    }
    return spectrum;
}

// A `direction` of -1 gives the forward transform and +1 the inverse, both without scaling. `re`
// and `im` must have the same length. The cost grows with n², which limits the sizes worth
// testing.
std::vector<ComplexD> NaiveDft(const std::vector<float>& re, const std::vector<float>& im, double direction) {
    const std::size_t n = re.size();
    std::vector<ComplexD> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        ComplexD sum = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            // Whole-bin frequencies repeat after n steps, so here the index reduces modulo n, not
            // 2n.
            const std::size_t phase = (t * k) % n;
            sum += ComplexD(re[t], im[t]) *
                   std::polar(1.0, direction * 2.0 * std::numbers::pi * static_cast<double>(phase) / n);
        }
        out[k] = sum;
    }
    return out;
}

TEST(SpectralFftTest, FastSizesHaveOnlySmallOddFactorsAndNeverSeven) {
    struct Case {
        std::size_t n;
        std::size_t expected;
    };
    // The result may equal the request (1 gives 1). 5 gives 8 and 17 gives 32, so odd factors do
    // not appear at small sizes, while 90 gives 96 = 3 · 32 and 1103 gives 1280 = 5 · 256.
    const Case cases[] = {{1, 1}, {5, 8}, {7, 8}, {17, 32}, {90, 96}, {112, 128}, {1103, 1280}, {1200, 1280}, {2401, 2560}};
    for (const auto& c : cases) {
        EXPECT_EQ(SpectralRealFft::FastSizeAbove(c.n), c.expected) << c.n;
    }
    for (std::size_t n = 1; n < 5000; ++n) {
        const std::size_t size = SpectralRealFft::FastSizeAbove(n);
        ASSERT_GE(size, n);
        // Divides out every factor of two; what remains must be 1, 3 or 5, which also rules out
        // products such as 9 and 15.
        std::size_t odd = size;
        while (odd % 2 == 0) {
            odd /= 2;
        }
        ASSERT_TRUE(odd == 1 || odd == 3 || odd == 5) << n << " -> " << size;
        // At most a third above what was asked (the 7 → 8 step) once the power of two has grown.
        if (n > 128) {
            // Sizes run as 4, 5, 6 and 8 times a power of two, so the widest gap is 6 to 8, a
            // ratio of 4/3. For example 193 just misses 192 and needs 256, a ratio of about 1.33.
            ASSERT_LE(static_cast<double>(size), n * 1.34) << n;
        }
    }
}

TEST(SpectralFftTest, RealForwardMatchesNaiveTransformAndInverseRestoresScaledInput) {
    for (const std::size_t n : {2u, 4u, 16u, 48u, 80u, 96u, 160u, 5120u}) {
        SpectralRealFft fft;
        fft.Resize(n);
        ASSERT_EQ(fft.Bins(), n / 2);
        const auto x = Noise(n, static_cast<unsigned>(n));
        std::vector<SpectralComplex> spectrum(n / 2);
        fft.Forward(x.data(), spectrum.data());
        const auto reference = NaiveHalfBinDft(x);
        // Float rounding grows with √N·log N for unit-level noise.
        const double tolerance = 2e-6 * std::sqrt(static_cast<double>(n)) * std::log2(static_cast<double>(n) + 1.0);
        double worst = 0.0;
        for (std::size_t k = 0; k < n / 2; ++k) {
            // Keeps only the largest error, so a size reports one failure and not one for each
            // bin.
            worst = std::max(worst, std::abs(ComplexD(spectrum[k]) - reference[k]));
        }
        EXPECT_LT(worst, tolerance * 4.0) << "N = " << n;

        std::vector<float> back(n);
        fft.Inverse(spectrum.data(), back.data());
        double worstBack = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            // The inverse returns N times the input, so the sample is scaled up for the comparison
            // and the error is divided by N again before it meets the limit.
            worstBack = std::max(worstBack, std::abs(back[t] - static_cast<double>(n) * x[t]));
        }
        EXPECT_LT(worstBack / static_cast<double>(n), tolerance) << "N = " << n;
    }
}

TEST(SpectralFftTest, ComplexTransformMatchesNaiveDftForEveryFactorKind) {
    // Powers of two with odd and even log2, outer factors 3 and 5, and the general path (7, 9, 15).
    for (const std::size_t m : {1u, 2u, 4u, 8u, 32u, 3u, 24u, 5u, 40u, 7u, 56u, 9u, 15u, 2560u}) {
        SpectralSplitFft fft;
        fft.Resize(m);
        // Different seeds keep the real and imaginary parts unrelated, so mixing them up in the
        // transform would show.
        auto re = Noise(m, 100 + static_cast<unsigned>(m));
        auto im = Noise(m, 200 + static_cast<unsigned>(m));
        const auto forward = NaiveDft(re, im, -1.0);
        const auto inverse = NaiveDft(re, im, +1.0);
        // The added 1 keeps the limit above zero for M = 1, where the logarithm is 0.
        const double tolerance = 1e-5 * std::sqrt(static_cast<double>(m)) * (std::log2(static_cast<double>(m)) + 1.0);

        // The transforms overwrite their arguments, so each gets its own copy. The inverse also
        // starts from the original noise and not from the forward result, so an error in one
        // direction cannot hide one in the other.
        auto fr = re;
        auto fi = im;
        fft.Forward(fr.data(), fi.data());
        auto ir = re;
        auto ii = im;
        fft.Inverse(ir.data(), ii.data());
        double worstForward = 0.0;
        double worstInverse = 0.0;
        for (std::size_t k = 0; k < m; ++k) {
            worstForward = std::max(worstForward, std::abs(ComplexD(fr[k], fi[k]) - forward[k]));
            worstInverse = std::max(worstInverse, std::abs(ComplexD(ir[k], ii[k]) - inverse[k]));
        }
        EXPECT_LT(worstForward, tolerance) << "M = " << m;
        EXPECT_LT(worstInverse, tolerance) << "M = " << m;
    }
}

TEST(SpectralFftTest, BesselAndWindows) {
    EXPECT_DOUBLE_EQ(BesselI0(0.0), 1.0);
    // I0(1) = 1.2660658..., I0(5) = 27.239871...; the series stops at terms below 1e-4.
    EXPECT_NEAR(BesselI0(1.0), 1.2660658777520082, 1e-4);
    // The series needs more terms at a larger argument, so this also covers a later stopping
    // point.
    EXPECT_NEAR(BesselI0(5.0), 27.239871823604442, 1e-4);

    std::vector<float> even(8);
    KaiserWindow(even.data(), even.size(), 6.0);
    EXPECT_FLOAT_EQ(even[4], 1.0f); // the peak of an even window is at size/2
    // Starts at 1 because element 0 has no partner: its mirror image would be element 8, just
    // outside the window.
    for (std::size_t i = 1; i < 8; ++i) {
        EXPECT_FLOAT_EQ(even[i], even[8 - i]) << i; // symmetric about size/2
    }
    // At the edge the Kaiser formula is I0(0)/I0(6), and I0(0) is 1, which gives about 0.015.
    EXPECT_NEAR(even[0], 1.0 / BesselI0(6.0), 1e-7);

    std::vector<float> odd(7);
    KaiserWindow(odd.data(), odd.size(), 6.0);
    // An odd window has a true middle element, (7 - 1)/2 = 3, so here the first and last elements
    // do pair up.
    EXPECT_FLOAT_EQ(odd[3], 1.0f);
    EXPECT_FLOAT_EQ(odd[0], odd[6]);

    std::vector<float> gaussian(9);
    ConfinedGaussianWindow(gaussian.data(), gaussian.size(), 8.0);
    EXPECT_NEAR(gaussian[4], 1.0, 1e-3); // centre of an odd window
    EXPECT_FLOAT_EQ(gaussian[0], gaussian[8]);
    // The ends must have fallen close to zero, under a twentieth of the peak.
    EXPECT_LT(gaussian[0], 0.05f);
}

} // namespace
} // namespace guitarfx
