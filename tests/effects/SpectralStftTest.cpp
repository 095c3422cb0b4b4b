/*
 * Exercises the framing layer on its own, with no change to the spectra, so a failure here points
 * at sizes, rotation or overlap-add rather than at pitch shifting. Configure fixes the sizes and
 * Reset places the read and write positions. Input then goes in through WriteInput for each
 * channel and one AdvanceInput, Analyse turns the newest block into a spectrum, Synthesise adds it
 * back to the output, and OutputSample with MoveOutput reads that out sample by sample.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "effects/pitch/SpectralStft.h"

namespace guitarfx {
namespace {

TEST(SpectralStftTest, SizesFollowTheBlock) {
    struct Case {
        std::size_t block;
        std::size_t interval;
        std::size_t fftSamples;
        std::size_t peak;
    };
    // Bins are half the transform length, and the peak is half the block rounded down: 2205 gives
    // 1102, the exact centre of an odd window.
    const Case cases[] = {
        {4410, 1764, 5120, 2205},   // 44.1 kHz
        {4800, 1920, 5120, 2400},   // 48 kHz
        {9600, 3840, 10240, 4800},  // 96 kHz
        {2205, 882, 2560, 1102},    // odd block: the Kaiser peak is at the centre sample
        {2, 1, 4, 1},               // the smallest block the engine accepts
    };
    for (const auto& c : cases) {
        SpectralStft stft;
        // The third argument is history kept beyond one block, so a block of 4410 with interval
        // 1764 gives an input length of 4410 + 1765 = 6175.
        stft.Configure(2, c.block, c.interval + 1, c.interval);
        EXPECT_EQ(stft.FftSamples(), c.fftSamples) << c.block;
        EXPECT_EQ(stft.Bins(), c.fftSamples / 2) << c.block;
        EXPECT_EQ(stft.AnalysisOffset(), c.peak) << c.block;
        EXPECT_EQ(stft.SynthesisOffset(), c.peak) << c.block;
        EXPECT_EQ(stft.InputLength(), c.block + c.interval + 1);

        stft.Reset(0.1f);
        EXPECT_EQ(stft.OutputPosition(), c.interval % c.block) << c.block;
        EXPECT_EQ(stft.InputPosition(), c.block);
        // Given as bits so the equality check below is exact. The slots before the output position
        // must hold this tiny value, not zero.
        const float almostZero = std::bit_cast<float>(std::uint32_t{0x0DA24260});
        for (std::size_t i = 0; i < c.interval && c.interval < c.block; ++i) {
            ASSERT_EQ(stft.WindowProducts()[i], almostZero) << c.block << " slot " << i;
        }
    }
}

// A frame is rotated so the window peak sits at time zero: samples before the peak wrap to the end
// of the time buffer with their sign inverted (the half-bin grid is antiperiodic).
TEST(SpectralStftTest, AnalysedFrameIsRotatedToItsWindowPeak) {
    SpectralStft stft;
    const std::size_t block = 8;
    stft.Configure(1, block, 3, 2);
    stft.Reset(1.0f);
    const std::size_t n = stft.FftSamples();
    const std::size_t a = stft.AnalysisOffset();
    ASSERT_EQ(a, 4u);
    std::vector<float> input(block);
    for (std::size_t i = 0; i < block; ++i) {
        input[i] = 1.0f + static_cast<float>(i);
    }
    stft.WriteInput(0, 0, block, input.data());
    stft.AdvanceInput(block);
    stft.Analyse(0, 0);

    SpectralRealFft fft;
    fft.Resize(n);
    std::vector<float> time(n);
    fft.Inverse(stft.Spectrum(0), time.data());
    std::vector<float> expected(n, 0.0f);
    for (std::size_t i = 0; i < block; ++i) {
        // With a = 4, sample 0 lands negated at n - 4, sample 4 (the peak) at 0 and sample 7 at 3;
        // slots not written stay zero as padding.
        const float v = input[i] * stft.AnalysisWindow()[i];
        if (i < a) {
            expected[n - a + i] = -v;
        } else {
            expected[i - a] = v;
        }
    }
    for (std::size_t t = 0; t < n; ++t) {
        // The inverse transform is unscaled, hence the division by n.
        EXPECT_NEAR(time[t] / static_cast<float>(n), expected[t], 1e-5f) << t;
    }
}

// With equal windows and no spectral change the layer reconstructs its input, delayed by one block.
TEST(SpectralStftTest, UnchangedSpectrumReturnsTheInputDelayed) {
    struct Case {
        std::size_t block;
        std::size_t interval;
    };
    // 4410 / 1764 is 2.5, so frames need not overlap a whole number of times; 441 adds an odd
    // block.
    for (const Case c : {Case{4410, 1764}, Case{480, 120}, Case{441, 176}}) {
        SpectralStft stft;
        stft.Configure(2, c.block, c.interval + 1, c.interval);
        stft.Reset(0.1f);
        const std::size_t delay = c.block - stft.AnalysisOffset() + stft.SynthesisOffset();
        std::mt19937 generator(7);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        const std::size_t length = 6 * c.block;
        std::vector<float> left(length);
        std::vector<float> right(length);
        for (std::size_t i = 0; i < length; ++i) {
            // Noise on one side and a sine on the other make swapped channels visible.
            left[i] = uniform(generator);
            right[i] = 0.5f * std::sin(0.01f * static_cast<float>(i));
        }
        std::vector<float> outLeft(length);
        std::vector<float> outRight(length);
        std::size_t written = 0;
        for (std::size_t t = 0; t < length; ++t) {
            // Only samples before t are handed over, as in real time. At t = 0 the count is zero
            // and the frame is made from the history Reset left.
            if (t % c.interval == 0) {
                const std::size_t count = t - written;
                stft.WriteInput(0, 0, count, left.data() + written);
                stft.WriteInput(1, 0, count, right.data() + written);
                stft.AdvanceInput(count);
                written = t;
                for (std::size_t ch = 0; ch < 2; ++ch) {
                    stft.Analyse(ch, 0);
                }
                for (std::size_t ch = 0; ch < 2; ++ch) {
                    stft.Synthesise(ch);
                }
            }
            outLeft[t] = stft.OutputSample(0);
            outRight[t] = stft.OutputSample(1);
            // The output position is shared by the channels, so both are read before it moves.
            stft.MoveOutput(1);
        }
        // Skips the start-up, where frames still contain history from before the first input; it
        // also keeps t - delay from wrapping below zero.
        for (std::size_t t = 2 * c.block; t < length; ++t) {
            ASSERT_NEAR(outLeft[t], left[t - delay], 2e-4f) << c.block << " at " << t;
            ASSERT_NEAR(outRight[t], right[t - delay], 2e-4f) << c.block << " at " << t;
        }
        EXPECT_EQ(delay, c.block); // equal symmetric windows: the peaks cancel
    }
}

} // namespace
} // namespace guitarfx
