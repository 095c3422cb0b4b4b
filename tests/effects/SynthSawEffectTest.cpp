/*
 * Feeds generated sawtooth notes through a synth effect and checks the pitch it tracks, the voice
 * it plays, and how it treats settings, silence, refused sample rates and non-finite samples.
 * Signals come from Saw, pass through Play in blocks and return as the left output, which is
 * measured by zero crossings or compared sample by sample. The effect keeps its tracking state
 * between calls, so two Play calls on one effect act as one continuous performance. Where a
 * tracked pitch is expected, Prepare has to come first, with the rate the signal was built at.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "effects/synth/SynthSawEffect.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

constexpr double kRate = 48000.0;

// A naive (aliasing) sawtooth from −amplitude to +amplitude.
std::vector<float> Saw(double frequency, int length, float amplitude = 0.5f, double sampleRate = kRate) {
    std::vector<float> samples(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) {
        // The phase comes from the index and not from a running sum, so rounding errors do not
        // build up over long signals. At 200 Hz and 48000 Hz a period is 240 samples: i = 60 gives
        // phase 0.25 and, at amplitude 0.5, the value -0.25.
        const double phase = std::fmod(frequency * i / sampleRate, 1.0);
        samples[static_cast<std::size_t>(i)] = amplitude * static_cast<float>(2.0 * phase - 1.0);
    }
    return samples;
}

std::vector<float> Concatenate(std::vector<float> first, const std::vector<float>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Runs the signal as a mono-folded stereo pair (both channels equal) in blocks; returns the left
// output. A block of 1 lets a test watch the state after every sample through `after`.
template <typename After>
std::vector<float> Play(SynthSawEffect& effect, const std::vector<float>& signal, int blockSize, After after) {
    std::vector<float> left(signal.size());
    std::vector<float> right(signal.size());
    const int length = static_cast<int>(signal.size());
    for (int start = 0; start < length; start += blockSize) {
        // The last block is cut to what is left, so the length need not be a multiple of the block
        // size: 2601 samples in blocks of 64 end with a block of 41.
        const int count = std::min(blockSize, length - start);
        // The casts are needed because the pair takes mutable pointers. Both channels point at the
        // same const signal, so nothing may be written through the input.
        const ChannelPair input{const_cast<float*>(signal.data()) + start, const_cast<float*>(signal.data()) + start};
        ChannelPair output{left.data() + start, right.data() + start};
        effect.Process(&input, &output, count);
        // The observer gets the number of samples finished so far: 1 after the first block of one
        // sample.
        after(start + count);
    }
    return left;
}

std::vector<float> Play(SynthSawEffect& effect, const std::vector<float>& signal, int blockSize = 256) {
    return Play(effect, signal, blockSize, [](int) {});
}

// Frequency from the rising zero crossings (linearly interpolated) of samples [from, end).
double ZeroCrossingFrequency(const std::vector<float>& samples, std::size_t from, double sampleRate) {
    // -1 stands for "no crossing yet"; real positions start at 0, so the two cannot be confused.
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    for (std::size_t i = from + 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
            // The line between the two samples is followed to zero. With -0.1 and 0.3 the fraction
            // is -0.1 / -0.4 = 0.25, a quarter sample after i - 1.
            const double at = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
            if (first < 0.0) {
                first = at;
            } else {
                // Periods are counted, not crossings: the first crossing just marks the start, so
                // n crossings span n - 1 periods.
                ++crossings;
            }
            last = at;
        }
    }
    // With fewer than two crossings there is no period to measure, and 0 is returned instead of
    // dividing by zero.
    return crossings > 0 ? crossings * sampleRate / (last - first) : 0.0;
}

TEST(SynthSawEffectTest, SettingsAreClampedAndLevelsReadBackInDecibels) {
    SynthSawEffect effect;
    const struct {
        const char* key;
        double value;
        double stored;
    } cases[] = {
        {"gate", -80.0, -80.0},        {"gate", -100.0, -80.0},     {"outputGain", 12.0, 12.0},
        {"outputGain", -24.0, -24.0},  {"waveShape", 2.5, 3.0},     {"waveShape", 7.0, 3.0},
        {"voice2WaveShape", 1.4, 1.0}, {"attack", 0.0, 0.1},        {"release", 5000.0, 1000.0},
        {"octaveShift", 0.5, 0.5},     {"voice2Semitones", 7.5, 7.5}, {"glide", -1.0, 0.0},
        {"pulseWidth", 0.95, 0.9},     {"detune", -150.0, -100.0},
        {"mix", std::numeric_limits<double>::quiet_NaN(), 0.0},
        {"unknown", 3.0, 0.0},
    };
    // One effect serves all the cases, so each one overwrites what earlier ones stored. The wave
    // shapes round to whole numbers (2.5 to 3, 1.4 to 1) while octaves and semitones keep their
    // fractions, a NaN mix reads back as 0, and so does a key the effect does not know.
    for (const auto& c : cases) {
        effect.SetParameter(c.key, c.value);
        EXPECT_NEAR(effect.GetParameter(c.key), c.stored, 1e-4) << c.key << " = " << c.value;
    }
}

TEST(SynthSawEffectTest, OscillatorShapes) {
    const double dt = 200.0 / kRate;
    // Away from the wrap the saw is the plain ramp; the square at width 0.5 averages to zero.
    EXPECT_FLOAT_EQ(SynthSawEffect::Oscillator(0.25, dt, 0, 0.5), -0.5f);
    // Shape 2 passes through zero three quarters into its period, and shape 3 is a sine with its
    // top at one quarter.
    EXPECT_FLOAT_EQ(SynthSawEffect::Oscillator(0.75, dt, 2, 0.5), 0.0f);
    EXPECT_NEAR(SynthSawEffect::Oscillator(0.25, dt, 3, 0.5), 1.0f, 1e-6f);
    for (int shape = 0; shape < 4; ++shape) {
        const int period = 240;
        double sum = 0.0;
        for (int i = 0; i < period; ++i) {
            // Sampling in the middle of each step keeps the points symmetric about the half
            // period, so the values cancel. Sampled at i / 240 instead, a plain ramp would average
            // -1/240, about -0.004, and miss the tolerance of 0.001.
            sum += SynthSawEffect::Oscillator((i + 0.5) / period, 1.0 / period, shape, 0.5);
        }
        EXPECT_NEAR(sum / period, 0.0, 1e-3) << "shape " << shape;
    }
}

TEST(SynthSawEffectTest, TracksASawWithinOnePercentThreeHopsAfterItsWindowFills) {
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        SynthSawEffect effect;
        effect.Prepare(rate, 512);
        // Both lengths are truncated to whole samples. At 44100 Hz the window is 2205 and the hop
        // 132, so the effect hears 2205 + 3 * 132 = 2601 samples before it has to know the pitch.
        const int window = static_cast<int>(0.05 * rate);
        const int hop = static_cast<int>(0.003 * rate);
        Play(effect, Saw(200.0, window + 3 * hop, 0.5f, rate), 64);
        EXPECT_NEAR(effect.CurrentFrequency(), 200.0, 2.0) << rate;
        EXPECT_GT(effect.Confidence(), 0.7f) << rate;
    }
}

TEST(SynthSawEffectTest, PlaysTheTrackedPitchShiftedByOctaveAndDetune) {
    struct Case {
        double octaveShift;
        double detune;
        double expected;
    };
    // The expected pitch is 200 * 2^octave, with detune counted in hundredths of a semitone: 100
    // gives 200 * 2^(1/12) = 211.89 Hz.
    const Case cases[] = {
        {0.0, 0.0, 200.0},   {1.0, 0.0, 400.0},   {-1.0, 0.0, 100.0},
        {0.5, 0.0, 282.843}, // a tritone: the octave is not rounded
        {0.0, 100.0, 211.89},
    };
    const auto input = Saw(200.0, static_cast<int>(kRate));
    for (const auto& c : cases) {
        SynthSawEffect effect;
        effect.Prepare(kRate, 256);
        effect.SetParameter("waveShape", 3.0); // a sine crosses zero once a period
        effect.SetParameter("octaveShift", c.octaveShift);
        effect.SetParameter("detune", c.detune);
        const auto out = Play(effect, input);
        // Measuring starts halfway, after half a second, so the time the tracker needs to find the
        // note does not distort the result.
        EXPECT_NEAR(ZeroCrossingFrequency(out, out.size() / 2, kRate), c.expected, 0.01 * c.expected)
            << "octave " << c.octaveShift << ", detune " << c.detune;
    }
}

TEST(SynthSawEffectTest, BelowTheGateOnlyTheDryShareRemains) {
    const auto quiet = Saw(200.0, 24000, 0.0003f); // about −70 dB, under the −60 dB gate
    for (const double mix : {1.0, 0.25}) {
        SynthSawEffect effect;
        effect.Prepare(kRate, 256);
        effect.SetParameter("mix", mix);
        const auto out = Play(effect, quiet);
        const auto dry = static_cast<float>(1.0 - mix);
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Exact equality means that the voice must add a true zero, not just something very
            // quiet. At mix 1 the whole output is therefore 0, and at mix 0.25 it is the input
            // times 0.75.
            ASSERT_EQ(out[i], quiet[i] * dry) << "sample " << i << ", mix " << mix;
        }
    }
}

// A leap of more than a fifth is a new note: the frequency jumps and the phase restarts; a smaller
// interval glides.
TEST(SynthSawEffectTest, LeapsBeyondAFifthRestartTheVoiceSmallerStepsGlide) {
    struct Case {
        double to;
        bool leaps;
    };
    // A fifth is a ratio of 1.5. 330 / 200 = 1.65 and 200 / 120 = 1.67 lie beyond it, upwards and
    // downwards, while 267 / 200 = 1.335 stays inside.
    for (const Case c : {Case{330.0, true}, Case{120.0, true}, Case{267.0, false}}) {
        SynthSawEffect effect;
        effect.Prepare(kRate, 256);
        effect.SetParameter("glide", 500.0);
        const auto first = Saw(200.0, static_cast<int>(0.2 * kRate));
        Play(effect, first);
        ASSERT_NEAR(effect.CurrentFrequency(), 200.0, 2.0);

        double previous = effect.CurrentFrequency();
        int leapAt = -1;
        double phaseAtLeap = 0.0;
        double frequencyAtLeap = 0.0;
        // Blocks of one sample are needed to catch the exact sample of the jump and read the phase
        // before it moves on.
        Play(effect, Saw(c.to, static_cast<int>(0.1 * kRate)), 1, [&](int done) {
            const double now = effect.CurrentFrequency();
            const double ratio = now / previous;
            // A change of over 20 percent within one sample can't come from a 500 ms glide, so it
            // marks a leap. Just the first one is recorded.
            if (leapAt < 0 && (ratio > 1.2 || ratio < 0.8)) {
                leapAt = done;
                phaseAtLeap = effect.OscillatorPhase();
                frequencyAtLeap = now;
            }
            previous = now;
        });
        if (c.leaps) {
            ASSERT_GE(leapAt, 0) << c.to;
            EXPECT_NEAR(frequencyAtLeap, c.to, 0.01 * c.to);
            // Restarted at 0 and advanced by one sample.
            EXPECT_DOUBLE_EQ(phaseAtLeap, frequencyAtLeap / kRate) << c.to;
            EXPECT_NEAR(effect.CurrentFrequency(), c.to, 0.01 * c.to);
        } else {
            EXPECT_LT(leapAt, 0);
            // 500 ms of glide covers about a fifth of the way in 0.1 s.
            EXPECT_GT(effect.CurrentFrequency(), 205.0);
            EXPECT_LT(effect.CurrentFrequency(), 240.0);
        }
    }
}

TEST(SynthSawEffectTest, SilenceAfterTheNoteFadesTheVoiceOut) {
    SynthSawEffect effect;
    effect.Prepare(kRate, 256);
    const auto input = Concatenate(Saw(200.0, 24000), std::vector<float>(48000, 0.0f));
    const auto out = Play(effect, input);
    float peak = 0.0f;
    for (std::size_t i = 12000; i < 24000; ++i) {
        peak = std::max(peak, std::fabs(out[i]));
    }
    // Shows that there was sound to fade, so that the zeros checked below mean something.
    EXPECT_GT(peak, 0.05f);
    // Sample 70000 is 46000 samples, almost a second, after the note ends; from there the output
    // has to be exactly zero.
    for (std::size_t i = 70000; i < out.size(); ++i) {
        ASSERT_EQ(out[i], 0.0f) << "sample " << i;
    }
}

TEST(SynthSawEffectTest, UnpreparedOrBadRatesAreSafe) {
    const auto input = Saw(200.0, 4096);
    for (const double rate : {0.0, -48000.0, 10.0, std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(), 1e300}) {
        SynthSawEffect effect;
        // A mix of 0.5 would halve the dry signal in a prepared effect, so output equal to the
        // input shows a full bypass. Rates that are finite and positive can be refused too, as 10
        // and 1e300 are.
        effect.SetParameter("mix", 0.5);
        effect.Prepare(rate, 512);
        const auto out = Play(effect, input);
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out[i], input[i]) << "refused rate " << rate << " passes through, sample " << i;
        }
    }
    // A bad rate after a good one keeps the good preparation.
    SynthSawEffect effect;
    effect.Prepare(kRate, 512);
    effect.Prepare(0.0, 512);
    Play(effect, Saw(200.0, 4800));
    EXPECT_NEAR(effect.CurrentFrequency(), 200.0, 2.0);
}

TEST(SynthSawEffectTest, NonFiniteInputDoesNotStickInTheVoice) {
    SynthSawEffect effect;
    effect.Prepare(kRate, 256);
    auto input = Saw(200.0, 24000);
    input[5000] = std::numeric_limits<float>::quiet_NaN();
    input[5001] = std::numeric_limits<float>::infinity();
    const auto out = Play(effect, input);
    // Checking starts right after the two bad samples, which is still inside the block that holds
    // them (4864 to 5119), so recovery can't wait for the next block.
    for (std::size_t i = 5002; i < out.size(); ++i) {
        ASSERT_TRUE(std::isfinite(out[i])) << "sample " << i;
    }
}

TEST(SynthSawEffectTest, ProcessAllocatesNothing) {
    SynthSawEffect effect;
    effect.Prepare(kRate, 256);
    effect.SetParameter("voice2Mix", 0.5);
    // 200 blocks last just over a second, long enough for the pitch tracking to run many times and
    // not just the plain sample loop.
    const auto input = Saw(200.0, 256 * 200);
    std::vector<float> left(256);
    std::vector<float> right(256);
    for (int block = 0; block < 200; ++block) {
        const ChannelPair in{const_cast<float*>(input.data()) + block * 256, nullptr};
        ChannelPair out{left.data(), right.data()};
        // The counter opens after the buffers exist and closes with each block, so it covers
        // little more than the Process call.
        testing::AllocationScope scope;
        effect.Process(&in, &out, 256);
        ASSERT_EQ(scope.Count(), 0u) << "block " << block;
    }
}

} // namespace
} // namespace guitarfx
