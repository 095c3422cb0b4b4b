/*
 * Checks how a tempo and a note division become a modulation rate, first in the plain functions
 * and then through four modulation effects. An effect's effective rate is its stored free rate or,
 * with sync on, the tempo rate limited to that effect's own range. The last test listens to a
 * tremolo's output to show that the synced rate really moves the sound and is not just reported.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "effects/modulation/ChorusEffect.h"
#include "effects/modulation/FlangerEffect.h"
#include "effects/modulation/PhaserEffect.h"
#include "effects/modulation/TempoSync.h"
#include "effects/modulation/TremoloEffect.h"
#include "engine/EffectRegistry.h"

namespace guitarfx {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TempoSyncTest, SyncedRateTable) {
    struct Case {
        double bpm;
        int division;
        double hz;
    };
    // The rate is bpm / 60 divided by the beats of the division. 120 bpm is 2 beats a second, so a
    // dotted sixteenth of 0.375 beats gives 2 / 0.375 = 5.33 Hz.
    const Case cases[] = {
        {120.0, 4, 2.0},          // "1/4"
        {120.0, 7, 4.0},          // "1/8"
        {120.0, 0, 0.5},          // "1/1"
        {120.0, 3, 1.5},          // "1/2T": 4/3 beats
        {120.0, 9, 6.0},          // "1/8T": 1/3 beat
        {120.0, 11, 2.0 / 0.375}, // "1/16D"
        {400.0, 4, 5.0},          // tempo limited to 300
        {20.0, 0, 0.125},         // tempo raised to 30
        {kNaN, 4, 0.5},           // not a number counts as 30
        {300.0, 14, 60.0},        // "1/32T"
        {120.0, 20, 24.0},        // division limited to 14
        {120.0, -3, 0.5},         // and to 0
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(ComputeTempoSyncedRateHz(c.bpm, c.division), c.hz, 1e-9) << c.bpm << " bpm, " << c.division;
    }
    // The time is the inverse of the rate: one beat at 120 bpm lasts 500 ms, and four beats at 60
    // bpm last 4000 ms.
    EXPECT_DOUBLE_EQ(ComputeTempoSyncedTimeMs(120.0, 4), 500.0);
    EXPECT_DOUBLE_EQ(ComputeTempoSyncedTimeMs(60.0, 0), 4000.0);
}

TEST(TempoSyncTest, DivisionLabelsMatchTheBeatTable) {
    // The labels name the beats: "1/N" is 4/N beats, "D" half as long again, "T" two thirds.
    const auto labels = MakeTempoDivisionChoices();
    ASSERT_EQ(labels.size(), static_cast<std::size_t>(kTempoDivisionCount));
    for (int i = 0; i < kTempoDivisionCount; ++i) {
        const std::string& label = labels[static_cast<std::size_t>(i)];
        // Dropping the leading "1/" leaves the number, and stod stops at a trailing letter. "1/8T"
        // reads as 8, so 4 / 8 = 0.5 beats, and two thirds of that is 1/3.
        double beats = 4.0 / std::stod(label.substr(2));
        if (label.back() == 'D') {
            beats *= 1.5;
        } else if (label.back() == 'T') {
            beats *= 2.0 / 3.0;
        }
        EXPECT_DOUBLE_EQ(TempoDivisionBeats(i), beats) << label;
    }
}

// Describes one effect and its rate limits in Hz. The table stores a factory and not an instance,
// so that a run starts from untouched defaults.
struct RateRange {
    const char* name;
    std::function<std::unique_ptr<EffectProcessor>()> make;
    double lowest;
    double highest;
    double freeRate; // the factory's free rate
};

const RateRange kRanges[] = {
    {"chorus", [] { return std::make_unique<ChorusEffect>(); }, 0.1, 10.0, 0.5},
    {"flanger", [] { return std::make_unique<FlangerEffect>(); }, 0.05, 5.0, 0.25},
    {"phaser", [] { return std::make_unique<PhaserEffect>(); }, 0.05, 8.0, 0.4},
    {"tremolo", [] { return std::make_unique<TremoloEffect>(); }, 0.1, 12.0, 4.0},
};

TEST(TempoSyncTest, EffectiveRateIsLimitedToEachEffectsRange) {
    for (const auto& range : kRanges) {
        auto effect = range.make();
        EXPECT_FLOAT_EQ(effect->GetParameter("effectiveRate"), range.freeRate) << range.name;

        effect->SetParameter("syncMode", 1.0);
        effect->SetParameter("bpm", 120.0);
        // The division has not been set yet, so 2 Hz at 120 bpm also fixes the default division at
        // one beat.
        EXPECT_FLOAT_EQ(effect->GetParameter("effectiveRate"), 2.0) << range.name;

        effect->SetParameter("bpm", 300.0);
        effect->SetParameter("syncDivision", 14.0);
        // 300 bpm with division 14 asks for 60 Hz, far above each range in the table, so the upper
        // limit shows.
        EXPECT_FLOAT_EQ(effect->GetParameter("effectiveRate"), range.highest) << range.name;

        effect->SetParameter("bpm", 20.0);
        effect->SetParameter("syncDivision", 0.0);
        // 20 bpm counts as 30, and four beats at that tempo give 0.5 / 4 = 0.125 Hz. The next
        // check confirms that this lies above the effect's lower limit, so no clamping hides in
        // the result.
        EXPECT_FLOAT_EQ(effect->GetParameter("effectiveRate"), 0.125) << range.name;
        EXPECT_GE(0.125, range.lowest) << range.name;

        // Back to free running: the stored rate holds again, and "rate" never touched the sync.
        effect->SetParameter("rate", range.freeRate);
        effect->SetParameter("syncMode", 0.0);
        EXPECT_FLOAT_EQ(effect->GetParameter("effectiveRate"), range.freeRate) << range.name;
    }
}

TEST(TempoSyncTest, SyncedRateDrivesTheOscillator) {
    // A tremolo synced to 1/4 at 120 bpm repeats every half second: 24000 samples at 48 kHz.
    TremoloEffect tremolo;
    tremolo.Prepare(48000.0, 256);
    // The free rate is chosen to fail if it were used: at 11 Hz half a second holds 5.5 cycles, so
    // the samples compared below would sit half a cycle apart.
    tremolo.SetParameter("rate", 11.0);
    tremolo.SetParameter("syncMode", 1.0);
    tremolo.SetParameter("bpm", 120.0);
    std::vector<float> ones(30000, 1.0f);
    std::vector<float> left(ones.size());
    std::vector<float> right(ones.size());
    ChannelPair input{ones.data(), ones.data()};
    ChannelPair output{left.data(), right.data()};
    tremolo.Process(&input, &output, static_cast<int>(ones.size()));
    // The highest index read is 5750 + 24000 = 29750, inside the 30000 samples.
    for (std::size_t i = 0; i < 6000; i += 250) {
        EXPECT_NEAR(left[i], left[i + 24000], 1e-3) << i;
    }
    EXPECT_GT(std::fabs(left[6000] - left[0]), 0.2f); // a quarter cycle in, the gain has moved
}

} // namespace
} // namespace guitarfx
