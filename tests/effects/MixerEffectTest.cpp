/*
 * Checks a mixer with four inputs whose settings are addressed by keys such as "pan_2", a prefix
 * plus an input index. Setters clamp the value, store it and update the derived gain, pan weights
 * or delay length that the getters return; Prepare recomputes these for the new sample rate.
 * Process is tested with one stereo pair, a mono pair and null arguments. The last test registers
 * the effect and reads its definition back from the global registry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "effects/utility/MixerEffect.h"
#include "engine/EffectRegistry.h"
#include "engine/SignalGraph.h"

namespace guitarfx {
namespace {

// The key written and the key read differ in some cases because the index is parsed leniently:
// leading spaces, a plus sign and trailing text are accepted, so "level_1abc" sets input 1 and
// "pan_2xyz" reads input 2. Mute switches on only above 0.5, and NaN takes the lower limit.
TEST(MixerEffectTest, SettingsAreClampedAndReadBack) {
    struct Case {
        const char* key;
        double value;
        const char* readKey;
        double expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"masterLevel", -80.0, "masterLevel", -60.0},
        {"masterLevel", 20.0, "masterLevel", 12.0},
        {"level_1", 20.0, "level_1", 12.0},
        {"level_2", -80.0, "level_2", -60.0},
        {"level_0", nan, "level_0", -60.0},
        {"pan_0", 3.0, "pan_0", 1.0},
        {"pan_3", -2.0, "pan_3", -1.0},
        {"delay_0", 600.0, "delay_0", 500.0},
        {"delay_1", -5.0, "delay_1", 0.0},
        {"mute_2", 0.6, "mute_2", 1.0},
        {"mute_2", 0.5, "mute_2", 0.0},
        {"level_1abc", 6.0, "level_1", 6.0},
        {"level_ +2", 6.0, "level_2", 6.0},
        {"pan_2", 0.5, "pan_2xyz", 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        MixerEffect mixer;
        mixer.SetParameter(c.key, c.value);
        EXPECT_EQ(mixer.GetParameter(c.readKey), c.expected);
    }
}

// None of these may throw, and none may change any input.
TEST(MixerEffectTest, KeysWithoutAUsableIndexAreIgnored) {
    // Covers indices outside 0 to 3, numbers too large or too small for a 32-bit int, missing
    // digits, wrong case and a missing underscore.
    for (const char* key : {"level_4", "level_-1", "level_x", "level_", "level_99999999999", "pan_-2147483649",
                            "mute_ ", "delay_+", "Level_0", "master", "level0"}) {
        SCOPED_TRACE(key);
        MixerEffect mixer;
        EXPECT_NO_THROW(mixer.SetParameter(key, 1.0));
        EXPECT_EQ(mixer.GetParameter(key), 0.0);
        for (int n = 0; n < 4; ++n) {
            for (const std::string prefix : {"level_", "pan_", "delay_", "mute_"}) {
                EXPECT_EQ(mixer.GetParameter(prefix + std::to_string(n)), 0.0);
            }
            // The default level of 0 dB is a gain of exactly 1.
            EXPECT_EQ(mixer.GetInputGain(n), 1.0f);
        }
    }
}

TEST(MixerEffectTest, DerivedInputWeightsFollowLevelPanAndMute) {
    MixerEffect mixer;
    // The pan setting already reads 0 here, but its weights are computed only when a setter or
    // Prepare runs.
    EXPECT_EQ(mixer.GetInputPanLeft(0), 1.0f) << "unity before any update";
    EXPECT_EQ(mixer.GetInputPanRight(0), 1.0f);

    mixer.SetParameter("pan_0", 0.0);
    // Pan follows an equal-power law: the centre gives both sides the square root of one half, so
    // the summed power stays at 1.
    EXPECT_FLOAT_EQ(mixer.GetInputPanLeft(0), 0.70710678f);
    EXPECT_FLOAT_EQ(mixer.GetInputPanRight(0), 0.70710678f);
    EXPECT_EQ(mixer.GetInputPanLeft(1), 1.0f) << "other inputs untouched";

    mixer.SetParameter("pan_1", -1.0);
    EXPECT_FLOAT_EQ(mixer.GetInputPanLeft(1), 1.0f);
    // At a hard pan the far side comes from a trigonometric function and may miss zero by a
    // rounding error, hence the tolerance.
    EXPECT_NEAR(mixer.GetInputPanRight(1), 0.0f, 1e-7);
    mixer.SetParameter("pan_2", 1.0);
    EXPECT_NEAR(mixer.GetInputPanLeft(2), 0.0f, 1e-7);
    EXPECT_FLOAT_EQ(mixer.GetInputPanRight(2), 1.0f);

    mixer.SetParameter("level_3", 6.0);
    EXPECT_FLOAT_EQ(mixer.GetInputGain(3), 1.9952623f);
    mixer.SetParameter("mute_3", 1.0);
    EXPECT_TRUE(mixer.IsInputMuted(3));
    EXPECT_FLOAT_EQ(mixer.GetInputGain(3), 0.00001f) << "muted is -100 dB, not zero";
    mixer.SetParameter("mute_3", 0.0);
    // Muting leaves the stored level alone, so unmuting brings back the gain for 6 dB.
    EXPECT_FLOAT_EQ(mixer.GetInputGain(3), 1.9952623f);

    mixer.SetParameter("masterLevel", -6.0);
    EXPECT_FLOAT_EQ(mixer.GetMasterGain(), 0.50118721f);
}

TEST(MixerEffectTest, PrepareSizesDelayLinesAndKeepsSettings) {
    MixerEffect mixer;
    mixer.SetParameter("delay_0", 600.0);
    // The delay is first clamped to 500 ms, and half a second at 44100 Hz is 22050 samples.
    EXPECT_EQ(mixer.GetDelaySamples(0), 22050u) << "before Prepare: 44100 Hz";
    mixer.SetParameter("level_1", -6.0);
    mixer.Prepare(48000.0, 256);
    // The line has one slot more than the longest delay of 24000 samples, which leaves room for
    // the current sample beside the oldest one.
    EXPECT_EQ(mixer.GetDelayLineLength(), 24001u);
    EXPECT_EQ(mixer.GetDelaySamples(0), 24000u);
    EXPECT_EQ(mixer.GetParameter("delay_0"), 500.0);
    EXPECT_FLOAT_EQ(mixer.GetInputGain(1), 0.50118721f);
    // No pan was set on input 2, so its weight can only have moved from 1 to the centre value
    // through Prepare.
    EXPECT_FLOAT_EQ(mixer.GetInputPanLeft(2), 0.70710678f) << "every input is updated";
    mixer.Reset();
    EXPECT_EQ(mixer.GetParameter("level_1"), -6.0);
    EXPECT_EQ(mixer.GetDelayLineLength(), 24001u);
}

TEST(MixerEffectTest, ProcessAppliesTheMasterGain) {
    MixerEffect mixer;
    mixer.Prepare(48000.0, 4);
    mixer.SetParameter("masterLevel", 6.0);
    std::vector<float> left{0.5f, -0.25f, 1.0f}, right{1.0f, 0.0f, -0.5f};
    std::vector<float> outLeft(3, 7.0f), outRight(3, 7.0f);
    const ChannelPair stereo{left.data(), right.data()};
    ChannelPair out{outLeft.data(), outRight.data()};
    mixer.Process(&stereo, &out, 3);
    for (int i = 0; i < 3; ++i) {
        // Prepare has set the pan weights to 0.707, yet the expected output carries the master
        // gain alone, so Process does not apply the input's pan.
        EXPECT_FLOAT_EQ(outLeft[i], 1.9952623f * left[i]);
        EXPECT_FLOAT_EQ(outRight[i], 1.9952623f * right[i]);
    }
    const ChannelPair mono{left.data(), nullptr};
    mixer.Process(&mono, &out, 3);
    EXPECT_EQ(outRight, std::vector<float>(3, 0.0f)) << "a mono input gives a silent right side";
    // A null input or output only has to be survived; nothing is checked after these two calls.
    mixer.Process(nullptr, &out, 3);
    mixer.Process(&stereo, nullptr, 3);
}

TEST(MixerEffectTest, RegistersItsDefinition) {
    RegisterMixerEffect();
    auto& registry = EffectRegistry::Instance();
    const auto definition = registry.GetDefinition("mixer");
    // Stops the test before the definition is dereferenced; the size check below does the same for
    // the first parameter.
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition->type, kMixerTypeKey);
    EXPECT_EQ(definition->name, "Mixer");
    EXPECT_EQ(definition->category, "utility");
    EXPECT_EQ(definition->description, "Mix parallel branches with per-input level, pan, and delay");
    // Only the master level is listed, although the setters also accept the per-input keys.
    ASSERT_EQ(definition->parameters.size(), 1u);
    EXPECT_EQ(definition->parameters[0].key, "masterLevel");
    EXPECT_EQ(definition->parameters[0].name, "Master");
    EXPECT_EQ(definition->parameters[0].min, -60.0);
    EXPECT_EQ(definition->parameters[0].max, 12.0);
    EXPECT_EQ(definition->parameters[0].unit, "dB");
    EXPECT_EQ(registry.CreateProcessor("mixer")->GetTypeId(), "mixer");
    // The registry is shared by the whole process, so the entry is removed to keep it from tests
    // that run later.
    registry.Unregister(kMixerTypeKey);
}

} // namespace
} // namespace guitarfx
