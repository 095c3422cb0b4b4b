#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "effects/pitch/SpectralStretcher.h"
#include "tests/effects/PitchTestSignals.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

using testing::PeakFrequency;
using testing::Rms;
using testing::SeededNoise;
using testing::Sine;

constexpr double kRate = 44100.0;

struct StereoSignal {
    std::vector<float> left;
    std::vector<float> right;
};

// Runs equal input and output counts through the engine in calls of blockSize samples.
StereoSignal RunStretcher(SpectralStretcher& stretcher, const StereoSignal& input, int blockSize) {
    const std::size_t length = input.left.size();
    StereoSignal output{std::vector<float>(length), std::vector<float>(length)};
    for (std::size_t start = 0; start < length; start += static_cast<std::size_t>(blockSize)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(blockSize), length - start));
        const float* in[2] = {input.left.data() + start, input.right.data() + start};
        float* out[2] = {output.left.data() + start, output.right.data() + start};
        stretcher.Process(in, n, out, n);
    }
    return output;
}

void Prepare(SpectralStretcher& stretcher, int channels, float semitones, float limitHz) {
    ASSERT_TRUE(stretcher.ConfigureForSampleRate(channels, kRate));
    stretcher.SetTransposeSemitones(semitones, static_cast<float>(limitHz / kRate));
    stretcher.Reset();
    stretcher.SeedRandom(12345);
}

TEST(SpectralStretcherTest, SizesAndLatencyForTheEffectsRates) {
    struct Case {
        double rate;
        int block;
        int interval;
        int fftSamples;
    };
    for (const Case c : {Case{44100.0, 4410, 1764, 5120}, Case{48000.0, 4800, 1920, 5120},
                         Case{96000.0, 9600, 3840, 10240}, Case{22050.0, 2205, 882, 2560}}) {
        SpectralStretcher stretcher;
        ASSERT_TRUE(stretcher.ConfigureForSampleRate(2, c.rate));
        EXPECT_EQ(stretcher.BlockSamples(), c.block);
        EXPECT_EQ(stretcher.IntervalSamples(), c.interval);
        EXPECT_EQ(stretcher.FftSamples(), c.fftSamples);
        EXPECT_EQ(stretcher.Bins(), c.fftSamples / 2);
        // The delay an impulse measures: one whole block, odd blocks included.
        EXPECT_EQ(stretcher.LatencySamples(), c.block) << c.rate;
    }
}

TEST(SpectralStretcherTest, RefusesSizesItCannotRun) {
    const double rates[] = {0.0, -44100.0, 24.9, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), 1e12};
    for (const double rate : rates) {
        SpectralStretcher stretcher;
        EXPECT_FALSE(stretcher.ConfigureForSampleRate(2, rate)) << rate;
        EXPECT_FALSE(stretcher.IsConfigured());
        EXPECT_EQ(stretcher.LatencySamples(), 0);
        stretcher.Reset();
        std::vector<float> in(64, 0.25f);
        std::vector<float> out(64, 7.0f);
        const float* inputs[2] = {in.data(), in.data()};
        float* outputs[2] = {out.data(), out.data()};
        stretcher.Process(inputs, 64, outputs, 64);
        EXPECT_EQ(out[0], 7.0f) << "an unconfigured engine writes nothing";
    }
    SpectralStretcher stretcher;
    EXPECT_FALSE(stretcher.Configure(0, 4410, 1764));
    EXPECT_FALSE(stretcher.Configure(2, 100, 0));
    EXPECT_FALSE(stretcher.Configure(2, 100, 101));
    // A configured engine that is refused later becomes unconfigured rather than half-sized.
    ASSERT_TRUE(stretcher.ConfigureForSampleRate(1, kRate));
    EXPECT_FALSE(stretcher.ConfigureForSampleRate(1, 10.0));
    EXPECT_FALSE(stretcher.IsConfigured());

    // The lowest rate with a one-sample hop still runs.
    ASSERT_TRUE(stretcher.ConfigureForSampleRate(1, 25.0));
    EXPECT_EQ(stretcher.IntervalSamples(), 1);
    stretcher.SetTransposeSemitones(12.0f, 0.3f);
    stretcher.Reset();
    const auto noise = SeededNoise(200, 3);
    std::vector<float> out(200);
    const float* in[1] = {noise.data()};
    float* outputs[1] = {out.data()};
    stretcher.Process(in, 200, outputs, 200);
    for (const float v : out) {
        ASSERT_TRUE(std::isfinite(v));
    }
}

TEST(SpectralStretcherTest, PitchSettingIsStoredWithItsLimit) {
    SpectralStretcher stretcher;
    EXPECT_FLOAT_EQ(stretcher.PitchFactor(), 1.0f);
    EXPECT_FLOAT_EQ(stretcher.TonalityLimit(), 0.5f);
    stretcher.SetTransposeSemitones(12.0f, 0.2f);
    EXPECT_FLOAT_EQ(stretcher.PitchFactor(), 2.0f);
    EXPECT_FLOAT_EQ(stretcher.TonalityLimit(), 0.2f / std::sqrt(2.0f));
    stretcher.SetTransposeSemitones(-12.0f, 0.0f);
    EXPECT_FLOAT_EQ(stretcher.PitchFactor(), 0.5f);
    EXPECT_FLOAT_EQ(stretcher.TonalityLimit(), 1.0f); // no limit: the whole spectrum is scaled
}

TEST(SpectralStretcherTest, SineComesOutAtTheShiftedFrequencyAndLevel) {
    struct Case {
        float semitones;
        double limitHz;
        double inputHz;
        double expectedHz;
        double levelToleranceDb;
    };
    const Case cases[] = {
        {0.0f, 16000.0, 440.0, 440.0, 0.5},
        {12.0f, 16000.0, 440.0, 880.0, 3.0},
        {-12.0f, 16000.0, 440.0, 220.0, 3.0},
        {7.0f, 8000.0, 440.0, 440.0 * std::pow(2.0, 7.0 / 12.0), 3.0},
        // Above the limit (8000 Hz / √2 for +12) a partial is moved by as many hertz as the limit,
        // not doubled: 7000 Hz goes to 7000 + 5657 Hz.
        {12.0f, 8000.0, 7000.0, 7000.0 + 8000.0 / std::sqrt(2.0), 3.0},
    };
    const std::size_t length = 5 * 4410 + 8192;
    const std::size_t analysed = 8192;
    const double binHz = kRate / analysed;
    for (const auto& c : cases) {
        SpectralStretcher stretcher;
        Prepare(stretcher, 2, c.semitones, c.limitHz);
        const auto sine = Sine(c.inputHz, kRate, length);
        const auto out = RunStretcher(stretcher, {sine, sine}, 512);
        const std::size_t from = length - analysed;
        const double peak = PeakFrequency(out.left, from, analysed, kRate, std::min(3.0 * c.expectedHz, 20000.0));
        EXPECT_NEAR(peak, c.expectedHz, 1.01 * binHz) << c.semitones << " st, " << c.inputHz << " Hz";
        const double levelDb = 20.0 * std::log10(Rms(out.left, from, length) / Rms(sine, from, length));
        EXPECT_NEAR(levelDb, 0.0, c.levelToleranceDb) << c.semitones << " st, " << c.inputHz << " Hz";
        // Both channels carry the same signal, so the second stays tied to the first (within -54 dB:
        // a near-silent bin may keep its own phase).
        for (std::size_t i = 0; i < length; ++i) {
            ASSERT_NEAR(out.left[i], out.right[i], 1e-3f) << c.semitones << " " << c.inputHz << " at " << i;
        }
    }
}

TEST(SpectralStretcherTest, ImpulseArrivesAfterTheReportedLatency) {
    for (const float semitones : {0.0f, 12.0f, -12.0f}) {
        SpectralStretcher stretcher;
        Prepare(stretcher, 2, semitones, 16000.0);
        const std::size_t length = 30000;
        const std::size_t at = 12000;
        StereoSignal input{Sine(3000.0, kRate, length, 1e-4f), std::vector<float>(length, 0.0f)};
        input.left[at] += 1.0f;
        const auto out = RunStretcher(stretcher, input, 128);
        std::size_t loudest = 0;
        for (std::size_t i = 0; i < length; ++i) {
            if (std::fabs(out.left[i]) > std::fabs(out.left[loudest])) {
                loudest = i;
            }
        }
        const auto delay = static_cast<int>(loudest - at);
        // Unshifted the impulse is rebuilt in place; shifted its rebuilt peak may move by a sample.
        EXPECT_NEAR(delay, stretcher.LatencySamples(), semitones == 0.0f ? 0 : 1) << semitones;
    }
}

TEST(SpectralStretcherTest, OutputDoesNotDependOnTheCallSize) {
    const std::size_t length = 3 * 4410 + 1000;
    const StereoSignal input{SeededNoise(length, 11), SeededNoise(length, 12)};
    for (const float semitones : {0.0f, 5.0f, -12.0f}) {
        SpectralStretcher small;
        SpectralStretcher large;
        Prepare(small, 2, semitones, 8000.0);
        Prepare(large, 2, semitones, 8000.0);
        const auto a = RunStretcher(small, input, 64);
        const auto b = RunStretcher(large, input, 512);
        for (std::size_t i = 0; i < length; ++i) {
            ASSERT_EQ(a.left[i], b.left[i]) << semitones << " at " << i;
            ASSERT_EQ(a.right[i], b.right[i]) << semitones << " at " << i;
        }
    }
}

// An engine that takes its analysis from a leader sounds exactly like one that analyses for
// itself: at call sizes below, at and above the interval (where the leader has moved on and the
// follower must analyse again), through a Reset and through silence and back.
TEST(SpectralStretcherTest, FollowingALeadersAnalysisChangesNoSample) {
    const std::size_t length = 24000;
    auto sound = SeededNoise(length, 41, 0.3f);
    // A stretch of digital silence long enough for the pass-through, then sound again.
    std::fill(sound.begin() + 6000, sound.begin() + 6000 + 2 * 4410 + 900, 0.0f);
    for (const int call : {1, 64, 1000, 4096}) {
        SpectralStretcher leader;
        SpectralStretcher follower;
        SpectralStretcher alone;
        Prepare(leader, 1, 12.0f, 16000.0);
        Prepare(follower, 1, -12.0f, 16000.0);
        Prepare(alone, 1, -12.0f, 16000.0);
        follower.FollowAnalysisOf(&leader);
        std::vector<float> outLeader(length);
        std::vector<float> outFollower(length);
        std::vector<float> outAlone(length);
        for (std::size_t start = 0; start < length; start += static_cast<std::size_t>(call)) {
            if (start <= 3000 && 3000 < start + static_cast<std::size_t>(call)) {
                leader.Reset();
                follower.Reset();
                alone.Reset();
            }
            const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(call), length - start));
            const float* in[1] = {sound.data() + start};
            float* l[1] = {outLeader.data() + start};
            float* f[1] = {outFollower.data() + start};
            float* a[1] = {outAlone.data() + start};
            leader.Process(in, n, l, n);
            follower.Process(in, n, f, n);
            alone.Process(in, n, a, n);
        }
        EXPECT_EQ(outFollower, outAlone) << "calls of " << call;
        EXPECT_GT(Rms(outFollower, length - 2000, length), 0.01) << "calls of " << call; // sound resumed
    }
}

// The usual mono guitar on both sides: the engine that reuses channel 0's analysis for channel 1
// sounds exactly like one made to analyse both, through a Reset, a call whose channels differ
// (after which a late return to mirroring would replay the wrong history) and identical input
// again, at call sizes below, at and above the interval.
TEST(SpectralStretcherTest, MirroringIdenticalChannelsChangesNoSample) {
    const std::size_t length = 30000;
    const auto sound = SeededNoise(length, 51, 0.3f);
    auto right = sound;
    right[14000] += 0.25f; // one differing sample, long after the Reset at 3000
    for (const float semitones : {0.0f, 7.0f, -12.0f}) {
        for (const int call : {1, 64, 1000, 4096}) {
            SpectralStretcher mirroring;
            SpectralStretcher separate;
            Prepare(mirroring, 2, semitones, 8000.0);
            Prepare(separate, 2, semitones, 8000.0);
            separate.MirrorIdenticalChannels(false);
            StereoSignal outMirroring{std::vector<float>(length), std::vector<float>(length)};
            StereoSignal outSeparate{std::vector<float>(length), std::vector<float>(length)};
            for (int pass = 0; pass < 2; ++pass) {
                // The first pass is mono throughout (one buffer for both sides); the second has
                // the differing sample, and is identical again afterwards.
                const float* rightInput = pass == 0 ? sound.data() : right.data();
                for (std::size_t start = 0; start < length; start += static_cast<std::size_t>(call)) {
                    if (start <= 3000 && 3000 < start + static_cast<std::size_t>(call)) {
                        mirroring.Reset();
                        separate.Reset();
                    }
                    const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(call), length - start));
                    const float* in[2] = {sound.data() + start, rightInput + start};
                    float* m[2] = {outMirroring.left.data() + start, outMirroring.right.data() + start};
                    float* s[2] = {outSeparate.left.data() + start, outSeparate.right.data() + start};
                    mirroring.Process(in, n, m, n);
                    separate.Process(in, n, s, n);
                }
                const auto label = ::testing::Message() << semitones << " st, calls of " << call << ", pass " << pass;
                ASSERT_EQ(outMirroring.left, outSeparate.left) << label;
                ASSERT_EQ(outMirroring.right, outSeparate.right) << label;
                EXPECT_GT(Rms(outMirroring.right, length - 2000, length), 0.01) << label;
            }
            // The differing sample reached the right output only.
            const std::size_t latency = static_cast<std::size_t>(mirroring.LatencySamples());
            EXPECT_NE(std::vector<float>(outMirroring.left.begin() + 14000, outMirroring.left.begin() + 14000 + latency + 2000),
                      std::vector<float>(outMirroring.right.begin() + 14000, outMirroring.right.begin() + 14000 + latency + 2000));
        }
    }
}

TEST(SpectralStretcherTest, LongSilencePassesThroughExactlyAndSoundResumes) {
    SpectralStretcher stretcher;
    Prepare(stretcher, 2, 7.0f, 8000.0);
    const int block = stretcher.BlockSamples();
    std::vector<float> in(256);
    std::vector<float> outL(256);
    std::vector<float> outR(256);
    const float* inputs[2] = {in.data(), in.data()};
    float* outputs[2] = {outL.data(), outR.data()};

    // Some sound first, so the engine holds state that the pass-through must not replay.
    const auto loud = Sine(440.0, kRate, 256);
    in = loud;
    for (int i = 0; i < 40; ++i) {
        stretcher.Process(inputs, 256, outputs, 256);
    }
    // Quiet input below the energy gate: processed for 2 × block samples, then passed through.
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = (i % 3 == 0 ? 1e-10f : -2e-10f);
    }
    int processed = 0;
    while (processed < 2 * block + 256) {
        stretcher.Process(inputs, 256, outputs, 256);
        processed += 256;
    }
    for (int call = 0; call < 4; ++call) {
        stretcher.Process(inputs, 256, outputs, 256);
        for (std::size_t i = 0; i < in.size(); ++i) {
            ASSERT_EQ(outL[i], in[i]) << call << " " << i;
            ASSERT_EQ(outR[i], in[i]) << call << " " << i;
        }
    }
    // No input samples: the pass-through writes silence.
    outL.assign(256, 5.0f);
    stretcher.Process(inputs, 0, outputs, 16);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(outL[i], 0.0f);
    }
    EXPECT_EQ(outL[16], 5.0f);

    // Sound again: spectral processing resumes with a delay, so the output no longer copies the input.
    in = loud;
    stretcher.Process(inputs, 256, outputs, 256);
    double difference = 0.0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        difference += std::fabs(outL[i] - in[i]);
    }
    EXPECT_GT(difference, 1.0);
}

TEST(SpectralStretcherTest, NonFiniteInputIsSurvivedAndFlushedOut) {
    SpectralStretcher stretcher;
    Prepare(stretcher, 1, 12.0f, 16000.0);
    const std::size_t length = 6 * 4410;
    auto input = Sine(440.0, kRate, length);
    input[3000] = std::numeric_limits<float>::quiet_NaN();
    input[3001] = std::numeric_limits<float>::infinity();
    input[9000] = -std::numeric_limits<float>::infinity();
    std::vector<float> out(length);
    for (std::size_t start = 0; start < length; start += 256) {
        const int n = static_cast<int>(std::min<std::size_t>(256, length - start));
        const float* in[1] = {input.data() + start};
        float* o[1] = {out.data() + start};
        stretcher.Process(in, n, o, n);
    }
    // Bad samples leave the history after one block plus an interval, and their frames after one more.
    for (std::size_t i = 9000 + 3 * 4410; i < length; ++i) {
        ASSERT_TRUE(std::isfinite(out[i])) << i;
    }
    EXPECT_GT(Rms(out, length - 4410, length), 0.1);
}

TEST(SpectralStretcherTest, ProcessResetAndPitchChangesAllocateNothing) {
    SpectralStretcher stretcher;
    Prepare(stretcher, 2, 12.0f, 16000.0);
    const auto noise = SeededNoise(512, 5);
    std::vector<float> outL(512);
    std::vector<float> outR(512);
    const float* in[2] = {noise.data(), noise.data()};
    float* out[2] = {outL.data(), outR.data()};
    ::guitarfx::testing::AllocationScope scope;
    for (int call = 0; call < 60; ++call) {
        if (call == 20) {
            stretcher.SetTransposeSemitones(-5.0f, 0.2f);
        }
        if (call == 40) {
            stretcher.Reset();
        }
        stretcher.Process(in, 512, out, 512);
    }
    EXPECT_EQ(scope.Count(), 0u);
}

} // namespace
} // namespace guitarfx
