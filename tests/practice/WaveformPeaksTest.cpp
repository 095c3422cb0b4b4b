/*
 * Checks how a stereo take is reduced to a JSON array of peaks, each the largest absolute sample
 * of either channel within its bucket. The tests go through Peaks, which checks the JSON type and
 * hands back plain numbers. They cover the number of buckets, their borders, the limit at 1 and
 * input that gives no peaks.
 */
#include <gtest/gtest.h>

#include <vector>

#include "practice/WaveformPeaks.h"

namespace guitarfx {
namespace {

// The array check matters for empty results: a null JSON value would fail here rather than pass
// for "no peaks".
std::vector<double> Peaks(const std::vector<float>& left, const std::vector<float>& right, std::size_t buckets) {
    const nlohmann::json peaks = BuildWaveformPeaks(left, right, buckets);
    EXPECT_TRUE(peaks.is_array());
    return peaks.get<std::vector<double>>();
}

TEST(WaveformPeaksTest, BucketCounts) {
    struct Case {
        std::size_t frames;
        std::size_t buckets;
        std::size_t expected;
    };
    // The expected count is the smaller of frames and buckets, so no bucket is left without a
    // frame.
    const Case cases[] = {{1000, 256, 256}, {100, 256, 100}, {256, 256, 256}, {1, 256, 1}, {10, 4, 4}};
    for (const auto& c : cases) {
        const std::vector<float> take(c.frames, 0.0f);
        const auto peaks = Peaks(take, take, c.buckets);
        EXPECT_EQ(peaks.size(), c.expected) << c.frames << " frames, " << c.buckets << " buckets";
        for (double peak : peaks) {
            EXPECT_EQ(peak, 0.0); // silence
        }
    }
}

// Bucket b starts at b * 10 / 4 rounded down, so bucket 1 starts at 2 and bucket 3 at 7. One loud
// sample per round shows which bucket a frame counts for.
TEST(WaveformPeaksTest, EveryFrameLandsInItsBucket) {
    // 10 frames in 4 buckets start at frames 0, 2, 5 and 7.
    const std::size_t expectedBucket[10] = {0, 0, 1, 1, 1, 2, 2, 3, 3, 3};
    for (std::size_t frame = 0; frame < 10; ++frame) {
        std::vector<float> left(10, 0.1f);
        std::vector<float> right(10, -0.1f);
        // The louder sample sits in either channel, negative or positive.
        (frame % 2 == 0 ? left : right)[frame] = frame % 3 == 0 ? -0.75f : 0.75f;
        // Peaks are compared exactly, so the quiet level must be the float 0.1f widened to double;
        // the literal 0.1 is a different number.
        std::vector<double> expected(4, static_cast<double>(0.1f));
        expected[expectedBucket[frame]] = 0.75;
        EXPECT_EQ(Peaks(left, right, 4), expected) << "frame " << frame;
    }
}

TEST(WaveformPeaksTest, OnePeakPerFrameForShortTakesLimitedToOne) {
    const std::vector<float> left = {0.2f, -1.25f, 0.0f, 0.5f};
    const std::vector<float> right = {-0.7f, 0.1f, 0.0f, 0.25f};
    EXPECT_EQ(Peaks(left, right, 256), (std::vector<double>{static_cast<double>(0.7f), 1.0, 0.0, 0.5}));
}

TEST(WaveformPeaksTest, UnusableInputGivesAnEmptyArray) {
    const std::vector<float> two = {0.5f, 0.5f};
    EXPECT_TRUE(Peaks({}, {}, 256).empty());
    EXPECT_TRUE(Peaks(two, {}, 256).empty());
    EXPECT_TRUE(Peaks(two, {0.5f}, 256).empty());
    EXPECT_TRUE(Peaks(two, two, 0).empty());
}

} // namespace
} // namespace guitarfx
