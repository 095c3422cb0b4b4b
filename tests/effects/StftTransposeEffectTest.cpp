/*
 * Exercises a phase-vocoder transpose at two levels: the effect, which converts settings, mixes,
 * bypasses and handles missing channels, and the single channel beneath it, which owns the windows
 * and does the shifting. Generated sines and impulses run through in blocks, and the output is
 * judged by peak position, zero-crossing frequency, tone level or exact equality with a second
 * run. Exact comparisons depend on both sides starting from the same clean state, so they use
 * newly prepared instances or a Reset. Other tests cover what the audio thread relies on: no
 * allocation after Prepare, parameter changes between blocks or from another thread, and finite
 * output for broken input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "effects/pitch/StftTransposeEffect.h"
#include "engine/EffectRegistry.h"
#include "tests/effects/DynamicsTestSignals.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

using testing::RunBlocks;
using testing::StereoSignal;

constexpr double rate = 48000.0;
constexpr int blockSize = 256;

std::vector<float> Sine(int length, double frequency, float amplitude = 0.5f) {
    std::vector<float> samples(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) {
        samples[static_cast<std::size_t>(i)] =
            amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * i / rate));
    }
    return samples;
}

StereoSignal Stereo(const std::vector<float>& samples) { return {samples, samples}; }

// Only a strictly larger magnitude moves the index, so among equal peaks the earliest wins, and an
// empty or silent signal gives 0.
int PeakIndex(const std::vector<float>& samples) {
    int peak = 0;
    for (int i = 1; i < static_cast<int>(samples.size()); ++i) {
        if (std::fabs(samples[static_cast<std::size_t>(i)]) > std::fabs(samples[static_cast<std::size_t>(peak)])) {
            peak = i;
        }
    }
    return peak;
}

// Frequency from the rising zero crossings of samples[start, end), interpolated between samples.
double ZeroCrossingFrequency(const std::vector<float>& samples, int start, int end) {
    // -1 marks that no crossing has been found; a real position is never negative, so the two
    // cannot be confused.
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    for (int i = start + 1; i < end; ++i) {
        const double a = samples[static_cast<std::size_t>(i - 1)];
        const double b = samples[static_cast<std::size_t>(i)];
        if (a < 0.0 && b >= 0.0) {
            // Places the crossing on the straight line between the two samples: a = -0.2 at index
            // 10 and b = 0.6 at index 11 give 10 + 0.2 / 0.8 = 10.25. The condition above makes a
            // - b strictly negative, so the division is always defined.
            const double at = (i - 1) + a / (a - b);
            if (first < 0.0) {
                first = at;
            } else {
                // The first crossing only opens the measurement, so this counts whole periods
                // rather than crossings.
                ++crossings;
            }
            last = at;
        }
    }
    // Averages over all periods found: 3 periods across 300 samples give 3 · 48000 / 300 = 480 Hz.
    // Fewer than two crossings span no period, and the result is 0, which fails the frequency
    // checks instead of dividing by zero.
    return crossings > 0 ? crossings * rate / (last - first) : 0.0;
}

// Power of one frequency over samples[start, end) (Goertzel), normalised to a unit sine's 0.25.
double ToneLevel(const std::vector<float>& samples, int start, int end, double frequency) {
    const double w = 2.0 * std::numbers::pi * frequency / rate;
    double re = 0.0;
    double im = 0.0;
    for (int i = start; i < end; ++i) {
        re += samples[static_cast<std::size_t>(i)] * std::cos(w * i);
        im += samples[static_cast<std::size_t>(i)] * std::sin(w * i);
    }
    const double n = end - start;
    // Squaring and adding both correlations removes the phase. A sine of amplitude A over whole
    // cycles gives A² / 4, so 0.5 gives 0.0625; a range that cuts a cycle short lets some of a
    // neighbouring tone leak in.
    return (re * re + im * im) / (n * n);
}

// Sets shift and mode before Prepare, so the effect starts with the matching windows and no switch
// happens in the first block. The other settings keep their defaults: mix 1 (wet only) and
// normalisation on.
std::unique_ptr<StftTransposeEffect> Prepared(int semitones, int mode, int maxBlock = blockSize) {
    auto effect = std::make_unique<StftTransposeEffect>();
    effect->SetParameter("semitones", semitones);
    effect->SetParameter("mode", mode);
    effect->Prepare(rate, maxBlock);
    return effect;
}

TEST(StftTransposeEffectTest, SettersConvertAndClampValues) {
    struct Case {
        const char* key;
        double value;
        double expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Semitones round to the nearest step with halves going away from zero, so 0.5 gives 1 and
    // -0.5 gives -1. The two switches differ at the midpoint: mode turns on at 0.5, normalize only
    // above it. NaN lands on the lower limit of the range, -12 for semitones, and an unknown key
    // reads back as 0.
    const Case cases[] = {
        {"semitones", 12.4, 12.0},  {"semitones", 0.5, 1.0},      {"semitones", -0.5, -1.0},
        {"semitones", 2.49, 2.0},   {"semitones", 30.0, 12.0},    {"semitones", -30.0, -12.0},
        {"semitones", nan, -12.0},  {"mode", 0.5, 1.0},           {"mode", 0.49, 0.0},
        {"mode", 7.0, 1.0},         {"mode", nan, 0.0},           {"normalize", 0.5, 0.0},
        {"normalize", 0.51, 1.0},   {"normalize", -3.0, 0.0},     {"quefrencyMs", 2.5, 2.5},
        {"quefrencyMs", 9.0, 5.0},  {"quefrencyMs", -1.0, 0.0},   {"quefrencyMs", nan, 0.0},
        {"timbre", 0.1, 0.5},       {"timbre", 3.0, 2.0},         {"timbre", 1.25, 1.25},
        {"mix", 1.5, 1.0},          {"mix", -0.5, 0.0},           {"mix", 0.3, 0.3},
        {"unknown", 5.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
        StftTransposeEffect effect;
        effect.SetParameter(c.key, c.value);
        EXPECT_DOUBLE_EQ(effect.GetParameter(c.key), c.expected);
    }
}

TEST(StftTransposeEffectTest, ReportsTheLatencyOfShiftAndModeOnlyOncePrepared) {
    struct Case {
        double semitones;
        double mode;
        int expected;
    };
    // In mode 0, shifts of 1 and 2 semitones cost 256 samples and the larger ones 512; mode 1
    // doubles both. The direction of the shift does not matter, and 0.4 rounds to no shift and so
    // to no latency.
    const Case cases[] = {
        {0.0, 0.0, 0},     {0.0, 1.0, 0},     {1.0, 0.0, 256},   {-2.0, 0.0, 256},  {2.0, 1.0, 512},
        {3.0, 0.0, 512},   {-7.0, 0.0, 512},  {7.0, 1.0, 1024},  {-12.0, 1.0, 1024}, {0.4, 1.0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.semitones) + " mode " + std::to_string(c.mode));
        StftTransposeEffect effect;
        effect.SetParameter("semitones", c.semitones);
        effect.SetParameter("mode", c.mode);
        EXPECT_EQ(effect.GetLatencySamples(), 0);
        effect.Prepare(rate, blockSize);
        EXPECT_EQ(effect.GetLatencySamples(), c.expected);
        // Changing either later reports the new latency at once, before any block runs.
        effect.SetParameter("semitones", 0.0);
        EXPECT_EQ(effect.GetLatencySamples(), 0);
        effect.SetParameter("semitones", c.semitones);
        effect.SetParameter("mode", 1.0 - c.mode);
        // The flipped mode is checked against the shared latency function, with the shift rounded
        // as the setter rounds it: 0.4 must count as 0 here too.
        EXPECT_EQ(effect.GetLatencySamples(), detail::StftTransposeLatency(static_cast<int>(std::round(c.semitones)),
                                                                        c.mode < 0.5 ? 1 : 0));
    }
}

TEST(StftTransposeEffectTest, ZeroSemitonesPassesThroughWithoutDelay) {
    // Polyphonic mode would add the longest delay, so exact equality with the input shows that a
    // shift of 0 skips the vocoder altogether.
    auto effect = Prepared(0, 1);
    effect->SetParameter("mix", 0.3); // the bypass ignores mix
    const auto in = Stereo(Sine(3000, 330.0));
    const auto out = RunBlocks(*effect, in, 100);
    EXPECT_EQ(out.left, in.left);
    EXPECT_EQ(out.right, in.right);
    EXPECT_EQ(effect->GetLatencySamples(), 0);

    // Back to 0 after a shift: pass-through again from the next block.
    effect->SetParameter("semitones", 4.0);
    // This run fills the windows and queue with shifted sound; none of it may leak into the
    // pass-through output that follows.
    RunBlocks(*effect, in, 100);
    effect->SetParameter("semitones", 0.0);
    EXPECT_EQ(RunBlocks(*effect, in, 100).left, in.left);
}

TEST(StftTransposeEffectTest, ImpulseArrivesAfterTheReportedLatency) {
    // A transient after silence keeps its shape, so the peak of the output marks the delay. The
    // resampled bins move it by a fraction of a hop at most; the hop is a quarter or an eighth of
    // the synthesis window, so a quarter hop is well below any window step.
    struct Case {
        int semitones;
        int mode;
        int hop;
    };
    const Case cases[] = {
        {1, 0, 32}, {-1, 0, 32}, {5, 0, 64}, {-5, 0, 64}, {1, 1, 32}, {-1, 1, 32}, {5, 1, 64}, {-5, 1, 64},
    };
    for (const auto& c : cases) {
        // The positions fall at different offsets within a hop (8, 13 and 17 for a hop of 32; 40,
        // 13 and 49 for 64), so the delay cannot come out right merely because the impulse meets a
        // frame boundary.
        for (const int position : {1000, 1037, 1201}) {
            SCOPED_TRACE(std::to_string(c.semitones) + " mode " + std::to_string(c.mode) + " at " +
                         std::to_string(position));
            auto effect = Prepared(c.semitones, c.mode);
            std::vector<float> impulse(8192, 0.0f);
            impulse[static_cast<std::size_t>(position)] = 1.0f;
            const auto out = RunBlocks(*effect, Stereo(impulse));
            const int latency = effect->GetLatencySamples();
            // The tolerance is 8 samples for a hop of 32 and 16 for 64, against reported latencies
            // of 256 to 1024, so a latency wrong by a whole hop fails.
            EXPECT_NEAR(PeakIndex(out.left) - position, latency, c.hop / 4);
            // An impulse of 1.0 must keep a clear peak; without this, the index above could belong
            // to smeared noise that happens to lie in range.
            EXPECT_GT(std::fabs(out.left[static_cast<std::size_t>(PeakIndex(out.left))]), 0.4f);
            EXPECT_EQ(out.left, out.right);
        }
    }
}

TEST(StftTransposeEffectTest, OctaveUpMovesA440SineTo880) {
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        auto effect = Prepared(12, mode);
        const int length = 24000;
        const auto out = RunBlocks(*effect, Stereo(Sine(length, 440.0)));
        const int start = 6000; // past the latency and the first frames
        // The measured range is 18000 samples, which holds 330 cycles of 880 Hz and 165 of 440 Hz.
        // Both are whole numbers, so neither tone leaks into the other's level below.
        EXPECT_NEAR(ZeroCrossingFrequency(out.left, start, length), 880.0, 880.0 * 0.01);
        const double octave = ToneLevel(out.left, start, length, 880.0);
        // The levels are powers, so a factor of 100 means the original pitch lies at least 20 dB
        // below the octave.
        EXPECT_GT(octave, 100.0 * ToneLevel(out.left, start, length, 440.0));
        // Normalisation keeps the level near the input's (a 0.5 sine: tone level 0.0625); the
        // vocoder's own gain varies with the shift, so this allows a few dB either way.
        const double amplitudeRatio = std::sqrt(octave / 0.0625);
        EXPECT_GT(amplitudeRatio, 0.7);
        EXPECT_LT(amplitudeRatio, 1.4);
    }
}

TEST(StftTransposeEffectTest, DownShiftLowersTheFrequencyByTheSemitoneRatio) {
    auto effect = Prepared(-7, 0);
    const int length = 24000;
    const auto out = RunBlocks(*effect, Stereo(Sine(length, 660.0)));
    // Seven semitones down multiplies by 2^(-7/12) = 0.667, so 660 Hz should come out near 440.5
    // Hz, give or take 6.6 Hz.
    EXPECT_NEAR(ZeroCrossingFrequency(out.left, 6000, length), 660.0 * std::exp2(-7.0 / 12.0), 660.0 * 0.01);
}

TEST(StftTransposeEffectTest, MixBlendsTheShiftedAndTheDrySignal) {
    // The channels carry different pitches and levels, so swapped or merged channels show up in
    // the comparison.
    const auto in = StereoSignal{Sine(4000, 300.0), Sine(4000, 500.0, 0.25f)};
    // Left at the default mix of 1, this run supplies the pure shifted signal that the blends
    // below are computed from.
    auto wetOnly = Prepared(3, 0);
    const auto wet = RunBlocks(*wetOnly, in);
    for (const double mix : {0.0, 0.25, 1.0}) {
        SCOPED_TRACE(mix);
        auto effect = Prepared(3, 0);
        effect->SetParameter("mix", mix);
        const auto out = RunBlocks(*effect, in);
        const auto w = static_cast<float>(mix);
        const auto d = static_cast<float>(1.0 - mix);
        for (std::size_t i = 0; i < in.left.size(); i += 7) {
            // Wet and dry are taken at the same index: the dry part is not delayed to match the
            // shifted part, although this shift has a latency of 512 samples. Delaying the dry
            // path would change the sound and fail here.
            ASSERT_FLOAT_EQ(out.left[i], w * wet.left[i] + d * in.left[i]) << i;
            ASSERT_FLOAT_EQ(out.right[i], w * wet.right[i] + d * in.right[i]) << i;
        }
    }
}

TEST(StftTransposeEffectTest, RequestedSettingsReachTheChannelsInTheirUnits) {
    // The effect with mix 1 must sound exactly like a channel given the converted settings: the
    // quefrency in seconds (clamped to 5 ms), the timbre clamped, normalisation from the threshold.
    struct Case {
        double quefrencyMs;
        double timbre;
        double normalize;
        detail::StftTransposeSettings channel;
    };
    // The last column holds mode, quefrency in seconds, timbre and normalisation as the channel
    // takes them. In the second row 9 ms is clamped to 5 ms and becomes 0.005, and 0.4 lies below
    // the normalisation threshold and becomes false.
    const Case cases[] = {
        {2.0, 1.0, 1.0, {0, 0.002, 1.0, true}},
        {9.0, 1.5, 0.4, {0, 0.005, 1.5, false}},
        {1.0, 0.1, 0.6, {0, 0.001, 0.5, true}},
        {0.0, 1.0, 0.0, {0, 0.0, 1.0, false}},
    };
    const auto in = Sine(6000, 220.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quefrencyMs);
        StftTransposeEffect effect;
        effect.SetParameter("semitones", 4.0);
        effect.SetParameter("quefrencyMs", c.quefrencyMs);
        effect.SetParameter("timbre", c.timbre);
        effect.SetParameter("normalize", c.normalize);
        effect.Prepare(rate, blockSize);
        const auto out = RunBlocks(effect, Stereo(in));

        detail::StftTransposeChannel channel;
        channel.Prepare(rate, blockSize, 4, c.channel);
        std::vector<float> expected(in.size());
        for (std::size_t start = 0; start < in.size(); start += blockSize) {
            // 6000 is not a multiple of 256, so the last block has 112 samples. The channel must
            // see the same block lengths as the effect for a like-for-like comparison.
            const int n = static_cast<int>(std::min<std::size_t>(blockSize, in.size() - start));
            channel.Process(in.data() + start, expected.data() + start, n);
        }
        EXPECT_EQ(out.left, expected);

        // The same settings arriving after Prepare, between blocks, give the same sound.
        StftTransposeEffect late;
        // Prepare runs here with the default shift of 0, so the first block has to pick up all the
        // later settings, including the change of windows, before it produces any sound.
        late.Prepare(rate, blockSize);
        late.SetParameter("semitones", 4.0);
        late.SetParameter("quefrencyMs", c.quefrencyMs);
        late.SetParameter("timbre", c.timbre);
        late.SetParameter("normalize", c.normalize);
        EXPECT_EQ(RunBlocks(late, Stereo(in)).left, expected);
    }
}

TEST(StftTransposeEffectTest, OutputIsFiniteAndBoundedForWildInput) {
    auto effect = Prepared(5, 0);
    effect->SetParameter("normalize", 1.0);
    auto loud = Sine(6000, 200.0, 1000.0f);
    auto broken = loud;
    for (std::size_t i = 1500; i < 1600; ++i) {
        // NaN and infinity alternate over 100 samples, so the windows that cover this stretch
        // contain both kinds of non-finite value.
        broken[i] = i % 2 == 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    }
    for (const auto* signal : {&loud, &broken}) {
        // Each signal starts from a clean state; otherwise the second result would depend on what
        // the first left in the windows.
        effect->Reset();
        const auto out = RunBlocks(*effect, Stereo(*signal));
        float largest = 0.0f;
        for (const float v : out.left) {
            ASSERT_TRUE(std::isfinite(v));
            largest = std::max(largest, std::fabs(v));
        }
        // Exactly 8 means that the input, at 1000 times full scale, reached the output limit and
        // was held there. A smaller peak would fail as well as a larger one.
        EXPECT_EQ(largest, 8.0f);
    }
    // After the broken stretch has left the windows, a normal signal comes out normal again.
    const auto quiet = Sine(8000, 200.0);
    // There is no Reset before this run, because the effect has to recover by itself. Measuring
    // from sample 4000 leaves time for the loud remainder to drain; the expected pitch is 200 ·
    // 2^(5/12) = 267 Hz.
    const auto out = RunBlocks(*effect, Stereo(quiet));
    EXPECT_NEAR(ZeroCrossingFrequency(out.left, 4000, 8000), 200.0 * std::exp2(5.0 / 12.0), 4.0);
}

TEST(StftTransposeEffectTest, ParameterChangesInProcessAllocateNothing) {
    // 2 -> 3 semitones switches to the larger windows, a mode change to other windows again; the
    // host may also pass longer blocks than prepared and drop a channel.
    auto effect = Prepared(2, 0, 128);
    std::vector<float> left = Sine(1024, 300.0);
    std::vector<float> right = Sine(1024, 400.0);
    std::vector<float> outLeft(1024);
    std::vector<float> outRight(1024);
    ChannelPair input{left.data(), right.data()};
    ChannelPair output{outLeft.data(), outRight.data()};
    ChannelPair mono{left.data(), nullptr};
    ChannelPair monoOut{outLeft.data(), nullptr};
    // One block runs before counting starts, so the scope covers a processor that is already
    // running.
    effect->Process(&input, &output, 128);

    // Counts from here on, so SetParameter and Reset are held to the same rule as Process. Memory
    // for every window size the settings can reach has to be in place once Prepare returns.
    testing::AllocationScope scope;
    effect->SetParameter("semitones", 3.0);
    effect->Process(&input, &output, 128);
    effect->SetParameter("mode", 1.0);
    effect->Process(&input, &output, 128);
    effect->SetParameter("semitones", -9.0);
    effect->SetParameter("quefrencyMs", 1.5);
    effect->SetParameter("timbre", 1.3);
    // Three changes are pending at once, the block is far longer than the 128 samples prepared
    // for, and the right channel is absent on both sides.
    effect->Process(&mono, &monoOut, 1000);
    effect->SetParameter("semitones", 0.0);
    effect->Process(&input, &output, 128);
    effect->SetParameter("semitones", 1.0);
    effect->Process(&input, &output, 64);
    effect->Reset();
    // A single sample right after Reset is the shortest block, and it must not set off any delayed
    // allocation either.
    effect->Process(&input, &output, 1);
    EXPECT_EQ(scope.Count(), 0u);
}

TEST(StftTransposeEffectTest, LongBlocksSoundLikeTheSameSignalInPreparedBlocks) {
    const auto in = StereoSignal{Sine(5000, 250.0), Sine(5000, 350.0)};
    auto chunked = Prepared(-4, 1, 128);
    auto whole = Prepared(-4, 1, 128);
    // Each 1000-sample block exceeds the prepared 128 and does not divide evenly by it (7 · 128 +
    // 104). The result must still match exactly, so the sound may not depend on where block
    // boundaries fall.
    EXPECT_EQ(RunBlocks(*whole, in, 1000).left, RunBlocks(*chunked, in, 128).left);
}

TEST(StftTransposeEffectTest, MissingChannelsAreSilenceAndAreNotWritten) {
    auto effect = Prepared(3, 0);
    const auto in = Sine(2048, 300.0);
    std::vector<float> outLeft(in.size());
    // Filled with 0.75 so that the zeros expected below can only come from Process writing them.
    std::vector<float> fromSilence(in.size(), 0.75f);
    for (std::size_t start = 0; start < in.size(); start += blockSize) {
        // ChannelPair takes non-const pointers even for input, hence the cast.
        ChannelPair input{const_cast<float*>(in.data()) + start, nullptr};
        ChannelPair output{outLeft.data() + start, nullptr};
        effect->Process(&input, &output, blockSize);
    }
    auto stereo = Prepared(3, 0);
    // The left channel must come out the same whether or not a right channel exists, so neither
    // may depend on state belonging to the other.
    EXPECT_EQ(outLeft, RunBlocks(*stereo, Stereo(in)).left);

    // A missing input with mix 0.5 mixes silence as the dry part; the output holds only the wet half.
    auto half = Prepared(3, 0);
    half->SetParameter("mix", 0.5);
    std::vector<float> outRight(in.size());
    for (std::size_t start = 0; start < in.size(); start += blockSize) {
        // The left input is missing but a left output is supplied, so that output has to be
        // written, with silence as both wet and dry part.
        ChannelPair input{nullptr, const_cast<float*>(in.data()) + start};
        ChannelPair output{fromSilence.data() + start, outRight.data() + start};
        half->Process(&input, &output, blockSize);
    }
    for (const float v : fromSilence) {
        ASSERT_EQ(v, 0.0f); // the shifted silence
    }
}

TEST(StftTransposeEffectTest, ResetClearsTheQueueAndUnpreparedCallsPassThrough) {
    StftTransposeEffect unprepared;
    unprepared.SetParameter("semitones", 5.0);
    unprepared.Reset();
    std::vector<float> buffer(64, 0.5f);
    std::vector<float> out(64, 0.25f);
    ChannelPair input{buffer.data(), buffer.data()};
    ChannelPair output{out.data(), out.data()};
    unprepared.Process(&input, &output, 64);
    // Before Prepare the effect copies its input in spite of the 5 semitones requested, and
    // replaces the 0.25 already in the buffer.
    EXPECT_EQ(out, std::vector<float>(64, 0.5f));

    // A reset forgets windows, queue and running phases: the same input then sounds as from new.
    const auto in = Stereo(Sine(3000, 300.0));
    auto effect = Prepared(5, 0);
    // 1234 samples at another pitch end 18 samples into a 64-sample hop, so Reset has a
    // half-filled hop to discard as well as old phases.
    RunBlocks(*effect, Stereo(Sine(1234, 170.0)));
    effect->Reset();
    auto fresh = Prepared(5, 0);
    EXPECT_EQ(RunBlocks(*effect, in).left, RunBlocks(*fresh, in).left);
}

TEST(StftTransposeEffectTest, SettingsChangeWhileTheAudioThreadProcesses) {
    // Under ThreadSanitizer this shows that every value shared with the audio thread is atomic.
    StftTransposeEffect effect;
    effect.Prepare(rate, 64);
    const auto left = Sine(64, 300.0);
    std::vector<float> outLeft(64);
    std::vector<float> outRight(64);
    ChannelPair input{const_cast<float*>(left.data()), const_cast<float*>(left.data())};
    ChannelPair output{outLeft.data(), outRight.data()};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        const double values[] = {-13.0, -3.0, 0.0, 0.6, 2.0, 3.0, 7.0, 1e9, std::nan("")};
        for (int round = 0; round < 300; ++round) {
            for (const char* key : {"semitones", "mode", "mix", "quefrencyMs", "timbre", "normalize"}) {
                // The key length shifts the starting point, so in round 0 semitones gets -13, mix
                // 0.6 and mode 2. With nine values, every key has met each of them after nine
                // rounds, including the out-of-range ones and NaN.
                effect.SetParameter(key, values[(round + std::string(key).size()) % std::size(values)]);
            }
            (void)effect.GetLatencySamples();
        }
        done.store(true);
    });
    bool finite = true;
    int blocks = 0;
    // Runs until the writer has finished, but for at least ten blocks, so audio is processed even
    // if the writer ends before the loop begins.
    while (!done.load() || blocks < 10) {
        effect.Process(&input, &output, 64);
        for (int i = 0; i < 64; ++i) {
            finite = finite && std::isfinite(outLeft[static_cast<std::size_t>(i)]);
        }
        ++blocks;
    }
    // The writer uses effect and done by reference, so it has to be joined before either goes out
    // of scope.
    writer.join();
    EXPECT_TRUE(finite);
}

// Shows when a parameter change rebuilds the windows and when it only alters the pitch factor. The
// channel is used directly because the effect does not expose its sizes or rebuild count.
TEST(StftTransposeChannelTest, LargerShiftsSwitchWindowsAndSmallerStepsOnlyRetune) {
    detail::StftTransposeChannel channel;
    channel.Prepare(rate, 128, 2, {});
    EXPECT_EQ(channel.AnalysisSize(), 512u);
    EXPECT_EQ(channel.SynthesisSize(), 128u);
    EXPECT_EQ(channel.Hop(), 32u);

    struct Step {
        int semitones;
        int mode;
        unsigned analysis;
        unsigned synthesis;
        unsigned hop;
        int rebuilds;
    };
    // The rebuild count is cumulative and rises only when a size or the hop changes. Going from 3
    // to 5 to -12 in mode 0 keeps 1024 / 256 / 64 and stays at 1, while -12 in mode 1 needs new
    // windows and makes it 2. The shift of 40 is treated as 12.
    const Step steps[] = {
        {3, 0, 1024, 256, 64, 1},  {5, 0, 1024, 256, 64, 1},  {-12, 0, 1024, 256, 64, 1},
        {-12, 1, 2048, 512, 64, 2}, {1, 1, 1024, 256, 32, 3},  {-2, 1, 1024, 256, 32, 3},
        {0, 0, 512, 128, 32, 4},   {40, 0, 1024, 256, 64, 5},
    };
    const auto in = Sine(128, 300.0);
    std::vector<float> out(128);
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(step.semitones) + " mode " + std::to_string(step.mode));
        // A block runs before each change, so the switch hits a channel with sound in its windows
        // rather than an idle one.
        channel.Process(in.data(), out.data(), 128);
        channel.SetParameters(step.semitones, {step.mode, 0.0, 1.0, true});
        EXPECT_EQ(channel.AnalysisSize(), step.analysis);
        EXPECT_EQ(channel.SynthesisSize(), step.synthesis);
        EXPECT_EQ(channel.Hop(), step.hop);
        EXPECT_EQ(channel.RebuildCount(), step.rebuilds);
        // The factor uses the clamped shift: 40 becomes 12 and gives 2, and -12 gives 0.5.
        EXPECT_DOUBLE_EQ(channel.Factor(), std::exp2(std::clamp(step.semitones, -12, 12) / 12.0));
        // Latency is two synthesis windows, even for a shift of 0, where the channel still reports
        // 256. The zero latency at 0 semitones comes from the effect's bypass, not from here.
        EXPECT_EQ(channel.GetLatencySamples(), 2 * static_cast<int>(step.synthesis));
    }
}

TEST(StftTransposeChannelTest, FirstSynthesisBlockAfterResetIsSilent) {
    detail::StftTransposeChannel channel;
    channel.Prepare(rate, 512, 7, {1, 0.0, 1.0, true});
    const auto in = Sine(4096, 300.0);
    // Starts at 1.0 so that the leading silence has to be written by the channel and is not just
    // an untouched buffer.
    std::vector<float> out(4096, 1.0f);
    // One call of 4096 samples is eight times the prepared block length, so this also passes
    // through the handling of overlong blocks.
    channel.Process(in.data(), out.data(), 4096);
    for (unsigned i = 0; i < channel.SynthesisSize(); ++i) {
        ASSERT_EQ(out[i], 0.0f) << i;
    }
    // Guards against a channel that passes the silence check by never producing sound.
    EXPECT_NE(out[4095], 0.0f);
}

TEST(StftTransposeEffectTest, RegistersItsDefinition) {
    // Registers the effect itself, so the test does not rely on other code having filled the
    // shared registry.
    RegisterStftTransposeEffect();
    auto& registry = EffectRegistry::Instance();
    const auto definition = registry.GetDefinition("transpose_stft");
    ASSERT_TRUE(definition);
    // The definition's type is a different identifier from the key used for lookup; the key is
    // what the processor reports as its type id.
    EXPECT_EQ(definition->type, "66b3a43a-72eb-4c7a-9c47-50e9ab24b718");
    EXPECT_EQ(definition->name, "Transpose (STFT)");
    EXPECT_EQ(definition->category, "pitch");
    EXPECT_EQ(definition->description, "STFT phase-vocoder transpose for A/B comparison with the default transpose");
    EXPECT_FALSE(definition->requiresResource);
    EXPECT_FALSE(definition->requiresTempo);
    struct Expected {
        const char* key;
        const char* name;
        double defaultValue, min, max;
        const char* unit;
        double step;
        std::vector<std::string> labels;
    };
    const Expected expected[] = {
        {"semitones", "Semitones", 0.0, -12.0, 12.0, "st", 1.0, {}},
        {"mix", "Mix", 1.0, 0.0, 1.0, "amount", 0.0, {}},
        {"mode", "Mode", 0.0, 0.0, 1.0, "enum", 1.0, {"Low Latency", "Polyphonic"}},
        {"quefrencyMs", "Quefrency", 0.0, 0.0, 5.0, "ms", 0.1, {}},
        {"timbre", "Timbre", 1.0, 0.5, 2.0, "ratio", 0.01, {}},
        {"normalize", "Normalize", 1.0, 0.0, 1.0, "enum", 1.0, {"Off", "On"}},
    };
    // The rows are matched by position, so parameter order is part of the check. A differing count
    // has to stop the test here, before the loop indexes past the end.
    ASSERT_EQ(definition->parameters.size(), std::size(expected));
    auto created = registry.CreateProcessor("transpose_stft");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->GetTypeId(), "transpose_stft");
    EXPECT_EQ(created->GetCategory(), "pitch");
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& p = definition->parameters[i];
        const auto& e = expected[i];
        SCOPED_TRACE(e.key);
        EXPECT_EQ(p.key, e.key);
        EXPECT_EQ(p.name, e.name);
        EXPECT_EQ(p.defaultValue, e.defaultValue);
        EXPECT_EQ(p.min, e.min);
        EXPECT_EQ(p.max, e.max);
        EXPECT_EQ(p.unit, e.unit);
        EXPECT_EQ(p.step, e.step);
        EXPECT_EQ(p.labels, e.labels);
        EXPECT_TRUE(p.group.empty());
        EXPECT_FALSE(p.advanced);
        // A new effect starts at the definition's defaults.
        EXPECT_EQ(created->GetParameter(e.key), e.defaultValue);
    }
}

} // namespace
} // namespace guitarfx
