/*
 * Checks that ShortTimeTransform, run over a real FFT, splits a signal into overlapping spectra
 * and adds them back without loss. Stream plays the caller: it keeps an input and an output window
 * across calls, slides both by one synthesis block and collects the part that is finished. The
 * tests use it, or one direct Run, to check reconstruction, the callback's count and size, silence
 * for cleared spectra, and the sizes the constructor refuses. Sizes are written
 * analysis/synthesis/hop throughout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/stft/ShortTimeTransform.h"
#include "tests/platform/NaiveRealFft.h"

namespace guitarfx::platform {
namespace {

struct Sizes {
    std::size_t analysis;
    std::size_t synthesis;
    std::size_t hop;
};

// Gives text such as "64/16/4", which SCOPED_TRACE prints so that a failure in a loop names its
// case.
std::string Describe(const Sizes& s) {
    return std::to_string(s.analysis) + "/" + std::to_string(s.synthesis) + "/" + std::to_string(s.hop);
}

// Feeds `signal` through the transform the way a caller streams it: a window of analysis +
// synthesis samples moving on by one synthesis block per call, keeping the finished part.
template <typename FrameCallback>
std::vector<double> Stream(ShortTimeTransform& stft, const std::vector<double>& signal, FrameCallback callback) {
    const std::size_t a = stft.AnalysisSize();
    const std::size_t s = stft.SynthesisSize();
    std::vector<double> in(a + s, 0.0);
    std::vector<double> out(a + s, 0.0);
    std::vector<double> finished;
    for (std::size_t start = 0; start + s <= signal.size(); start += s) {
        // The new block enters at [a, a + s), and the next call's shift moves it to [a - s, a).
        // With 64/16, samples fed at 64..79 are read back from 48..63 one call later, hence the
        // delay of one block.
        std::copy(in.begin() + static_cast<std::ptrdiff_t>(s), in.end(), in.begin());
        std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(start), s, in.end() - static_cast<std::ptrdiff_t>(s));
        stft.Run(in, out, callback);
        finished.insert(finished.end(), out.begin() + static_cast<std::ptrdiff_t>(a - s),
                        out.begin() + static_cast<std::ptrdiff_t>(a));
        // The last s samples are still partial sums, so they move to where the next call completes
        // them. The freed tail must be zero, or old output would be added in again.
        std::copy(out.begin() + static_cast<std::ptrdiff_t>(s), out.end(), out.begin());
        std::fill(out.end() - static_cast<std::ptrdiff_t>(s), out.end(), 0.0);
    }
    return finished;
}

TEST(ShortTimeTransformTest, UntouchedFramesReconstructTheInputOneBlockLate) {
    const Sizes cases[] = {{64, 16, 4}, {64, 16, 8}, {128, 32, 4}, {32, 16, 8}, {64, 32, 4}};
    std::mt19937 random(7);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(Describe(c));
        // Six analysis windows are a whole number of synthesis blocks in each case, so Stream
        // leaves no remainder and the output is as long as the signal.
        std::vector<double> signal(c.analysis * 6);
        for (auto& v : signal) {
            v = noise(random);
        }
        testing::NaiveRealFft fft(c.analysis);
        ShortTimeTransform stft(fft, c.analysis, c.synthesis, c.hop);
        const auto out = Stream(stft, signal, [](std::span<std::complex<double>>) {});
        ASSERT_EQ(out.size(), signal.size());
        for (std::size_t n = 0; n < out.size(); ++n) {
            // The first block out comes from the zeros the window started with, so it has no input
            // to match.
            const double expected = n < c.synthesis ? 0.0 : signal[n - c.synthesis];
            ASSERT_NEAR(out[n], expected, 1e-9) << n;
        }
    }
}

TEST(ShortTimeTransformTest, CallsBackOncePerHopWithTheWholeSpectrum) {
    const Sizes cases[] = {{64, 16, 4}, {64, 16, 8}, {128, 32, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(Describe(c));
        testing::NaiveRealFft fft(c.analysis);
        ShortTimeTransform stft(fft, c.analysis, c.synthesis, c.hop);
        std::vector<double> in(c.analysis + c.synthesis, 0.5);
        std::vector<double> out(c.analysis + c.synthesis, 0.0);
        std::size_t calls = 0;
        stft.Run(in, out, [&](std::span<std::complex<double>> frame) {
            ++calls;
            EXPECT_EQ(frame.size(), c.analysis / 2 + 1);
        });
        // A block of 16 with a hop of 4 needs four frames, and each carries 64 / 2 + 1 = 33 bins
        // of the real FFT.
        EXPECT_EQ(calls, c.synthesis / c.hop);
        // Synthesised frames only ever reach the last synthesis block of each frame.
        const std::size_t firstTouched = c.analysis - c.synthesis;
        for (std::size_t n = 0; n < firstTouched; ++n) {
            ASSERT_EQ(out[n], 0.0) << n;
        }
    }
}

TEST(ShortTimeTransformTest, ClearedFramesGiveSilence) {
    testing::NaiveRealFft fft(64);
    ShortTimeTransform stft(fft, 64, 16, 4);
    std::vector<double> signal(512, 0.75);
    const auto out = Stream(stft, signal, [](std::span<std::complex<double>> frame) {
        std::fill(frame.begin(), frame.end(), std::complex<double>{});
    });
    // Exact zero is expected, since an inverse transform of zeros has nothing to round.
    for (const double v : out) {
        ASSERT_EQ(v, 0.0);
    }
}

TEST(ShortTimeTransformTest, RejectsSizesItCannotReconstruct) {
    struct Case {
        std::size_t fftSize;
        Sizes sizes;
    };
    // Each entry breaks one rule and keeps the others, so an exception can be put down to that
    // rule.
    const Case cases[] = {
        {64, {128, 16, 4}}, // analysis differs from the FFT
        {64, {64, 48, 8}},  // synthesis longer than half the analysis
        {64, {64, 16, 0}},  // no hop
        {64, {64, 16, 16}}, // one frame per block does not overlap-add
        {64, {64, 16, 5}},  // hop does not divide the block
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Describe(c.sizes));
        testing::NaiveRealFft fft(c.fftSize);
        // The FFT is built outside the expectation, so an exception from its constructor cannot
        // pass for the transform's refusal.
        EXPECT_THROW(ShortTimeTransform(fft, c.sizes.analysis, c.sizes.synthesis, c.sizes.hop),
                     std::invalid_argument);
    }
}

} // namespace
} // namespace guitarfx::platform
