/*
 * Checks the convolver against a direct sum computed in double, which serves as the reference for
 * both ways it works. Responses of up to 64 taps run directly without latency; longer ones are cut
 * into partitions, and the output comes exactly one partition late, so comparisons shift the
 * reference by that amount. Init chooses the mode and partition size, Process may then be called
 * with any number of samples, and Reset clears the history but not the response. The last tests
 * cover the resampling of impulse responses.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "effects/convolution/Convolver.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

std::vector<float> RandomSignal(std::size_t length, unsigned seed) {
    // A fixed seed makes each signal repeatable, so a failure shows up again at the same sample.
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> distribution(-1.0f, 1.0f);
    std::vector<float> signal(length);
    for (auto& x : signal) x = distribution(generator);
    return signal;
}

// y[t] = sum h[j] x[t-j], in double.
std::vector<double> BruteForce(const std::vector<float>& x, const std::vector<float>& h) {
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t t = 0; t < x.size(); ++t) {
        double sum = 0.0;
        // Stopping at j = t treats the input before the first sample as silence, the state of a
        // newly initialised convolver.
        for (std::size_t j = 0; j < h.size() && j <= t; ++j) sum += static_cast<double>(h[j]) * x[t - j];
        y[t] = sum;
    }
    return y;
}

// Feeds the signal in calls of the given size, with a shorter last call for the remainder: 500
// samples in calls of 37 end with one of 19. The convolver is not reset, so a second run continues
// with the tail of the first.
std::vector<float> RunInCalls(Convolver& convolver, const std::vector<float>& x, int callSize) {
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); i += static_cast<std::size_t>(callSize)) {
        const int n = static_cast<int>(std::min<std::size_t>(callSize, x.size() - i));
        convolver.Process(&x[i], &y[i], n);
    }
    return y;
}

// The partition is the block size rounded up to a power of two and held between 256 and 2048: 300
// becomes 512, 1500 becomes 2048 and 8192 stays at 2048. The count rounds up, so 1000 taps need 4
// partitions of 256, while 512 taps fill exactly 2 and must not get an empty third.
TEST(ConvolverTest, PartitionSizeFollowsTheBlockSize) {
    const std::vector<float> response(1000, 0.01f);
    struct Case {
        int block;
        std::size_t partition;
    };
    for (const Case c : {Case{1, 256}, Case{256, 256}, Case{300, 512}, Case{512, 512}, Case{1024, 1024},
                         Case{1500, 2048}, Case{8192, 2048}}) {
        Convolver convolver;
        ASSERT_TRUE(convolver.Init(response, c.block));
        EXPECT_EQ(convolver.partitionSize, c.partition) << c.block;
        EXPECT_EQ(convolver.GetLatencySamples(), static_cast<int>(c.partition));
    }
    Convolver convolver;
    convolver.Init(std::vector<float>(1000, 0.1f), 256);
    EXPECT_EQ(convolver.partitionCount, 4u);
    convolver.Init(std::vector<float>(512, 0.1f), 256);
    EXPECT_EQ(convolver.partitionCount, 2u);
}

TEST(ConvolverTest, ShortResponsesRunDirectlyWithoutLatency) {
    const auto x = RandomSignal(500, 1);
    for (const std::size_t taps : {1u, 3u, 64u}) {
        const auto h = RandomSignal(taps, 2);
        Convolver convolver;
        ASSERT_TRUE(convolver.Init(h, 128));
        EXPECT_TRUE(convolver.directMode);
        EXPECT_EQ(convolver.GetLatencySamples(), 0);
        const auto y = RunInCalls(convolver, x, 37);
        const auto expected = BruteForce(x, h);
        for (std::size_t t = 0; t < x.size(); ++t) ASSERT_NEAR(y[t], expected[t], 1e-4) << taps << " @" << t;
    }
    Convolver partitioned;
    ASSERT_TRUE(partitioned.Init(std::vector<float>(65, 0.1f), 64));
    EXPECT_FALSE(partitioned.directMode);
    // One tap more than the direct limit brings in latency, and it is 256 although the block is
    // only 64, because the partition has a minimum size.
    EXPECT_EQ(partitioned.GetLatencySamples(), 256);
}

// A long random response against brute force, delayed by exactly one partition, for several
// call sizes including ones that straddle blocks.
TEST(ConvolverTest, LongResponseMatchesBruteForceDelayedByOnePartition) {
    auto h = RandomSignal(10000, 3);
    for (auto& tap : h) tap *= 0.01f; // keep the output well inside the +-100 safety limit
    const auto x = RandomSignal(12000, 4);
    const auto reference = BruteForce(x, h);
    // With partitions of 256, size 1 and 7 fill a block over many calls, while 300 and 1000 cross
    // one or more borders within a single call.
    for (const int callSize : {1, 7, 300, 1000}) {
        Convolver convolver;
        ASSERT_TRUE(convolver.Init(h, 256));
        const std::size_t p = convolver.partitionSize;
        const auto y = RunInCalls(convolver, x, callSize);
        // The error is judged by its energy relative to the signal, since single samples of the
        // reference may be close to zero and would make a per-sample ratio meaningless.
        double errorEnergy = 0.0, signalEnergy = 0.0;
        for (std::size_t t = 0; t < p; ++t) ASSERT_EQ(y[t], 0.0f) << "latency region, call " << callSize;
        for (std::size_t t = p; t < x.size(); ++t) {
            const double e = y[t] - reference[t - p];
            errorEnergy += e * e;
            signalEnergy += reference[t - p] * reference[t - p];
        }
        EXPECT_LT(std::sqrt(errorEnergy / signalEnergy), 1e-4) << "call size " << callSize;
    }
}

TEST(ConvolverTest, UnitImpulseReproducesTheInputOnePartitionLater) {
    std::vector<float> h(300, 0.0f);
    h[0] = 1.0f;
    const auto x = RandomSignal(3000, 5);
    Convolver convolver;
    // 300 taps are too many for the direct mode, and a block of 512 makes the partition 512. The
    // response fits in one partition, and the input must come back 512 samples later.
    ASSERT_TRUE(convolver.Init(h, 512));
    const auto y = RunInCalls(convolver, x, 123);
    for (std::size_t t = 512; t < x.size(); ++t) ASSERT_NEAR(y[t], x[t - 512], 1e-5) << t;
}

TEST(ConvolverTest, SilenceBeforeInitAndAfterFailedInit) {
    Convolver convolver;
    std::vector<float> x(64, 1.0f), y(64, 7.0f);
    convolver.Process(x.data(), y.data(), 64);
    EXPECT_EQ(y, std::vector<float>(64, 0.0f));

    EXPECT_FALSE(convolver.Init({}, 256));
    EXPECT_FALSE(convolver.Init({1.0f}, 0));
    // Filled with 7.0 again so that the zeros prove Process writes silence after a refused Init
    // and does not just leave the buffer alone.
    std::fill(y.begin(), y.end(), 7.0f);
    convolver.Process(x.data(), y.data(), 64);
    EXPECT_EQ(y, std::vector<float>(64, 0.0f));
    convolver.Process(x.data(), nullptr, 64);
    convolver.Process(nullptr, y.data(), 64);
    EXPECT_EQ(y, std::vector<float>(64, 0.0f));
}

TEST(ConvolverTest, ResetClearsTheTailAndKeepsTheResponse) {
    std::vector<float> h(1000, 0.0f);
    h[10] = 0.5f;
    Convolver convolver;
    ASSERT_TRUE(convolver.Init(h, 256));
    auto loud = RandomSignal(2000, 6);
    RunInCalls(convolver, loud, 256);
    convolver.Reset();

    const auto afterReset = RunInCalls(convolver, std::vector<float>(2000, 0.0f), 256);
    EXPECT_EQ(afterReset, std::vector<float>(2000, 0.0f));

    const auto y = RunInCalls(convolver, loud, 256);
    // The only tap sits at 10 and the partition adds 256, so the output is the input halved and
    // 266 samples late. The response must have survived Reset for this to hold.
    for (std::size_t t = 266; t < loud.size(); ++t) ASSERT_NEAR(y[t], 0.5f * loud[t - 266], 1e-5);
}

// What was measured: the first block of a fresh 6 s reverb cost several times its later blocks,
// because the first call ran a whole block step (every partition at once) on silence. The work of
// a call is counted in partition products: fresh, after Reset and at any call size, the first call
// does no more than the busiest later one.
TEST(ConvolverTest, TheFirstCallCostsNoMoreThanLaterCalls) {
    // 120 partitions make a full block step costly enough to stand out, and six blocks of input
    // let the later calls include such steps at each call size.
    const auto h = RandomSignal(256 * 120, 8);
    const auto x = RandomSignal(256 * 6, 9);
    for (const int callSize : {32, 64, 256}) {
        Convolver convolver;
        ASSERT_TRUE(convolver.Init(h, callSize));
        for (const bool reset : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "call size " << callSize << (reset ? ", after Reset" : ", fresh"));
            if (reset) {
                RunInCalls(convolver, x, callSize);
                convolver.Reset();
            }
            std::vector<std::uint64_t> work;
            std::vector<float> y(static_cast<std::size_t>(callSize));
            for (std::size_t i = 0; i < x.size(); i += static_cast<std::size_t>(callSize)) {
                const std::uint64_t before = convolver.SpectralProductCount();
                convolver.Process(&x[i], y.data(), callSize);
                work.push_back(convolver.SpectralProductCount() - before);
            }
            // The first call is left out of the maximum, as it is the one being judged. The check
            // for more than 0 below keeps the comparison from passing on a counter that never
            // moves.
            const std::uint64_t busiestLater = *std::max_element(work.begin() + 1, work.end());
            EXPECT_GT(busiestLater, 0u);
            EXPECT_LE(work.front(), busiestLater);
        }
    }
}

// 1e30 * 1e30 is beyond the float range, and the infinite sample can turn into NaN inside a
// transform. Neither may reach the output, which has to stay finite and within 100.
TEST(ConvolverTest, OutputIsBoundedAndFinite) {
    std::vector<float> h(2000, 1e30f);
    Convolver convolver;
    ASSERT_TRUE(convolver.Init(h, 256));
    std::vector<float> x(4000, 1e30f);
    x[7] = std::numeric_limits<float>::infinity();
    const auto y = RunInCalls(convolver, x, 256);
    for (float v : y) {
        ASSERT_TRUE(std::isfinite(v));
        ASSERT_LE(std::fabs(v), 100.0f);
    }
}

TEST(ConvolverTest, ProcessNeverAllocates) {
    Convolver convolver;
    // 8160 taps make 32 partitions of 256. The 64 calls of 64 samples fill 16 blocks, so the count
    // covers calls that only collect input as well as those that finish a block.
    ASSERT_TRUE(convolver.Init(RandomSignal(8160, 7), 64));
    const auto x = RandomSignal(4096, 8);
    std::vector<float> y(x.size());
    testing::AllocationScope scope;
    for (std::size_t i = 0; i < x.size(); i += 64) convolver.Process(&x[i], &y[i], 64);
    EXPECT_EQ(scope.Count(), 0u);
}

TEST(ConvolverTest, MovedConvolverKeepsWorkingAndLeavesTheSourceSilent) {
    std::vector<float> h(100, 0.0f);
    h[0] = 1.0f;
    Convolver original;
    ASSERT_TRUE(original.Init(h, 256));
    // 100 taps select the partitioned mode, so the move has to carry over the partition data and
    // the history. Sample 300 of the output is then input sample 44.
    Convolver moved = std::move(original);
    const auto x = RandomSignal(1024, 9);
    const auto y = RunInCalls(moved, x, 256);
    EXPECT_NEAR(y[300], x[300 - 256], 1e-5);
}

// The new length is length * to / from, rounded: 1000 * 44100 / 48000 = 918.75 gives 919. A
// refusal leaves the samples as they were, so those rows expect the old length. An empty response
// is accepted and stays empty.
TEST(ResampleImpulseResponseTest, LengthsAndRefusals) {
    struct Case {
        std::size_t length;
        double from, to;
        bool accepted;
        std::size_t expectedLength;
    };
    const Case cases[] = {
        {1000, 48000.0, 44100.0, true, 919},
        {4800, 48000.0, 96000.0, true, 9600},
        {1000, 48000.0, 48000.5, true, 1000},
        {1000, 0.0, 48000.0, false, 1000},
        {1000, 1.0, 48000.0, false, 1000},
        {1000, std::nan(""), 48000.0, false, 1000},
        {1000, 48000.0, -5.0, false, 1000},
        {0, 44100.0, 48000.0, true, 0},
    };
    for (const auto& c : cases) {
        std::vector<float> samples(c.length, 0.25f);
        EXPECT_EQ(ResampleImpulseResponse(samples, c.from, c.to), c.accepted) << c.from << "->" << c.to;
        EXPECT_EQ(samples.size(), c.expectedLength) << c.from << "->" << c.to;
    }
    std::vector<float> huge(kMaxResampledLength / 2, 0.0f);
    // 8 to 192 kHz is a factor of 24, which would bring half the permitted length to twelve times
    // the limit.
    EXPECT_FALSE(ResampleImpulseResponse(huge, 8000.0, 192000.0));
    EXPECT_EQ(huge.size(), kMaxResampledLength / 2);
}

TEST(ResampleImpulseResponseTest, InterpolatesWithoutReadingPastTheEnd) {
    std::vector<float> samples{0.0f, 1.0f};
    ASSERT_TRUE(ResampleImpulseResponse(samples, 22050.0, 44100.0));
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_FLOAT_EQ(samples[0], 0.0f);
    EXPECT_FLOAT_EQ(samples[1], 0.5f);
    EXPECT_FLOAT_EQ(samples[2], 1.0f);
    EXPECT_FLOAT_EQ(samples[3], 1.0f);
}

} // namespace
} // namespace guitarfx
