/*
 * Pins how five modulation effects store and return settings, without processing any audio. Make
 * turns a short name into a new effect, and the table-driven tests give each case an instance of
 * its own, so the cases cannot influence one another. The remaining tests cover how keys are
 * matched and whether settings outlive Prepare and Reset.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "effects/modulation/AutoWahEffect.h"
#include "effects/modulation/ChorusEffect.h"
#include "effects/modulation/FlangerEffect.h"
#include "effects/modulation/PhaserEffect.h"
#include "effects/modulation/TremoloEffect.h"

namespace guitarfx {
namespace {

// Ordered comparisons with NaN are false, so whether a clamp built on them replaces it or lets it
// through depends on how it is written. The cases below settle the result: NaN is stored as the
// lower bound.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns a new effect owned by the caller; only the map of factories is shared between calls. The
// lookup uses at(), which throws for an unknown name, so a mistyped table entry fails loudly
// instead of giving a null pointer.
std::unique_ptr<EffectProcessor> Make(const std::string& name) {
    static const std::map<std::string, std::function<std::unique_ptr<EffectProcessor>()>> factories = {
        {"chorus", [] { return std::make_unique<ChorusEffect>(); }},
        {"flanger", [] { return std::make_unique<FlangerEffect>(); }},
        {"phaser", [] { return std::make_unique<PhaserEffect>(); }},
        {"tremolo", [] { return std::make_unique<TremoloEffect>(); }},
        {"auto_wah", [] { return std::make_unique<AutoWahEffect>(); }},
    };
    return factories.at(name)();
}

// The effects are read with no Prepare or setter call before, so the defaults, the tempo of 120
// included, must be in place from construction.
TEST(ModulationEffectParametersTest, InitialValues) {
    struct Case {
        const char* effect;
        const char* key;
        double value;
    };
    const Case cases[] = {
        {"chorus", "rate", 0.5},       {"chorus", "depth", 2.0},     {"chorus", "delay", 15.0},
        {"chorus", "feedback", 0.1},   {"chorus", "mix", 0.3},       {"chorus", "bpm", 120.0},
        {"chorus", "syncMode", 0.0},   {"chorus", "syncDivision", 4.0},
        {"flanger", "rate", 0.25},     {"flanger", "depth", 2.0},    {"flanger", "delay", 1.0},
        {"flanger", "feedback", 0.2},  {"flanger", "mix", 0.5},      {"flanger", "bpm", 120.0},
        {"phaser", "rate", 0.4},       {"phaser", "depth", 0.8},     {"phaser", "feedback", 0.3},
        {"phaser", "mix", 0.5},        {"phaser", "syncDivision", 4.0},
        {"tremolo", "rate", 4.0},      {"tremolo", "depth", 0.7},    {"tremolo", "shape", 0.0},
        {"tremolo", "mix", 1.0},       {"tremolo", "bpm", 120.0},
        {"auto_wah", "sensitivity", 0.6}, {"auto_wah", "minFreq", 300.0}, {"auto_wah", "maxFreq", 2800.0},
        {"auto_wah", "resonance", 2.5},   {"auto_wah", "mix", 1.0},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(Make(c.effect)->GetParameter(c.key), c.value) << c.effect << " " << c.key;
    }
}

TEST(ModulationEffectParametersTest, SettersLimitTruncateAndIgnore) {
    struct Case {
        const char* effect;
        const char* key;
        double input;
        double stored;
    };
    // Some entries use a key the effect does not have, such as "delay" on the phaser or "bpm" on
    // the auto-wah. The write must be dropped, and the read then gives 0. Others sit exactly on a
    // bound, such as minFreq 1000, and must be kept as they are.
    const Case cases[] = {
        // chorus
        {"chorus", "rate", 0.05, 0.1},      {"chorus", "rate", kNaN, 0.1},      {"chorus", "rate", 50.0, 10.0},
        {"chorus", "feedback", 2.0, 0.95},  {"chorus", "depth", -1.0, 0.0},     {"chorus", "depth", 25.0, 20.0},
        {"chorus", "delay", 0.0, 1.0},      {"chorus", "delay", 31.0, 30.0},    {"chorus", "mix", 0.42, 0.42},
        {"chorus", "mix", kInf, 1.0},       {"chorus", "mix", -kInf, 0.0},
        // flanger
        {"flanger", "delay", 0.0, 0.1},     {"flanger", "feedback", 0.9, 0.85}, {"flanger", "rate", 0.0, 0.05},
        {"flanger", "rate", 6.0, 5.0},      {"flanger", "depth", 9.0, 5.0},     {"flanger", "mix", kNaN, 0.0},
        // phaser
        {"phaser", "rate", 9.0, 8.0},       {"phaser", "depth", 1.5, 1.0},      {"phaser", "feedback", 1.0, 0.95},
        {"phaser", "delay", 3.0, 0.0},
        // tremolo
        {"tremolo", "rate", 0.0, 0.1},      {"tremolo", "rate", 13.0, 12.0},    {"tremolo", "shape", 2.0, 1.0},
        {"tremolo", "depth", kNaN, 0.0},    {"tremolo", "delay", 5.0, 0.0},     {"tremolo", "feedback", 0.5, 0.0},
        // auto-wah
        {"auto_wah", "sensitivity", 1.2, 1.0}, {"auto_wah", "minFreq", 100.0, 200.0},
        {"auto_wah", "minFreq", 1000.0, 1000.0}, {"auto_wah", "maxFreq", 800.0, 800.0},
        {"auto_wah", "maxFreq", 9000.0, 5000.0}, {"auto_wah", "resonance", 0.1, 0.5},
        {"auto_wah", "resonance", 20.0, 10.0},   {"auto_wah", "bpm", 140.0, 0.0},
        {"auto_wah", "syncMode", 1.0, 0.0},
        // the tempo keys, the same for all four tempo-synced effects
        {"chorus", "syncMode", 0.99, 0.0},  {"chorus", "syncMode", 1.5, 1.0},   {"flanger", "syncMode", 0.7, 0.0},
        {"phaser", "syncDivision", -3.0, 0.0}, {"phaser", "syncDivision", 99.0, 14.0},
        {"tremolo", "syncDivision", 3.9, 3.0}, {"tremolo", "syncMode", kNaN, 0.0},
        {"chorus", "bpm", 10.0, 30.0},      {"flanger", "bpm", 1000.0, 300.0},  {"phaser", "bpm", kNaN, 30.0},
        {"tremolo", "bpm", 97.5, 97.5},
    };
    for (const auto& c : cases) {
        auto effect = Make(c.effect);
        effect->SetParameter(c.key, c.input);
        EXPECT_FLOAT_EQ(effect->GetParameter(c.key), static_cast<float>(c.stored))
            << c.effect << " " << c.key << " <- " << c.input;
    }
}

// A capital letter or a trailing space makes a different key, so both writes must be dropped. The
// value 3.0 lies inside the chorus's rate range, so a wrong match would show up as 3.0 instead of
// the default 0.5.
TEST(ModulationEffectParametersTest, KeysMatchExactly) {
    auto chorus = Make("chorus");
    chorus->SetParameter("Rate", 3.0);
    chorus->SetParameter("rate ", 3.0);
    EXPECT_FLOAT_EQ(chorus->GetParameter("rate"), 0.5);
}

TEST(ModulationEffectParametersTest, UnknownKeysReadAsZeroAndResetKeepsParameters) {
    for (const char* name : {"chorus", "flanger", "phaser", "tremolo", "auto_wah"}) {
        auto effect = Make(name);
        EXPECT_EQ(effect->GetParameter("nonsense"), 0.0) << name;
        // Differs from the default mix of all five effects (0.3, 0.5 or 1.0), so a Prepare or
        // Reset that restored defaults would be noticed.
        effect->SetParameter("mix", 0.25);
        effect->Prepare(48000.0, 128);
        effect->Reset();
        EXPECT_FLOAT_EQ(effect->GetParameter("mix"), 0.25) << name;
    }
    auto chorus = Make("chorus");
    // Here Reset runs without an earlier Prepare. The values differ from the starting 120 and 4,
    // and both are exact in single precision, which allows the exact comparison below.
    chorus->SetParameter("bpm", 90.0);
    chorus->SetParameter("syncDivision", 7.0);
    chorus->Reset();
    EXPECT_EQ(chorus->GetParameter("bpm"), 90.0);
    EXPECT_EQ(chorus->GetParameter("syncDivision"), 7.0);
}

} // namespace
} // namespace guitarfx
