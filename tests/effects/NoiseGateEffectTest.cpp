#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "effects/dynamics/NoiseGateEffect.h"
#include "tests/effects/DynamicsTestSignals.h"

namespace guitarfx {
namespace {

using testing::RunBlocks;
using testing::StereoSignal;

// Samples of `signal` from `start` on that are not exactly zero, counted up to the first zero.
int OpenRunFrom(const std::vector<float>& signal, int start) {
    int count = 0;
    while (start + count < static_cast<int>(signal.size()) && signal[start + count] != 0.0f) {
        ++count;
    }
    return count;
}

int FirstNonZero(const std::vector<float>& signal) {
    for (int i = 0; i < static_cast<int>(signal.size()); ++i) {
        if (signal[i] != 0.0f) {
            return i;
        }
    }
    return -1;
}

TEST(NoiseGateEffectTest, HoldsExactlyTheHoldLengthAfterTheEnvelopeFalls) {
    // A loud stretch, then a steady tone below the threshold. The same signal through a gate
    // with no hold shows where the envelope falls; the hold adds exactly its length to that.
    struct Case {
        const char* key;
        double holdMs;
        double rate;
        int blockSize;
        int expectedHold;
    };
    const Case cases[] = {
        {"hold", 50.0, 44100.0, 512, 2205},   {"holdMs", 10.0, 48000.0, 64, 480},
        {"hold", 12.34, 96000.0, 100, 1184},  {"holdMs", 0.01, 44100.0, 512, 0},
        {"hold", 0.0, 44100.0, 512, 0},       {"holdMs", -5.0, 44100.0, 32, 0},
        {"hold", 1000.0, 22050.0, 333, 22050},
    };
    const float quiet = 1e-4f; // -80 dB
    const int loud = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.holdMs));
        const auto in = StereoSignal::Constant(loud, 0.5f, -0.25f).Then(c.expectedHold + 2000, quiet, quiet);
        auto run = [&](const char* key, double holdMs) {
            NoiseGateEffect gate;
            gate.Prepare(c.rate, 512);
            gate.SetParameter("threshold", -40.0);
            gate.SetParameter("attack", 0.1);
            gate.SetParameter("release", 1.0);
            gate.SetParameter(key, holdMs);
            return RunBlocks(gate, in, c.blockSize);
        };
        const auto reference = run("hold", 0.0);
        const auto out = run(c.key, c.holdMs);

        for (int i = 0; i < loud; ++i) {
            ASSERT_EQ(out.left[i], in.left[i]) << i;
            ASSERT_EQ(out.right[i], in.right[i]) << i;
        }
        const int fall = loud + OpenRunFrom(reference.left, loud);
        ASSERT_LT(fall, loud + 1000); // the envelope falls within a few release times
        EXPECT_EQ(OpenRunFrom(out.left, loud), fall - loud + c.expectedHold);
        EXPECT_EQ(OpenRunFrom(out.right, loud), fall - loud + c.expectedHold);
        for (int i = loud; i < in.Length(); ++i) {
            ASSERT_EQ(out.left[i], i < fall + c.expectedHold ? quiet : 0.0f) << i;
        }
    }
}

TEST(NoiseGateEffectTest, AHoldBeyondTheCounterRangeKeepsTheGateOpen) {
    // Turned into samples unbounded, these holds wrap to a negative count and shut the gate at once.
    for (const double holdMs : {1e12, 1e300, std::numeric_limits<double>::infinity()}) {
        NoiseGateEffect gate;
        gate.Prepare(48000.0, 512);
        gate.SetParameter("threshold", -40.0);
        gate.SetParameter("release", 1.0);
        gate.SetParameter("hold", holdMs);
        const auto in = StereoSignal::Constant(100, 0.5f, 0.5f).Then(5000, 1e-4f, 1e-4f);
        const auto out = RunBlocks(gate, in);
        EXPECT_EQ(OpenRunFrom(out.left, 0), in.Length()) << holdMs;
    }

    struct Case {
        double rate;
        double holdMs;
        int expected;
    };
    constexpr int most = std::numeric_limits<int>::max();
    const Case cases[] = {
        {44100.0, 50.0, 2205},  {48000.0, 0.0, 0},        {48000.0, -1.0, 0},
        {48000.0, NAN, 0},      {48000.0, 1e10, most},    {192000.0, 1e300, most},
        {1000.0, 2147483.0, 2147483},  {1000.0, 2147483647.0, most},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NoiseGateEffect::HoldSamples(c.rate, c.holdMs), c.expected) << c.rate << " " << c.holdMs;
    }
}

TEST(NoiseGateEffectTest, EnvelopeOpensAndClosesWithTheAttackAndReleaseTimes) {
    // A step from silence to 1.0 gives the envelope 1 - a^n, a = exp(-1000 / (rate * attack)): the
    // gate opens on the first sample where that passes the threshold t. From 1.0 down to a quiet
    // tone q the envelope is q + (1 - q) r^n, and with no hold the gate shuts once that reaches t.
    struct Case {
        double rate;
        const char* attackKey;
        double attackMs;
        const char* releaseKey;
        double releaseMs;
        double thresholdDb;
        float quiet;
    };
    const Case cases[] = {
        {44100.0, "attack", 40.0, "release", 50.0, -30.0, 0.001f},
        {96000.0, "attackMs", 2.25, "releaseMs", 5.1, -10.0, 0.01f},
        {22050.0, "attack", 7.0, "releaseMs", 300.0, -40.0, 0.001f},
        {48000.0, "attackMs", 10.5, "release", 19.9, -6.0, 0.01f},
    };
    for (const auto& c : cases) {
        NoiseGateEffect gate;
        gate.Prepare(c.rate, 512);
        gate.SetParameter("thresholdDb", c.thresholdDb);
        gate.SetParameter("holdMs", 0.0);
        gate.SetParameter(c.attackKey, c.attackMs);
        gate.SetParameter(c.releaseKey, c.releaseMs);

        // The threshold and both coefficients are kept in single precision.
        const double t = static_cast<float>(std::pow(10.0, c.thresholdDb / 20.0));
        const double a = static_cast<float>(std::exp(-1000.0 / (c.rate * c.attackMs)));
        const double r = static_cast<float>(std::exp(-1000.0 / (c.rate * c.releaseMs)));
        const double samplesToOpen = std::log(1.0 - t) / std::log(a);
        const double samplesToClose = std::log((t - c.quiet) / (1.0 - c.quiet)) / std::log(r);
        const int loud = static_cast<int>(c.rate * 2.0);

        const auto in = StereoSignal::Constant(loud, 1.0f, 0.0f).Then(static_cast<int>(samplesToClose) + 500,
                                                                      c.quiet, 0.0f);
        const auto out = RunBlocks(gate, in, 128);
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(FirstNonZero(out.left), static_cast<int>(std::ceil(samplesToOpen)) - 1);
        EXPECT_EQ(OpenRunFrom(out.left, loud), static_cast<int>(std::ceil(samplesToClose)) - 1);
    }
}

TEST(NoiseGateEffectTest, SilenceKeepsTheGateShutAndLoudSignalsPassUntouched) {
    NoiseGateEffect gate;
    gate.Prepare(44100.0, 512);
    const auto silent = RunBlocks(gate, StereoSignal::Constant(4000, 0.0f, 0.0f));
    for (const float sample : silent.left) {
        ASSERT_EQ(sample, 0.0f);
    }
    // Hum at -70 dB stays below the default -60 dB threshold: nothing passes.
    const auto hum = RunBlocks(gate, StereoSignal::Constant(4000, 3e-4f, -3e-4f));
    EXPECT_EQ(FirstNonZero(hum.left), -1);
    EXPECT_EQ(FirstNonZero(hum.right), -1);
}

TEST(NoiseGateEffectTest, DetectorReadsTheLouderChannelAndSkipsAbsentOnes) {
    NoiseGateEffect gate;
    gate.Prepare(44100.0, 512);
    gate.SetParameter("threshold", -20.0);
    gate.SetParameter("attack", 0.1);

    // The quiet left channel opens because the right one is loud.
    auto both = RunBlocks(gate, StereoSignal::Constant(256, 0.01f, 0.8f));
    EXPECT_EQ(both.left[255], 0.01f);

    // With no right input the left alone drives the detector and the right output is not written.
    gate.Reset();
    std::vector<float> left(256, 0.5f);
    std::vector<float> outLeft(256, 7.0f);
    std::vector<float> outRight(256, 7.0f);
    ChannelPair input{left.data(), nullptr};
    ChannelPair output{outLeft.data(), outRight.data()};
    gate.Process(&input, &output, 256);
    EXPECT_EQ(outLeft[255], 0.5f);
    EXPECT_EQ(outRight[0], 7.0f);
    EXPECT_EQ(outRight[255], 7.0f);
}

TEST(NoiseGateEffectTest, ResetAndPrepareClearTheEnvelope) {
    auto makeOpenGate = [] {
        auto gate = std::make_unique<NoiseGateEffect>();
        gate->Prepare(44100.0, 512);
        gate->SetParameter("release", 500.0);
        gate->SetParameter("hold", 0.0);
        RunBlocks(*gate, StereoSignal::Constant(1000, 1.0f, 1.0f));
        return gate;
    };
    const auto quiet = StereoSignal::Constant(64, 1e-4f, 1e-4f);

    // Without a clear, the slow release keeps the gate open for the quiet tone.
    EXPECT_EQ(RunBlocks(*makeOpenGate(), quiet).left[0], 1e-4f);

    auto reset = makeOpenGate();
    reset->Reset();
    EXPECT_EQ(FirstNonZero(RunBlocks(*reset, quiet).left), -1);

    auto prepared = makeOpenGate();
    prepared->Prepare(48000.0, 256);
    EXPECT_EQ(FirstNonZero(RunBlocks(*prepared, quiet).left), -1);

    // A rate or block size that is not above 0 changes nothing, the envelope included.
    auto ignored = makeOpenGate();
    ignored->Prepare(0.0, 512);
    ignored->Prepare(48000.0, 0);
    ignored->Prepare(NAN, 512);
    EXPECT_EQ(ignored->sampleRate, 44100.0);
    EXPECT_EQ(ignored->maxBlockSize, 512);
    EXPECT_EQ(RunBlocks(*ignored, quiet).left[0], 1e-4f);
}

TEST(NoiseGateEffectTest, SettersTakeBothKeysAndApplyLowerBoundsOnly) {
    struct Case {
        const char* key;
        double value;
        const char* readKey;
        double expected;
    };
    const Case cases[] = {
        {"threshold", 10.0, "thresholdDb", 10.0},   {"thresholdDb", -200.0, "threshold", -200.0},
        {"threshold", NAN, "threshold", -80.0},     {"attack", 0.0, "attackMs", 0.1},
        {"attackMs", 0.05, "attack", 0.1},          {"attack", NAN, "attack", 0.1},
        {"attackMs", 900.0, "attackMs", 900.0},     {"hold", -5.0, "holdMs", 0.0},
        {"holdMs", NAN, "hold", 0.0},               {"hold", 2500.0, "hold", 2500.0},
        {"release", 0.5, "releaseMs", 1.0},         {"releaseMs", NAN, "release", 1.0},
        {"release", 1e6, "release", 1e6},
    };
    for (const auto& c : cases) {
        NoiseGateEffect gate;
        gate.SetParameter(c.key, c.value);
        EXPECT_EQ(gate.GetParameter(c.readKey), c.expected) << c.key << " " << c.value;
    }

    NoiseGateEffect gate;
    const std::pair<const char*, double> defaults[] = {
        {"threshold", -60.0}, {"thresholdDb", -60.0}, {"attack", 1.0},   {"attackMs", 1.0},
        {"hold", 50.0},       {"holdMs", 50.0},       {"release", 50.0}, {"releaseMs", 50.0},
    };
    for (const auto& [key, value] : defaults) {
        EXPECT_EQ(gate.GetParameter(key), value) << key;
    }
    for (const char* unknown : {"Threshold", "thresholddb", "ratio", ""}) {
        gate.SetParameter(unknown, -10.0);
        EXPECT_EQ(gate.GetParameter(unknown), 0.0) << unknown;
    }
    EXPECT_EQ(gate.GetParameter("threshold"), -60.0);
    EXPECT_EQ(gate.GetTypeId(), "dynamics_gate");
    EXPECT_EQ(gate.GetCategory(), "dynamics");
    EXPECT_EQ(gate.GetLatencySamples(), 0);
}

} // namespace
} // namespace guitarfx
