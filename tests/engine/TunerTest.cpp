/*
 * Checks the tuner in three layers: the pitch detector's difference function, DetectPitch and
 * MakeTunerResult on whole windows, and the block-wise path from Feed through the ring to the
 * callback. DirectDetect computes the same pitch with plain loops and serves as the reference for
 * the fast form. In the block-wise tests a Collector is set as callback and the tuner switched on
 * before FeedBlocks delivers audio, since samples fed without a callback or while off are
 * discarded. An analysis falls due after 2048 new samples, while the window it looks at holds
 * 4096.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/PitchDetector.h"
#include "engine/Tuner.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

// The amplitude is the peak value, so the RMS over many cycles is amplitude / sqrt(2).
std::vector<double> Sine(double hz, double sampleRate, int count, double amplitude = 0.5, double phase = 0.0) {
    std::vector<double> values(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        values[i] = amplitude * std::sin(2.0 * std::numbers::pi * hz * i / sampleRate + phase);
    }
    return values;
}

// A plucked-string-like tone: decaying harmonics over a fundamental.
std::vector<double> Harmonic(double hz, double sampleRate, int count) {
    // The harmonics weaken with their number, not over time: the level stays constant across the
    // window. The phase of 0.7 * h keeps the partials from all starting at zero together.
    std::vector<double> values(static_cast<std::size_t>(count), 0.0);
    for (int h = 1; h <= 6; ++h) {
        for (int i = 0; i < count; ++i) {
            values[i] += 0.3 / h * std::sin(2.0 * std::numbers::pi * hz * h * i / sampleRate + 0.7 * h);
        }
    }
    return values;
}

// The detector as the sums are written out, one lag at a time: the oracle for the FFT form.
double DirectDetect(const std::vector<double>& x, double sr) {
    const int n = static_cast<int>(x.size());
    double energy = 0.0;
    for (double v : x) {
        energy += v * v;
    }
    // Written as a negated >= so that a NaN in the energy is refused too; a plain < would let it
    // through. The n < 2 test comes first and keeps an empty window from dividing by zero.
    if (n < 2 || !(std::sqrt(energy / n) >= 0.003)) {
        return 0.0;
    }
    // The longest lag covers 40 Hz plus two lags of margin, so that a dip there still has a
    // neighbour on its far side: 1202 at 48 kHz. Half the window caps it, so every lag compares at
    // least half of the samples. At 96 kHz and 4096 samples the cap of 2047 applies instead of
    // 2402, which raises the lowest pitch to about 47 Hz.
    const int maxLag = std::min(static_cast<int>(sr / 40.0) + 2, n / 2 - 1);
    const int minLag = static_cast<int>(sr * (1.0 / 1500.0));
    if (minLag < 2 || minLag >= maxLag) {
        return 0.0;
    }
    // c starts at 1, the value for "no periodicity", and keeps it at lag 0 and wherever the
    // running sum is still zero, as in a constant signal.
    std::vector<double> d(maxLag + 1, 0.0), c(maxLag + 1, 1.0);
    for (int tau = 1; tau <= maxLag; ++tau) {
        for (int k = 0; k < n - tau; ++k) {
            d[tau] += (x[k] - x[k + tau]) * (x[k] - x[k + tau]);
        }
    }
    double running = 0.0;
    for (int tau = 1; tau <= maxLag; ++tau) {
        running += d[tau];
        if (running > 0) {
            // Divides d[tau] by the mean of d over lags 1 to tau. This makes the thresholds below
            // independent of the signal's level and keeps very short lags, where d is small for
            // any smooth signal, from looking like a period.
            c[tau] = tau * d[tau] / running;
        }
    }
    int tau = -1;
    for (int t = minLag; t < maxLag; ++t) {
        // Takes the first dip under 0.15 rather than the deepest one, because multiples of the
        // period dip just as low and would give a pitch an octave or more too low. The inner loop
        // then walks down to the bottom of that dip, since the first value under the threshold
        // lies on its slope.
        if (c[t] < 0.15) {
            while (t + 1 <= maxLag && c[t] > c[t + 1]) {
                ++t;
            }
            tau = t;
            break;
        }
    }
    if (tau < 0) {
        // With no clear dip, the lowest value in the range is accepted up to 0.5; above that the
        // window counts as having no pitch.
        tau = static_cast<int>(std::min_element(c.begin() + minLag, c.end()) - c.begin());
        if (c[tau] > 0.5) {
            return 0.0;
        }
    }
    double refined = tau;
    // Fits a parabola through the dip and its two neighbours to find a fractional lag. With c
    // values 0.2, 0.1 and 0.14, den is -0.28 and the lag moves by -0.06 / -0.28, about +0.21,
    // towards the lower neighbour. A dip at either end of the range, or three values nearly in
    // line, keeps the whole lag.
    if (tau > minLag && tau < maxLag) {
        const double den = 2.0 * (2.0 * c[tau] - c[tau - 1] - c[tau + 1]);
        if (std::abs(den) > 1e-10) {
            refined = tau + (c[tau + 1] - c[tau - 1]) / den;
        }
    }
    return sr / refined;
}

// Positive when the measured pitch is sharp; one cent is a ratio of about 1.00058.
double Cents(double measured, double actual) { return 1200.0 * std::log2(measured / actual); }

TEST(TunerTest, MakeTunerResultNamesNoteOctaveCentsAndConfidence) {
    struct Case {
        double hz;
        const char* name;
        int octave;
        double cents;
        double confidence;
    };
    const Case cases[] = {
        {440.0, "A", 4, 0.0, 1.0},
        {445.0, "A", 4, 19.56, 0.6088},
        {277.18, "C#/Db", 4, 0.0, 1.0},
        {82.41, "E", 2, 0.07, 0.9987},
        {20.0, "D#/Eb", 0, 0.0, 0.0},
        {261.6256, "C", 4, 0.0, 1.0},
        {233.08, "A#/Bb", 3, 0.0, 1.0},
        {16000.0, "B", 9, 0.0, 0.0},
    };
    Tuner tuner;
    for (const Case& c : cases) {
        const TunerResult result = tuner.MakeTunerResult(c.hz);
        SCOPED_TRACE(c.hz);
        EXPECT_TRUE(result.detected);
        EXPECT_EQ(result.noteName, c.name);
        EXPECT_EQ(result.octave, c.octave);
        EXPECT_DOUBLE_EQ(result.frequency, c.hz);
        // A confidence of 0 in the table marks rows whose cents are not listed; these get the
        // general checks below. 20 Hz, for one, lies almost 49 cents above D#0, so its confidence
        // is close to zero.
        if (c.confidence > 0.0) {
            EXPECT_NEAR(result.centOffset, c.cents, 0.05);
            EXPECT_NEAR(result.confidence, c.confidence, 0.001);
        }
        EXPECT_GE(result.centOffset, -50.0);
        EXPECT_LE(result.centOffset, 50.0);
        // Confidence falls in a straight line from 1 on the note to 0 at 50 cents, halfway to the
        // next: 19.56 cents give 1 - 0.3912 = 0.6088.
        EXPECT_NEAR(result.confidence, 1.0 - 0.02 * std::abs(result.centOffset), 1e-12);
    }
    EXPECT_NEAR(tuner.MakeTunerResult(445.0).centOffset, 19.56, 0.005);
    EXPECT_NEAR(tuner.MakeTunerResult(445.0).confidence, 0.6088, 0.0001);

    // 20 Hz itself was accepted above, so 19.99 sits just beyond an inclusive limit. A refused
    // frequency is reported as 0, not passed on, which also keeps NaN and infinity out of the
    // result.
    for (double hz : {19.99, 0.0, -440.0, 20000.01, std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity()}) {
        const TunerResult result = tuner.MakeTunerResult(hz);
        EXPECT_FALSE(result.detected) << hz;
        EXPECT_EQ(result.noteName, "");
        EXPECT_EQ(result.octave, 0);
        EXPECT_EQ(result.frequency, 0.0);
        EXPECT_EQ(result.confidence, 0.0);
    }
}

TEST(TunerTest, ReferenceFrequencyIsClampedAndMovesTheNotes) {
    Tuner tuner;
    EXPECT_EQ(tuner.GetReferenceFrequency(), 440.0);
    tuner.SetReferenceFrequency(500.0);
    EXPECT_EQ(tuner.GetReferenceFrequency(), 480.0);
    tuner.SetReferenceFrequency(300.0);
    EXPECT_EQ(tuner.GetReferenceFrequency(), 400.0);
    // NaN cannot be clamped, so it is ignored and the previous 400 stays.
    tuner.SetReferenceFrequency(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(tuner.GetReferenceFrequency(), 400.0);
    tuner.SetReferenceFrequency(432.0);
    const TunerResult a = tuner.MakeTunerResult(432.0);
    EXPECT_EQ(a.noteName, "A");
    EXPECT_EQ(a.octave, 4);
    EXPECT_NEAR(a.centOffset, 0.0, 1e-9);
    EXPECT_NEAR(tuner.MakeTunerResult(440.0).centOffset, 31.77, 0.01);
}

// The difference function from the autocorrelation equals the sum over every lag within rounding.
TEST(TunerTest, DifferenceFunctionMatchesTheDirectSum) {
    // A fixed seed makes the noise the same on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<std::vector<double>> windows = {Sine(440.0, 48000.0, 4096), Harmonic(82.41, 44100.0, 4096)};
    std::vector<double> noise(4096);
    for (double& v : noise) {
        v = uniform(random);
    }
    windows.push_back(noise);
    // A constant signal has a difference of zero at each lag, so whatever remains is pure rounding
    // from subtracting large, equal terms.
    windows.push_back(std::vector<double>(1000, 0.25)); // shorter than the capacity
    PitchDetector detector(4096);
    for (const auto& x : windows) {
        const int n = static_cast<int>(x.size());
        const int maxLag = std::min(2047, n - 1);
        std::vector<double> d(maxLag + 1);
        ASSERT_TRUE(detector.DifferenceFunction(x.data(), n, maxLag, d.data()));
        double energy = 0.0;
        for (double v : x) {
            energy += v * v;
        }
        // Tests every lag up to 64, then in steps that grow with the lag, which keeps the
        // quadratic direct sum affordable.
        for (int tau = 0; tau <= maxLag; tau += 1 + tau / 64) {
            double direct = 0.0;
            for (int k = 0; k < n - tau; ++k) {
                direct += (x[k] - x[k + tau]) * (x[k] - x[k + tau]);
            }
            // The tolerance scales with the energy because the fast form subtracts numbers of that
            // size; a small d[tau] cannot be more exact than they are.
            ASSERT_NEAR(d[tau], direct, 1e-11 * energy) << "lag " << tau;
        }
    }
    std::vector<double> d(4096);
    EXPECT_FALSE(detector.DifferenceFunction(noise.data(), 4097, 10, d.data())) << "longer than the capacity";
    // At a lag equal to the window length no pair of samples is left to compare.
    EXPECT_FALSE(detector.DifferenceFunction(noise.data(), 100, 100, d.data())) << "lag beyond the window";
}

TEST(TunerTest, DetectPitchGivesTheDirectAlgorithmsAnswer) {
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0.0, 0.05);
    Tuner tuner;
    for (double sr : {44100.0, 48000.0, 96000.0}) {
        // The list reaches past both ends of the 40 to 1500 Hz range on purpose. What comes out
        // there depends on the sample rate and the shape, so the reference decides instead of a
        // table.
        for (double hz : {38.0, 41.2, 45.0, 55.0, 82.41, 110.0, 196.0, 329.63, 440.0, 659.26, 987.77, 1318.5, 1600.0}) {
            for (int shape = 0; shape < 3; ++shape) {
                std::vector<double> x = shape == 1 ? Harmonic(hz, sr, 4096) : Sine(hz, sr, 4096, 0.4, 0.3);
                if (shape == 2) {
                    for (double& v : x) {
                        v += noise(random);
                    }
                }
                const double expected = DirectDetect(x, sr);
                // One tuner serves all rates and shapes, so anything left over from an earlier
                // call would show up as a mismatch.
                const double actual = tuner.DetectPitch(x.data(), 4096, sr);
                if (expected == 0.0) {
                    EXPECT_EQ(actual, 0.0) << sr << " " << hz << " " << shape;
                } else {
                    EXPECT_NEAR(actual, expected, expected * 1e-9) << sr << " " << hz << " " << shape;
                }
            }
        }
    }
}

TEST(TunerTest, DetectPitchRefusesWhatItCannotAnalyse) {
    Tuner tuner;
    const auto quiet = Sine(440.0, 48000.0, 4096, 0.002 * std::sqrt(2.0));
    EXPECT_EQ(tuner.DetectPitch(quiet.data(), 4096, 48000.0), 0.0) << "RMS 0.002";
    const auto loud = Sine(440.0, 48000.0, 4096);
    EXPECT_EQ(tuner.DetectPitch(loud.data(), 1, 48000.0), 0.0) << "one value";
    EXPECT_EQ(tuner.DetectPitch(loud.data(), 64, 48000.0), 0.0) << "the 1500 Hz lag beyond half the window";
    EXPECT_EQ(tuner.DetectPitch(loud.data(), 4096, 2000.0), 0.0) << "shortest lag below 2";
    auto broken = loud;
    // A single NaN makes the energy of the whole window NaN, which has to end in a refusal.
    broken[100] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(tuner.DetectPitch(broken.data(), 4096, 48000.0), 0.0);
    EXPECT_EQ(tuner.DetectPitch(nullptr, 4096, 48000.0), 0.0);
}

// Collects the analyses a tuner hands out.
struct Collector {
    std::vector<TunerResult> results;
    Tuner::Callback Callback() {
        results.reserve(64);
        // The callback holds a pointer to this collector, so the collector must not be moved or
        // destroyed while the tuner can still call it.
        return [this](const TunerResult& result) { results.push_back(result); };
    }
};

// Copies the input because a ChannelPair points to writable samples. Samples left over after the
// last whole block are not fed. A null right gives pairs without a right channel; otherwise it
// must be at least as long as left.
void FeedBlocks(Tuner& tuner, const std::vector<float>& left, const std::vector<float>* right, int blockSize,
                int inputChannel, double sampleRate) {
    std::vector<float> l(left), r(right != nullptr ? *right : std::vector<float>());
    for (std::size_t start = 0; start + static_cast<std::size_t>(blockSize) <= l.size(); start += blockSize) {
        ChannelPair pair{l.data() + start, right != nullptr ? r.data() + start : nullptr};
        tuner.Feed(&pair, blockSize, inputChannel, sampleRate);
    }
}

std::vector<float> FloatSine(double hz, double sr, int count, double amplitude = 0.5) {
    std::vector<float> values(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        values[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / sr));
    }
    return values;
}

TEST(TunerTest, AnalysesOncePerIntervalOfNewSamples) {
    struct Case {
        int blockSize;
        int blocks;
        int analyses;
        std::uint64_t remaining;
    };
    // The count is checked after each block and restarts from zero, so a block gives at most one
    // analysis and any excess is dropped: 5000 x 3 gives 3 with 0 remaining. With 100 x 41, the
    // 21st block reaches 2100 and triggers, and the 20 blocks after it leave 2000.
    for (const Case c : {Case{4096, 1, 1, 0}, Case{1024, 1, 0, 1024}, Case{1024, 2, 1, 0}, Case{100, 21, 1, 0},
                         Case{100, 41, 1, 2000}, Case{5000, 3, 3, 0}, Case{64, 96, 3, 0}}) {
        Tuner tuner;
        Collector collector;
        tuner.SetCallback(collector.Callback());
        tuner.SetEnabled(true);
        const auto signal = FloatSine(440.0, 48000.0, c.blockSize * c.blocks);
        FeedBlocks(tuner, signal, &signal, c.blockSize, 0, 48000.0);
        EXPECT_EQ(static_cast<int>(collector.results.size()), c.analyses) << c.blockSize << " x " << c.blocks;
        EXPECT_EQ(tuner.SamplesSinceAnalysis(), c.remaining) << c.blockSize << " x " << c.blocks;
    }
}

TEST(TunerTest, SwitchingOnClearsTheRingAndNothingIsFedWithoutCallbackOrWhileOff) {
    const auto tone = FloatSine(440.0, 48000.0, 4096, 0.5);
    const std::vector<float> silence(2048, 0.0f);

    Tuner tuner;
    Collector collector;
    tuner.SetEnabled(true);
    FeedBlocks(tuner, tone, nullptr, 512, 0, 48000.0); // no callback yet: not written
    EXPECT_EQ(tuner.SamplesSinceAnalysis(), 0u);
    tuner.SetCallback(collector.Callback());
    FeedBlocks(tuner, silence, nullptr, 512, 0, 48000.0);
    ASSERT_EQ(collector.results.size(), 1u);
    // An RMS of exactly 0 shows that none of the tone fed before the callback was set reached the
    // ring.
    EXPECT_EQ(collector.results[0].rms, 0.0);
    EXPECT_FALSE(collector.results[0].detected);
    EXPECT_EQ(collector.results[0].rawFrequency, 0.0);

    // A tone fills the newer half only: the window's RMS is that of half a window of the tone.
    tuner.SetEnabled(false);
    FeedBlocks(tuner, tone, nullptr, 512, 0, 48000.0);
    EXPECT_EQ(collector.results.size(), 1u) << "fed while off";
    tuner.SetEnabled(true);
    FeedBlocks(tuner, std::vector<float>(tone.begin(), tone.begin() + 2048), nullptr, 512, 0, 48000.0);
    ASSERT_EQ(collector.results.size(), 2u);
    // Comes to 0.25. Had the tone fed while off filled the window, the RMS would be about 0.354.
    EXPECT_NEAR(collector.results[1].rms, 0.5 / std::sqrt(2.0) / std::sqrt(2.0), 0.002);
}

TEST(TunerTest, ChannelChoiceNeverReadsBeyondThePair) {
    const auto tone = FloatSine(440.0, 48000.0, 4096, 0.5);
    const std::vector<float> silence(4096, 0.0f);
    const double toneRms = 0.5 / std::sqrt(2.0);
    struct Case {
        int inputChannel;
        bool rightPresent;
        int analyses;
        double rms;
    };
    // Channel 0 is the left and 1 the right; other numbers, negative ones included, average the
    // two, which halves a tone present on one side. Without a right channel the average becomes
    // the left at full level, while asking for the right feeds nothing and so gives no analysis.
    for (const Case c : {Case{0, true, 1, toneRms}, Case{1, true, 1, 0.0}, Case{2, true, 1, toneRms / 2},
                         Case{7, true, 1, toneRms / 2}, Case{-1, true, 1, toneRms / 2}, Case{1, false, 0, 0.0},
                         Case{2, false, 1, toneRms}, Case{0, false, 1, toneRms}}) {
        Tuner tuner;
        Collector collector;
        tuner.SetCallback(collector.Callback());
        tuner.SetEnabled(true);
        // The tone on the left, silence on the right; a full ring before the analysis looked at.
        FeedBlocks(tuner, tone, c.rightPresent ? &silence : nullptr, 4096, c.inputChannel, 48000.0);
        ASSERT_EQ(static_cast<int>(collector.results.size()), c.analyses) << c.inputChannel;
        if (c.analyses > 0) {
            EXPECT_NEAR(collector.results.back().rms, c.rms, 0.002) << c.inputChannel;
            EXPECT_EQ(collector.results.back().detected, c.rms > 0.0) << c.inputChannel;
        }
    }
}

TEST(TunerTest, FeedingAndAnalysingAllocateNothing) {
    Tuner tuner;
    TunerResult last;
    int calls = 0;
    tuner.SetCallback([&](const TunerResult& result) {
        last = result;
        ++calls;
    });
    tuner.SetEnabled(true);
    auto tone = FloatSine(277.18, 44100.0, 8192);
    // Opened after the callback and the tone have been set up, because those may allocate. The
    // copy into last happens inside the scope, so copying a result must not allocate either.
    testing::AllocationScope scope;
    for (std::size_t start = 0; start < tone.size(); start += 64) {
        ChannelPair pair{tone.data() + start, tone.data() + start};
        tuner.Feed(&pair, 64, 2, 44100.0);
    }
    EXPECT_EQ(scope.Count(), 0u);
    // 8192 samples at one analysis per 2048.
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(last.noteName, "C#/Db");
}

// Sines fed block by block, analyses after the ring is full: within one cent from 40 Hz to 1.4 kHz,
// the right octave included at the top, where the first dip lies only a few lags above the
// shortest one.
TEST(TunerTest, SinesAreTunedWithinOneCent) {
    for (double sr : {44100.0, 48000.0}) {
        // Steps of a quarter tone, so the pitches fall both on notes and midway between them.
        for (double hz = 40.0; hz <= 1400.0; hz *= std::pow(2.0, 1.0 / 24.0)) {
            Tuner tuner;
            Collector collector;
            tuner.SetCallback(collector.Callback());
            tuner.SetEnabled(true);
            const auto tone = FloatSine(hz, sr, 4096 * 3, 0.3);
            FeedBlocks(tuner, tone, &tone, 128, 0, sr);
            ASSERT_GE(collector.results.size(), 3u);
            // The last of six analyses is used because the first sees a window only half filled
            // with the tone.
            const TunerResult& result = collector.results.back();
            ASSERT_TRUE(result.detected) << sr << " " << hz;
            // At 44.1 kHz, 1400 Hz has a period of 31.5 samples, where one cent is about 0.02 of a
            // sample; whole lags could not meet this limit.
            EXPECT_NEAR(Cents(result.frequency, hz), 0.0, 1.0) << sr << " " << hz;
        }
    }
}

TEST(TunerTest, HighRatesKeepTheLowestLagsWithinHalfTheWindow) {
    Tuner tuner;
    // 55 Hz needs a lag of about 1745 at this rate, still below the cap of 2047, but the window
    // holds just over two of its periods.
    for (double hz : {55.0, 440.0, 1318.5}) {
        const auto tone = Sine(hz, 96000.0, 4096, 0.3);
        EXPECT_NEAR(Cents(tuner.DetectPitch(tone.data(), 4096, 96000.0), hz), 0.0, 1.0) << hz;
    }
}

} // namespace
} // namespace guitarfx
