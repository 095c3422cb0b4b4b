#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "effects/dsp/SquaredDifference.h"
#include "tests/effects/PitchTestSignals.h"

namespace guitarfx {
namespace {

// The plain loop the pitch detectors are defined by.
template <typename Accumulator>
Accumulator PlainDifference(const std::vector<float>& x, int span, int lag) {
    Accumulator sum = 0;
    for (int k = 0; k < span; ++k) {
        const Accumulator difference = static_cast<Accumulator>(x[k]) - static_cast<Accumulator>(x[k + lag]);
        sum += difference * difference;
    }
    return sum;
}

template <typename Accumulator>
void ExpectSameAsPlainLoop(const std::vector<float>& x, int fixedSpan, int firstLag, int lagCount) {
    const int length = static_cast<int>(x.size());
    std::vector<Accumulator> fast(static_cast<std::size_t>(lagCount), Accumulator(-1));
    SquaredDifferences(x.data(), length, fixedSpan, firstLag, lagCount, fast.data());
    for (int i = 0; i < lagCount; ++i) {
        const int lag = firstLag + i;
        const int span = fixedSpan > 0 ? fixedSpan : length - lag;
        // Bit for bit: the lanes only run lags side by side, never reorder a sum.
        ASSERT_EQ(fast[static_cast<std::size_t>(i)], PlainDifference<Accumulator>(x, span, lag)) << "lag " << lag;
    }
}

TEST(SquaredDifferenceTest, MatchesThePlainLoopBitForBit) {
    struct Case {
        int length;
        int fixedSpan;
        int firstLag;
        int lagCount;
    };
    const Case cases[] = {
        {2048, 0, 36, 925},   // whole-window spans shrinking with the lag
        {2048, 0, 1, 7},      // fewer lags than one group of lanes
        {2048, 0, 2040, 8},   // spans down to a single term
        {2400, 1200, 0, 1200}, // fixed half-window span, every lag
        {600, 300, 17, 16},   // short window, odd start
        {601, 300, 283, 17},  // odd length, lags up to the end of the half window
    };
    const auto signal = testing::SeededNoise(2400, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.firstLag));
        const std::vector<float> x(signal.begin(), signal.begin() + c.length);
        ExpectSameAsPlainLoop<float>(x, c.fixedSpan, c.firstLag, c.lagCount);
        ExpectSameAsPlainLoop<double>(x, c.fixedSpan, c.firstLag, c.lagCount);
    }
}

} // namespace
} // namespace guitarfx
