#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "effects/reverb/ReverbHelpers.h"

namespace guitarfx {
namespace {

// Line of 5 samples written 10, 11, 12, 13, 14 with the write position now at 2: the newest sample
// (14) sits at index 1, the oldest (10) at index 2.
const std::vector<float> kLine = {13.0f, 14.0f, 10.0f, 11.0f, 12.0f};
constexpr std::size_t kPosition = 2;

TEST(ReverbHelpersTest, InterpolatedReadsCountBackFromTheWritePosition) {
    struct Case {
        float delay;
        float expected;
    };
    const Case cases[] = {
        {1.0f, 14.0f},   // newest
        {1.5f, 13.5f},   // between the two newest, across the wrap
        {2.25f, 12.75f},
        {4.0f, 11.0f},   // the oldest reachable pair ends at length - 1 back
        {4.0f - 1e-3f, 11.001f},
        {0.0f, 10.0f},   // the write position itself holds the oldest sample
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(detail::ReadInterpolated(kLine, kPosition, c.delay), c.expected, 1e-4) << c.delay;
    }
}

TEST(ReverbHelpersTest, OutOfRangeDelaysStayInsideTheLine) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const float delay : {-3.0f, nan, 1e30f, 4.5f, 5.0f}) {
        const float value = detail::ReadInterpolated(kLine, kPosition, delay);
        EXPECT_GE(value, 10.0f) << delay;
        EXPECT_LE(value, 14.0f) << delay;
    }
    EXPECT_EQ(detail::ReadInterpolated(std::vector<float>{}, 0, 3.0f), 0.0f);
    EXPECT_EQ(detail::ReadInterpolated(std::vector<float>{7.0f}, 0, 3.0f), 7.0f);
}

// The hot-loop read agrees with the general one over the range its callers keep to, at every
// write position.
TEST(ReverbHelpersTest, InsideReadMatchesTheGeneralRead) {
    std::vector<float> line(37);
    for (std::size_t i = 0; i < line.size(); ++i) {
        line[i] = static_cast<float>(i * i % 23);
    }
    for (int position = 0; position < 37; ++position) {
        for (float delay = 1.0f; delay <= 35.0f; delay += 0.37f) {
            EXPECT_EQ(detail::ReadInterpolatedInside(line.data(), 37, position, delay),
                      detail::ReadInterpolated(line, static_cast<std::size_t>(position), delay))
                << position << " " << delay;
        }
    }
}

TEST(ReverbHelpersTest, WholeSampleReadsAreLimitedToTheLine) {
    EXPECT_EQ(detail::ReadBack(kLine.data(), kLine.size(), kPosition, 1), 14.0f);
    EXPECT_EQ(detail::ReadBack(kLine.data(), kLine.size(), kPosition, 4), 11.0f);
    EXPECT_EQ(detail::ReadBack(kLine.data(), kLine.size(), kPosition, 400), 11.0f);
}

TEST(ReverbHelpersTest, CopyOrSilenceGivesEachOutputItsOwnInput) {
    std::vector<float> left(4, 1.0f);
    std::vector<float> right(4, 2.0f);
    std::vector<float> outLeft(4, 9.0f);
    std::vector<float> outRight(4, 9.0f);
    ChannelPair output{outLeft.data(), outRight.data()};

    ChannelPair stereo{left.data(), right.data()};
    detail::CopyOrSilence(&stereo, &output, 4);
    EXPECT_EQ(outLeft, left);
    EXPECT_EQ(outRight, right);

    ChannelPair leftOnly{left.data(), nullptr};
    detail::CopyOrSilence(&leftOnly, &output, 4);
    EXPECT_EQ(outRight, std::vector<float>(4, 0.0f)); // silence, not a copy of the left

    detail::CopyOrSilence(nullptr, &output, 4);
    EXPECT_EQ(outLeft, std::vector<float>(4, 0.0f));

    std::fill(outLeft.begin(), outLeft.end(), 9.0f);
    ChannelPair leftOutputOnly{outLeft.data(), nullptr};
    detail::CopyOrSilence(&stereo, &leftOutputOnly, 2);
    EXPECT_EQ(outLeft, (std::vector<float>{1.0f, 1.0f, 9.0f, 9.0f}));
}

} // namespace
} // namespace guitarfx
