/*
 * Checks how ReverbEffect turns a character number and its settings into delay lengths, filter and
 * feedback targets, and finally sound. The tests on derived values build a fresh effect, call
 * Prepare, set parameters and read GetNetwork at once, with no audio processed in between, so they
 * rely on SetParameter updating the network itself. The tests on sound push tones, silence or an
 * impulse through Process and measure the level that comes out. No effect object is shared between
 * tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "effects/reverb/ReverbEffect.h"
#include "engine/DenormalGuard.h"
#include "tests/effects/ReverbTestSupport.h"

namespace guitarfx {
namespace {

using testing::Rms;
using testing::RunInBlocks;
using testing::StereoSignal;
using testing::Tones;

TEST(ReverbEffectTest, RoomLinesAt48kHz) {
    ReverbEffect room(ReverbEffect::kRoom);
    room.Prepare(48000.0, 256);
    const ReverbNetwork& net = room.GetNetwork();
    // Lengths are whole samples with the fraction cut off, as the truncation in
    // CharacterChoiceOnTheAdvancedReverb also expects, so exact comparison of floats is sound
    // here.
    const float left[] = {945, 1060, 1195, 1334, 1464, 1593, 1713, 1828};
    for (int j = 0; j < 8; ++j) {
        EXPECT_EQ(net.lineLengths[static_cast<std::size_t>(j)], left[j]) << "line " << j;
    }
    const float allPasses[] = {230, 326, 436, 585};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(net.allPassLengths[static_cast<std::size_t>(k)], allPasses[k]) << "all-pass " << k;
    }
    // Each line holds 2.3 times its time plus 3 ms: room for the largest size and the modulation.
    EXPECT_EQ(room.GetLineSize(0), 2318u);
    // 12960 samples are 270 ms at 48 kHz, which leaves 50 ms beyond the longest pre-delay a
    // setting can reach, 220 ms.
    EXPECT_EQ(room.GetPreDelayLineSize(), 12960u);
    EXPECT_EQ(net.preDelay, 384u); // 8 ms
}

// The Advanced reverb's lines are sized for Chamber, the longest voicing, whatever it plays.
TEST(ReverbEffectTest, AdvancedLinesHoldTheChamberVoicing) {
    ReverbEffect advanced(ReverbEffect::kAdvanced);
    ReverbEffect chamber(ReverbEffect::kChamber);
    advanced.Prepare(48000.0, 256);
    chamber.Prepare(48000.0, 256);
    // Compares all 16 lines, not just the eight lengths listed in the Room test.
    for (int j = 0; j < 16; ++j) {
        EXPECT_EQ(advanced.GetLineSize(j), chamber.GetLineSize(j)) << "line " << j;
    }
    EXPECT_EQ(advanced.GetNetwork().lineLengths[0], 945.0f); // but it plays Room until told otherwise
}

TEST(ReverbEffectTest, DerivedTargets) {
    // Each row names one float of the network through a member pointer, so a single loop can check
    // quite different targets. The settings are a vector because they are applied in the order
    // written: the character is chosen before decay is set.
    struct Case {
        const char* name;
        int character;
        std::vector<std::pair<std::string, double>> settings;
        float ReverbNetwork::*member;
        double expected;
    };
    // Room feedback runs in a straight line from 0.5 at decay 0 to 0.766 at decay 1, so its preset
    // decay of 0.46 gives 0.5 + 0.266 * 0.46 = 0.62236. The two chamber feedback rows must agree:
    // choosing the voicing on the Advanced reverb gives the same ceiling as building a Chamber.
    const Case cases[] = {
        {"room feedback at its own decay 0.46", ReverbEffect::kRoom, {}, &ReverbNetwork::feedbackTarget, 0.62236},
        {"room feedback at decay 0", ReverbEffect::kRoom, {{"decay", 0.0}}, &ReverbNetwork::feedbackTarget, 0.5},
        {"room feedback at decay 1", ReverbEffect::kRoom, {{"decay", 1.0}}, &ReverbNetwork::feedbackTarget, 0.766},
        {"chamber voicing feedback at decay 1", ReverbEffect::kAdvanced, {{"character", 1.0}, {"decay", 1.0}},
         &ReverbNetwork::feedbackTarget, 0.724},
        {"chamber object feedback at decay 1", ReverbEffect::kChamber, {{"decay", 1.0}},
         &ReverbNetwork::feedbackTarget, 0.724},
        {"room size scale at size 0", ReverbEffect::kRoom, {{"size", 0.0}}, &ReverbNetwork::sizeScaleTarget, 0.58},
        {"room size scale at size 1", ReverbEffect::kRoom, {{"size", 1.0}}, &ReverbNetwork::sizeScaleTarget, 1.54},
        {"room damping", ReverbEffect::kRoom, {}, &ReverbNetwork::dampingTarget,
         0.08 * 0.52 + 0.62 * 0.56 + 0.26 * 0.5 + 0.02},
        {"room diffusion", ReverbEffect::kRoom, {}, &ReverbNetwork::diffusionTarget, 0.28 + 0.58 * 0.54 + 0.08 * 0.56},
        {"room early blend", ReverbEffect::kRoom, {}, &ReverbNetwork::earlyBlend, 0.44},
        {"chamber early blend held at its maximum", ReverbEffect::kChamber, {}, &ReverbNetwork::earlyBlend, 0.34},
        {"chamber early blend at diffusion 0", ReverbEffect::kChamber, {{"diffusion", 0.0}}, &ReverbNetwork::earlyBlend, 0.26},
    };
    for (const auto& c : cases) {
        ReverbEffect effect(c.character);
        effect.Prepare(48000.0, 256);
        for (const auto& [key, value] : c.settings) {
            effect.SetParameter(key, value);
        }
        // The network holds floats while the expected values are doubles, hence a tolerance
        // instead of equality.
        EXPECT_NEAR(effect.GetNetwork().*(c.member), c.expected, 1e-6) << c.name;
    }
}

TEST(ReverbEffectTest, SettingsAreClampedNeverRejected) {
    struct Case {
        const char* key;
        double value;
        double stored;
    };
    // NaN must land on the lower limit. The modRate row shows that this is the setting's own
    // minimum, 0.02, and not simply 0.
    const Case cases[] = {
        {"preDelay", 500.0, 220.0},
        {"lowCut", 5.0, 20.0},
        {"highCut", 1e9, 20000.0},
        {"width", 2.0, 1.2},
        {"modRate", 0.0, 0.02},
        {"decay", -1.0, 0.0},
        {"mix", std::numeric_limits<double>::quiet_NaN(), 0.0},
        {"modRate", std::numeric_limits<double>::quiet_NaN(), 0.02},
    };
    for (const auto& c : cases) {
        ReverbEffect effect(ReverbEffect::kAdvanced);
        effect.Prepare(48000.0, 256);
        effect.SetParameter(c.key, c.value);
        // Exact equality works only because settings are kept as doubles; 1.2 stored as a float
        // would not compare equal to 1.2.
        EXPECT_EQ(effect.GetParameter(c.key), c.stored) << c.key << " " << c.value;
    }
    ReverbEffect effect(ReverbEffect::kRoom);
    effect.Prepare(48000.0, 256);
    effect.SetParameter("preDelay", 500.0);
    // The clamped value is what reaches the network: 500 ms becomes 220 ms, and 220 * 48 = 10560
    // samples.
    EXPECT_EQ(effect.GetNetwork().preDelay, 10560u);
    effect.SetParameter("Decay", 0.9); // keys are case-sensitive
    // The misspelt key changed nothing, so decay still has its Room preset; reading an unknown key
    // gives 0 instead of failing.
    EXPECT_EQ(effect.GetParameter("decay"), 0.46);
    EXPECT_EQ(effect.GetParameter("unknown"), 0.0);
}

TEST(ReverbEffectTest, WidthIsStoredWithoutReshapingTheNetwork) {
    ReverbEffect effect(ReverbEffect::kRoom);
    effect.Prepare(48000.0, 256);
    // Decay is first moved off its preset, so a width call that put the targets back to preset
    // values would be noticed.
    effect.SetParameter("decay", 0.8);
    const float feedback = effect.GetNetwork().feedbackTarget;
    effect.SetParameter("width", 2.0);
    EXPECT_EQ(effect.GetParameter("width"), 1.2);
    EXPECT_EQ(effect.GetNetwork().feedbackTarget, feedback);
}

TEST(ReverbEffectTest, CharacterChoiceOnTheAdvancedReverb) {
    struct Case {
        double value;
        double selected;
    };
    // The value is rounded to the nearest choice with halves going up, then held to 0 to 2: 0.49
    // gives 0, 0.5 gives 1, 1.5 gives 2, and 7 gives 2.
    const Case cases[] = {{0.49, 0.0}, {0.5, 1.0}, {1.4, 1.0}, {1.5, 2.0}, {1.6, 2.0}, {7.0, 2.0}, {-3.0, 0.0}};
    for (const auto& c : cases) {
        ReverbEffect advanced(ReverbEffect::kAdvanced);
        advanced.Prepare(48000.0, 256);
        advanced.SetParameter("character", c.value);
        EXPECT_EQ(advanced.GetParameter("character"), c.selected) << c.value;
        EXPECT_EQ(advanced.GetNetwork().springColouring, c.selected == 2.0) << c.value;
        const ReverbVoicing voicing = GetReverbVoicing(static_cast<int>(c.selected));
        EXPECT_EQ(advanced.GetNetwork().lineLengths[0], std::trunc(48000.0 * voicing.leftLines[0] * 0.001))
            << c.value;
    }
    // Room and Chamber ignore the key. It reads back as 0 on both, so for a Chamber this parameter
    // does not tell which character it was built with.
    for (int character : {ReverbEffect::kRoom, ReverbEffect::kChamber}) {
        ReverbEffect plain(character);
        plain.Prepare(48000.0, 256);
        const float firstLine = plain.GetNetwork().lineLengths[0];
        plain.SetParameter("character", 2.0);
        EXPECT_EQ(plain.GetParameter("character"), 0.0) << character;
        EXPECT_EQ(plain.GetNetwork().lineLengths[0], firstLine) << character;
        EXPECT_FALSE(plain.GetNetwork().springColouring) << character;
    }
}

// Every "character" call cuts the tail, even one that repeats the current choice; without the call
// the tail rings on.
TEST(ReverbEffectTest, EveryCharacterChangeClearsTheTail) {
    const StereoSignal burst = Tones(4800, 48000.0);
    const StereoSignal silence{std::vector<float>(4800, 0.0f), std::vector<float>(4800, 0.0f)};
    // -1 stands for making no character call at all and serves as the control case.
    for (const double choice : {-1.0, 0.0, 1.0, 2.0, 2.0}) {
        ReverbEffect advanced(ReverbEffect::kAdvanced);
        advanced.SetParameter("mix", 1.0);
        advanced.Prepare(48000.0, 256);
        if (choice >= 0.0) {
            advanced.SetParameter("character", choice);
        }
        RunInBlocks(advanced, burst, 256);
        if (choice >= 0.0) {
            // Repeats the choice already made before the burst, so the voicing stays the same and
            // only the clearing can silence the tail.
            advanced.SetParameter("character", choice);
        }
        const StereoSignal tail = RunInBlocks(advanced, silence, 256);
        if (choice < 0.0) {
            EXPECT_GT(Rms(tail, 0, 4800), 1e-4) << "the tail must ring without a character call";
        } else {
            // Exactly 0, not merely quiet: stored sound must be gone from the whole network, with
            // nothing left to fade out.
            EXPECT_EQ(Rms(tail, 0, 4800), 0.0) << choice;
        }
    }
}

TEST(ReverbEffectTest, SpringBandPassesFollowTone) {
    struct Case {
        double tone;
        double first;
        double second;
    };
    // The first centre moves from 700 Hz at tone 0 to 2500 Hz at tone 1, and the second is 1.75
    // times the first: 1600 * 1.75 = 2800.
    for (const auto& c : {Case{0.5, 1600.0, 2800.0}, Case{1.0, 2500.0, 4375.0}, Case{0.0, 700.0, 1225.0}}) {
        ReverbEffect spring(ReverbEffect::kSpring);
        spring.Prepare(48000.0, 256);
        spring.SetParameter("tone", c.tone);
        const ReverbNetwork& net = spring.GetNetwork();
        ASSERT_TRUE(net.springColouring);
        // Unit gain at each centre, well below it an octave and a half away.
        EXPECT_NEAR(net.bandPass1.MagnitudeAt(c.first, 48000.0), 1.0, 1e-9) << c.tone;
        EXPECT_NEAR(net.bandPass2.MagnitudeAt(c.second, 48000.0), 1.0, 1e-9) << c.tone;
        EXPECT_LT(net.bandPass1.MagnitudeAt(c.first / 3.0, 48000.0), 0.7) << c.tone;
    }
}

// At low device rates the upper resonance is held below Nyquist instead of folding into an
// unstable filter.
TEST(ReverbEffectTest, SpringColouringStaysStableAtLowSampleRates) {
    ReverbEffect spring(ReverbEffect::kSpring);
    spring.SetParameter("tone", 1.0);
    spring.SetParameter("mix", 1.0);
    // Nyquist is 4000 Hz here, while tone 1 would put the second centre at 4375 Hz, so this rate
    // forces the limit to act.
    spring.Prepare(8000.0, 256);
    for (const auto* c : {&spring.GetNetwork().bandPass1, &spring.GetNetwork().bandPass2}) {
        // In a normalised biquad a2 is the product of the two poles, so a magnitude of 1 or more
        // would mean a pole on or outside the unit circle.
        EXPECT_LT(std::fabs(c->a2), 1.0);
    }
    DenormalGuard denormals;
    const StereoSignal out = RunInBlocks(spring, testing::Impulse(8000 * 4), 256);
    EXPECT_TRUE(testing::AllFinite(out));
    // Measures the last of four seconds, when a stable filter and tank must have died down.
    EXPECT_LT(Rms(out, 3 * 8000, 4 * 8000), 1e-3);
}

TEST(ReverbEffectTest, DisabledOrDryCopiesLeftToAMissingRight) {
    std::vector<float> left = Tones(256, 48000.0).left;
    for (const bool disable : {true, false}) {
        ReverbEffect room(ReverbEffect::kRoom);
        room.Prepare(48000.0, 256);
        room.enabled = !disable;
        if (!disable) {
            room.SetParameter("mix", 0.0);
        }
        // The test tones are compared against buffers filled with 9, so any sample left unwritten
        // shows up.
        std::vector<float> outLeft(256, 9.0f);
        std::vector<float> outRight(256, 9.0f);
        ChannelPair input{left.data(), nullptr};
        ChannelPair output{outLeft.data(), outRight.data()};
        room.Process(&input, &output, 256);
        EXPECT_EQ(outLeft, left);
        EXPECT_EQ(outRight, left);
        // The outputs still hold the copy from the call before, so writing silence here would fail
        // the check.
        room.Process(nullptr, &output, 256);
        EXPECT_EQ(outLeft, left) << "without an input pair nothing is written";
    }
}

TEST(ReverbEffectTest, MonoInputFeedsBothSidesOfTheTank) {
    ReverbEffect room(ReverbEffect::kRoom);
    room.SetParameter("mix", 1.0);
    room.Prepare(48000.0, 256);
    std::vector<float> left = Tones(9728, 48000.0).left;
    std::vector<float> outLeft(9728);
    std::vector<float> outRight(9728);
    // 9728 is 38 blocks of 256, so the last block ends exactly at the end of the buffers.
    for (std::size_t start = 0; start < 9728; start += 256) {
        ChannelPair input{left.data() + start, nullptr};
        ChannelPair output{outLeft.data() + start, outRight.data() + start};
        room.Process(&input, &output, 256);
    }
    const StereoSignal out{outLeft, outRight};
    EXPECT_TRUE(testing::AllFinite(out));
    // The right output carries the tank's right side, fed from the left input.
    EXPECT_GT(Rms(StereoSignal{outRight, outRight}, 4800, 9728), 1e-3);
    EXPECT_NE(outLeft, outRight);
}

TEST(ReverbEffectTest, TypeIdsFollowTheCharacter) {
    // A number outside 0 to 3 falls back to Room, here 7; the preset test below expects the same
    // of 9.
    const std::pair<int, const char*> cases[] = {
        {0, "reverb_room"}, {1, "reverb_chamber"}, {2, "reverb_spring"}, {3, "reverb_advanced"}, {7, "reverb_room"}};
    for (const auto& [character, type] : cases) {
        ReverbEffect effect(character);
        EXPECT_EQ(effect.GetTypeId(), type);
        EXPECT_EQ(effect.GetCategory(), "reverb");
        EXPECT_EQ(effect.GetLatencySamples(), 0);
    }
}

TEST(ReverbEffectTest, ConstructorPresetsByCharacter) {
    struct Case {
        int character;
        double decay;
        double preDelay;
        double drive;
        double mix;
    };
    // Read straight after construction, without Prepare, so these values must come from the
    // constructor.
    const Case cases[] = {{0, 0.46, 8.0, 0.0, 0.22}, {1, 0.42, 12.0, 0.0, 0.16}, {2, 0.34, 3.0, 0.1, 0.14},
                          {3, 0.4, 12.0, 0.0, 0.16}, {9, 0.46, 8.0, 0.0, 0.22}};
    for (const auto& c : cases) {
        ReverbEffect effect(c.character);
        EXPECT_EQ(effect.GetParameter("decay"), c.decay) << c.character;
        EXPECT_EQ(effect.GetParameter("preDelay"), c.preDelay) << c.character;
        EXPECT_EQ(effect.GetParameter("drive"), c.drive) << c.character;
        EXPECT_EQ(effect.GetParameter("mix"), c.mix) << c.character;
    }
}

TEST(ReverbEffectTest, DriveSaturatesSmoothly) {
    // Drive at or below 0 returns the input bit for bit.
    EXPECT_EQ(detail::ReverbDrive(0.3f, 0.0f), 0.3f);
    EXPECT_EQ(detail::ReverbDrive(0.3f, -1.0f), 0.3f);
    // The curve is scaled so that full level stays at full level, with the sign kept, whatever the
    // two drive amounts tried; an input of 10 is still held below 1.01.
    EXPECT_NEAR(detail::ReverbDrive(1.0f, 1.0f), 1.0f, 1e-6);
    EXPECT_NEAR(detail::ReverbDrive(-1.0f, 0.5f), -1.0f, 1e-6);
    EXPECT_LT(detail::ReverbDrive(10.0f, 1.0f), 1.01f);
}

} // namespace
} // namespace guitarfx
