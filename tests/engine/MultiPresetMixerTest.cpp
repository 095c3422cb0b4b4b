/*
 * Runs whole mixers on short blocks with known values and compares their output, meters and slot
 * state with numbers worked out by hand. Presets and chain stages are built from affine test
 * effects (scale times input plus offset), which the fixture puts into the shared effect registry
 * and takes out after each test. A block passes the input stage, the pre chain, the slots with
 * their mix and pan, the sum, the post chain and the output stage, and the tests take up these
 * parts in turn. Effects are registered before a mixer builds a graph that uses them. The last two
 * tests cover allocation during processing and settings written while another thread processes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "engine/EffectRegistry.h"
#include "engine/MultiPresetMixer.h"
#include "tests/engine/MixerTestSupport.h"
#include "tests/support/AllocationCounter.h"

namespace guitarfx {
namespace {

using testing::AffineEffect;
using testing::ConstantPreset;
using testing::kAffineKey;
using testing::MakeNode;
using testing::SerialPreset;
using testing::AddLeftPassThrough;
using testing::ProcessInPlace;
using testing::StereoBlock;

// Gain of each side for a slot in the centre, where new slots sit until a test pans them. Left and
// right squared add up to 1.
constexpr float kCenter = 0.70710677f; // cos(pi/4) as float
// The calibration test puts a node of this type first in the signal path, to show that it does not
// take the calibration from the nodes behind it.
constexpr const char* kFxNamTypeKey = "c3263344-65e4-4b7e-b102-ea625700e12f";

// Each test builds its own mixers as locals, so they are destroyed before TearDown removes the
// effects they were built from.
class MultiPresetMixerTest : public ::testing::Test {
protected:
    void SetUp() override { testing::RegisterAffine(kAffineKey); }
    void TearDown() override {
        // The registry is a singleton that outlives the test, so a key left behind would change
        // what later tests in the same process build.
        for (const auto& key : registered) {
            EffectRegistry::Instance().Unregister(key);
        }
        EffectRegistry::Instance().Unregister(kAffineKey);
    }

    // Call it before preparing a mixer or adding a preset that uses the key, as the tests here do.
    // The key is noted so that TearDown can remove it; kAffineKey is not in the list and is
    // removed separately.
    void RegisterStage(const char* key, double offset) {
        testing::RegisterAffine(key, offset);
        registered.push_back(key);
    }

    // Gives direct access to the effect inside a running graph. The reference is borrowed from the
    // graph, so it must not be used after the slot is removed or its graph rebuilt.
    static AffineEffect& Affine(const SignalGraph& graph, const std::string& nodeId) {
        // The cast gives null both for a node without a processor and for one of another type.
        // Throwing then fails this one test with the node's name, where a null dereference would
        // end the whole run.
        auto* effect = dynamic_cast<AffineEffect*>(graph.GetNodeProcessor(nodeId));
        if (effect == nullptr) {
            throw std::logic_error("no affine effect at " + nodeId);
        }
        return *effect;
    }

    // With no nodes the input goes straight to the output, so whatever a test sees change was done
    // by the mixer itself.
    static Preset PassThroughPreset() { return SerialPreset({}); }

    std::vector<std::string> registered;
};

TEST_F(MultiPresetMixerTest, StagesRunInTheirOrder) {
    // Each stage doubles its input and adds its own constant, so any change of order shows.
    RegisterStage(kNoiseGateTypeKey, 1.0);
    RegisterStage(kTransposeTypeKey, 2.0);
    RegisterStage(kParametricEqTypeKey, 3.0);
    RegisterStage(kDoublerTypeKey, 4.0);
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 32);
    // The four setters share one signature, so a loop over member pointers can switch on every
    // global stage.
    for (auto enable : {&MultiPresetMixer::SetGlobalGateEnabled, &MultiPresetMixer::SetGlobalTransposeEnabled,
                        &MultiPresetMixer::SetGlobalEqEnabled, &MultiPresetMixer::SetGlobalDoublerEnabled}) {
        (mixer.*enable)(true);
    }
    // This offset is far larger than those of the chain stages, and mix and master gain are both
    // 0.5, so each part leaves its own trace in the result.
    ASSERT_TRUE(mixer.AddActivePreset(SerialPreset({MakeNode("slotStage", kAffineKey, {{"offset", 10.0}})}), "a", "A"));
    mixer.SetPresetMix("a", 0.5);
    mixer.masterGain = 0.5;

    StereoBlock block(32, 0.1f, -0.2f);
    ProcessInPlace(mixer, block);

    // For x = 0.1 the pre chain gives 2 * 1.2 + 2 = 4.4, the slot 18.8, the centred sum at half
    // mix about 6.647, the post chain about 36.59 and the master gain about 18.29. With gate and
    // transpose swapped, the pre chain would give 4x + 5 instead of 4x + 4.
    auto expected = [](float x) {
        const float pre = 2.0f * (2.0f * x + 1.0f) + 2.0f;
        const float slot = 2.0f * pre + 10.0f;
        const float sum = kCenter * (0.5f * slot);
        const float post = 2.0f * (2.0f * sum + 3.0f) + 4.0f;
        return post * 0.5f;
    };
    // The last left sample and the first right one are checked, so both ends of the block and both
    // channels are covered.
    EXPECT_NEAR(block.left[31], expected(0.1f), 1e-4);
    EXPECT_NEAR(block.right[0], expected(-0.2f), 1e-4);
}

TEST_F(MultiPresetMixerTest, SilenceWithoutPreparationOrSlotsAndUntouchedOutputForEmptyCalls) {
    MultiPresetMixer mixer;
    StereoBlock input(256, 0.5f, 0.5f);
    auto in = input.Pair();
    // The outputs start at 9, a value the mixer has no reason to produce. Zeros afterwards prove
    // that it wrote silence, and a 9 that stays proves that it wrote nothing.
    StereoBlock out(256, 9.0f, 9.0f);
    auto pair = out.Pair();
    mixer.AddActivePreset(PassThroughPreset(), "a", "A");
    mixer.Process(&in, &pair, 256); // a slot, but never prepared
    EXPECT_EQ(out.left, std::vector<float>(256, 0.0f));
    EXPECT_EQ(out.right, std::vector<float>(256, 0.0f));

    MultiPresetMixer empty;
    // The opposite case: prepared but without a slot. The input is not passed through either, the
    // output is cleared.
    empty.Prepare(48000.0, 128);
    StereoBlock out2(256, 9.0f, 9.0f);
    auto pair2 = out2.Pair();
    empty.Process(&in, &pair2, 256);
    EXPECT_EQ(out2.left, std::vector<float>(256, 0.0f));
    EXPECT_EQ(empty.GetRawInputLevels().peak, 0.0); // no metering without a slot

    mixer.Prepare(48000.0, 128);
    StereoBlock untouched(16, 9.0f, 9.0f);
    auto pair3 = untouched.Pair();
    // A count of zero or below returns before anything is cleared, unlike the silent cases above,
    // which write zeros over the full count.
    for (int count : {0, -5}) {
        mixer.Process(&in, &pair3, count);
        EXPECT_EQ(untouched.left, std::vector<float>(16, 9.0f));
    }
    mixer.Process(&in, nullptr, 16); // must simply return
}

TEST_F(MultiPresetMixerTest, PreparedWithoutABlockSizeGivesSilence) {
    MultiPresetMixer mixer;
    // Longer host blocks are cut into pieces of the prepared size. With a size of 0 such a loop
    // would never advance, so this case has to end in silence and not hang.
    mixer.Prepare(48000.0, 0);
    mixer.AddActivePreset(PassThroughPreset(), "a", "A");
    StereoBlock block(64, 0.5f, 0.5f);
    ProcessInPlace(mixer, block);
    EXPECT_EQ(block.left, std::vector<float>(64, 0.0f));
    EXPECT_EQ(block.right, std::vector<float>(64, 0.0f));
}

TEST_F(MultiPresetMixerTest, HostBlockLongerThanPreparedSizeIsProcessedInChunks) {
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 64);
    AddLeftPassThrough(mixer);
    mixer.SetPresetMix("a", 0.5);

    StereoBlock block(200, 0.0f, 0.5f);
    std::vector<float> expected(200);
    for (std::size_t i = 0; i < 200; ++i) {
        // A ramp gives every sample its own value, so a piece read from or written to the wrong
        // offset shows. The right input is a steady 0.5, which would show in the silent right
        // output if it leaked across.
        block.left[i] = 0.001f * static_cast<float>(i);
        expected[i] = 0.5f * block.left[i];
    }
    ProcessInPlace(mixer, block); // in place, 64 + 64 + 64 + 8
    // Exact comparison works because halving a float of this size loses no bits and a slot panned
    // fully left has a gain of exactly 1.
    EXPECT_EQ(block.left, expected);
    EXPECT_EQ(block.right, std::vector<float>(200, 0.0f));
}

TEST_F(MultiPresetMixerTest, MonoModeSelectsTheInputChannel) {
    struct Case {
        std::int32_t channel;
        bool rightPresent;
        float left;
        float right;
    };
    // Input left 0.25, right 0.75; pan -1 and +1 on two slots read each side of the pre chain.
    for (const Case& c : {Case{0, true, 0.25f, 0.25f}, Case{1, true, 0.75f, 0.75f}, Case{2, true, 0.5f, 0.5f},
                          Case{7, true, 0.5f, 0.5f}, Case{1, false, 0.25f, 0.0f}}) {
        MultiPresetMixer mixer;
        mixer.Prepare(48000.0, 16);
        mixer.monoMode = true;
        // Channel 0 takes the left input and 1 the right; 2 and the out-of-range 7 both give the
        // average, (0.25 + 0.75) / 2 = 0.5. When the host has no right channel, mono selection
        // does not apply: left stays 0.25 and right is silent, even though channel 1 was asked
        // for.
        mixer.inputChannel = c.channel;
        mixer.AddActivePreset(PassThroughPreset(), "left", "L");
        mixer.AddActivePreset(PassThroughPreset(), "right", "R");
        // Fully left and fully right slots keep the two sides of the pre chain apart, so each
        // output channel shows one of them at full level.
        mixer.SetPresetPan("left", -1.0);
        mixer.SetPresetPan("right", 1.0);
        StereoBlock input(16, 0.25f, 0.75f);
        ChannelPair in{input.left.data(), c.rightPresent ? input.right.data() : nullptr};
        StereoBlock out(16, 0.0f, 0.0f);
        auto pair = out.Pair();
        mixer.Process(&in, &pair, 16);
        EXPECT_FLOAT_EQ(out.left[5], c.left) << "channel " << c.channel;
        EXPECT_NEAR(out.right[5], c.right, 1e-7) << "channel " << c.channel;
    }
}

// A NaN from the driver would otherwise reach every graph and stick in the automatic input level.
TEST_F(MultiPresetMixerTest, NonFiniteHostInputBlockIsSilenceAndCounted) {
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 16);
    mixer.autoLevelInput = true;
    mixer.AddActivePreset(PassThroughPreset(), "a", "A");
    StereoBlock input(16, 0.25f, 0.25f);
    // One bad sample in one channel is enough: the block is replaced as a whole, so the finite
    // left channel is expected silent too.
    input.right[3] = std::numeric_limits<float>::quiet_NaN();
    StereoBlock out(16, 1.0f, 1.0f);
    auto pair = out.Pair();
    const ChannelPair in = input.Pair();
    mixer.Process(&in, &pair, 16);
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(out.left[i], 0.0f) << i;
        ASSERT_EQ(out.right[i], 0.0f) << i;
    }
    EXPECT_EQ(mixer.GetSignalLevels().nonFiniteInputBlocks, 1);
    // The meter reads the block after it was replaced by silence, so the NaN does not reach the
    // peak either.
    EXPECT_DOUBLE_EQ(mixer.GetRawInputLevels().peak, 0.0);

    StereoBlock clean(16, 0.25f, 0.25f);
    const ChannelPair cleanIn = clean.Pair();
    mixer.Process(&cleanIn, &pair, 16);
    EXPECT_TRUE(std::isfinite(out.left[0]) && out.left[0] > 0.0f) << "the next clean block is heard";
    // The counter counts bad blocks, not blocks in total, so the clean one leaves it at 1.
    EXPECT_EQ(mixer.GetSignalLevels().nonFiniteInputBlocks, 1);
}

TEST_F(MultiPresetMixerTest, AutomaticInputLevelFollowsTheBlockPeak) {
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 16);
    AddLeftPassThrough(mixer);
    mixer.autoLevelInput = true;

    StereoBlock quiet(16, 0.001f, -0.001f); // exactly at the threshold: nothing changes
    ProcessInPlace(mixer, quiet);
    EXPECT_FLOAT_EQ(mixer.GetAutoLevelInputGain(), 1.0f);
    EXPECT_FLOAT_EQ(quiet.left[3], 0.001f);

    // The peak is the larger magnitude of both channels, here 0.01 from the left. That is above
    // the threshold, so the gain moves, and the new gain already applies to this same block.
    StereoBlock block(16, 0.01f, -0.005f);
    ProcessInPlace(mixer, block);
    EXPECT_FLOAT_EQ(mixer.GetAutoLevelInputGain(), 1.03f);
    EXPECT_FLOAT_EQ(block.left[3], 0.01f * 1.03f);
    // The raw meter sits before the automatic gain and reads 0.01, the input meter sits behind it
    // and reads 0.0103.
    EXPECT_FLOAT_EQ(static_cast<float>(mixer.GetRawInputLevels().peak), 0.01f);
    EXPECT_FLOAT_EQ(static_cast<float>(mixer.GetInputLevels().peak), 0.01f * 1.03f);

    // Without a right channel the level is left alone.
    StereoBlock mono(16, 0.01f, 0.0f);
    ChannelPair monoPair{mono.left.data(), nullptr};
    mixer.Process(&monoPair, &monoPair, 16);
    EXPECT_FLOAT_EQ(mixer.GetAutoLevelInputGain(), 1.03f);
    // The gain of 1.03 is kept but not applied here: the sample comes out as 0.01, not 0.0103.
    EXPECT_FLOAT_EQ(mono.left[0], 0.01f);
}

TEST_F(MultiPresetMixerTest, AutomaticOutputLevelActsOnlyOnLoudBlocks) {
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 16);
    AddLeftPassThrough(mixer);
    mixer.autoLevelOutput = true;

    StereoBlock loud(16, 1.9f, 0.0f);
    ProcessInPlace(mixer, loud);
    // The loud block lowers the gain and is itself played with the lowered value, 1.9 * 0.995 =
    // 1.8905.
    EXPECT_FLOAT_EQ(mixer.GetAutoLevelOutputGain(), 0.995f);
    EXPECT_FLOAT_EQ(loud.left[0], 1.9f * 0.995f);

    StereoBlock soft(16, 0.5f, 0.0f);
    ProcessInPlace(mixer, soft);
    // A quiet block lets the gain creep back, 0.995 * 1.0001 = 0.9950995, but is played without
    // it: 0.5 stays 0.5.
    EXPECT_FLOAT_EQ(mixer.GetAutoLevelOutputGain(), 0.9950995f);
    EXPECT_FLOAT_EQ(soft.left[0], 0.5f);
}

TEST_F(MultiPresetMixerTest, LimiterClipsAfterTheOutputMeterCounted) {
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 4);
    AddLeftPassThrough(mixer);
    mixer.limiterEnabled = true;

    StereoBlock block(4, 0.0f, 0.0f);
    // Two samples lie beyond full scale, one on each side, and two within it, which have to pass
    // unchanged.
    block.left = {1.5f, -2.0f, 0.5f, -0.25f};
    ProcessInPlace(mixer, block);
    EXPECT_EQ(block.left, (std::vector<float>{1.0f, -1.0f, 0.5f, -0.25f}));
    const LevelStats output = mixer.GetOutputLevels();
    // The meter still sees the unclipped block: the peak is the magnitude of -2.0, and the clip
    // count is 2 for 1.5 and -2.0. Metering after the limiter would hide both.
    EXPECT_DOUBLE_EQ(output.peak, 2.0);
    EXPECT_EQ(output.clipCount, 2);
}

// As soon as any slot is soloed, only soloed slots are heard, and mute wins over solo. A slot that
// is soloed and muted is silent itself but still shuts out the others, hence 0 in the seventh
// case.
TEST_F(MultiPresetMixerTest, SoloAndMuteDecideWhichSlotsAreHeard) {
    struct Case {
        const char* name;
        std::array<bool, 3> mute;
        std::array<bool, 3> solo;
        float heard;
    };
    // Slots A, B, C output 1, 10 and 100.
    const Case cases[] = {
        {"all", {false, false, false}, {false, false, false}, 111.0f},
        {"B muted", {false, true, false}, {false, false, false}, 101.0f},
        {"all muted", {true, true, true}, {false, false, false}, 0.0f},
        {"A soloed", {false, false, false}, {true, false, false}, 1.0f},
        {"A and C soloed", {false, false, false}, {true, false, true}, 101.0f},
        {"C soloed, B muted", {false, true, false}, {false, false, true}, 100.0f},
        {"A soloed and muted", {true, false, false}, {true, false, false}, 0.0f},
        {"A soloed and muted, B soloed", {true, false, false}, {true, true, false}, 10.0f},
    };
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 8);
    const char* ids[] = {"A", "B", "C"};
    // With 1, 10 and 100 every combination of slots has its own sum, so the digits of the output
    // tell which slots were heard.
    const double values[] = {1.0, 10.0, 100.0};
    for (int i = 0; i < 3; ++i) {
        mixer.AddActivePreset(ConstantPreset(values[i]), ids[i], ids[i]);
        // Fully left, a slot adds its whole value to the left channel and nothing to the right,
        // which keeps the sums free of the centre gain.
        mixer.SetPresetPan(ids[i], -1.0);
    }
    for (const Case& c : cases) {
        // Every case sets all six flags, because the mixer is shared and would otherwise keep
        // those of the case before.
        for (std::size_t i = 0; i < 3; ++i) {
            mixer.SetPresetMute(ids[i], c.mute[i]);
            mixer.SetPresetSolo(ids[i], c.solo[i]);
        }
        StereoBlock block(8, 0.0f, 0.0f);
        ProcessInPlace(mixer, block);
        EXPECT_FLOAT_EQ(block.left[7], c.heard) << c.name;
        EXPECT_FLOAT_EQ(block.right[7], 0.0f) << c.name;
    }
}

TEST_F(MultiPresetMixerTest, PanIsConstantPowerAndMixScales) {
    struct Case {
        double pan;
        double mix;
        float left;
        float right;
    };
    for (const Case& c : {Case{-1.0, 0.5, 0.5f, 0.0f}, Case{0.0, 1.0, kCenter, kCenter},
                          Case{0.0, 0.25, 0.25f * kCenter, 0.25f * kCenter}, Case{1.0, 1.0, 0.0f, 1.0f},
                          Case{-7.0, 3.0, 1.0f, 0.0f}}) { // out of range: clamped to full left, mix 1
        MultiPresetMixer mixer;
        mixer.Prepare(48000.0, 8);
        mixer.AddActivePreset(ConstantPreset(1.0), "a", "A");
        mixer.SetPresetPan("a", c.pan);
        mixer.SetPresetMix("a", c.mix);
        StereoBlock block(8, 0.0f, 0.0f);
        ProcessInPlace(mixer, block);
        // A small tolerance is needed because the cosine at full right need not come out as
        // exactly zero in floating point.
        EXPECT_NEAR(block.left[0], c.left, 1e-7) << "pan " << c.pan << " mix " << c.mix;
        EXPECT_NEAR(block.right[0], c.right, 1e-7) << "pan " << c.pan << " mix " << c.mix;
    }
}

TEST_F(MultiPresetMixerTest, SlotsAreAddedOnceRemovedInOrderAndDescribed) {
    MultiPresetMixer mixer;
    EXPECT_TRUE(mixer.AddActivePreset(ConstantPreset(1.0), "a", "First"));
    // An id names one slot only. The second preset is refused and the first stays, as the name
    // checked further down shows.
    EXPECT_FALSE(mixer.AddActivePreset(ConstantPreset(2.0), "a", "Again"));
    mixer.AddActivePreset(ConstantPreset(2.0), "b", "Second");
    mixer.AddActivePreset(ConstantPreset(3.0), "c", "Third");
    EXPECT_EQ(mixer.GetActivePresetIds(), (std::vector<std::string>{"a", "b", "c"}));

    mixer.RemoveActivePreset("b");
    // Removing an unknown id does nothing, and the others keep the order in which they were added.
    mixer.RemoveActivePreset("missing");
    EXPECT_EQ(mixer.GetActivePresetIds(), (std::vector<std::string>{"a", "c"}));

    // A NaN would pass through the sum into the whole output, so it is stored as a mix of 0, which
    // is silence.
    mixer.SetPresetMix("a", std::numeric_limits<double>::quiet_NaN());
    mixer.SetPresetPan("a", 0.25);
    mixer.SetPresetMute("a", true);
    mixer.SetPresetMix("missing", 0.5);
    const auto info = mixer.GetPresetSlotInfo("a");
    // An assertion, not an expectation, because the lines below dereference the optional.
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, "First");
    EXPECT_EQ(info->mix, 0.0);
    EXPECT_EQ(info->pan, 0.25);
    EXPECT_TRUE(info->mute);
    EXPECT_FALSE(info->solo);
    EXPECT_FALSE(mixer.GetPresetSlotInfo("b").has_value());

    // A slot added before the first Prepare is prepared by it and runs.
    mixer.Prepare(48000.0, 8);
    mixer.SetPresetMute("a", false);
    mixer.SetPresetMix("a", 1.0);
    mixer.SetPresetPan("a", -1.0);
    mixer.SetPresetPan("c", -1.0);
    StereoBlock block(8, 0.0f, 0.0f);
    ProcessInPlace(mixer, block);
    // Slots a and c give 1 + 3 = 4. Had the refused preset replaced a, the sum would be 5; had b
    // stayed, its share would be added as well.
    EXPECT_FLOAT_EQ(block.left[0], 4.0f);
}

TEST_F(MultiPresetMixerTest, SlotNodeChangesReachTheRunningGraph) {
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 8);
    mixer.AddActivePreset(SerialPreset({MakeNode("gain", kAffineKey, {{"offset", 0.0}})}), "a", "A");
    mixer.SetPresetPan("a", -1.0);
    // Runs a fresh block each time, since processing in place overwrites the input. The expected
    // values for 0.25 are doubled, then times 4, then unchanged once the node is disabled, because
    // a disabled node passes its input on.
    auto run = [&] {
        StereoBlock block(8, 0.25f, 0.0f);
        ProcessInPlace(mixer, block);
        return block.left[0];
    };
    EXPECT_FLOAT_EQ(run(), 0.5f);
    mixer.SetPresetNodeParameter("a", "gain", "scale", 4.0);
    EXPECT_FLOAT_EQ(run(), 1.0f);
    mixer.SetPresetNodeEnabled("a", "gain", false);
    EXPECT_FLOAT_EQ(run(), 0.25f);
    mixer.SetPresetNodeEnabled("missing", "gain", true);
    EXPECT_FLOAT_EQ(run(), 0.25f);
}

TEST_F(MultiPresetMixerTest, OnlyTheFirstNeuralModelNodeTheSignalReachesIsCalibrated) {
    for (const char* key : {kNamAmpTypeKey, kOptimizedNamAmpTypeKey, kFxNamTypeKey, kNamBlendTypeKey}) {
        RegisterStage(key, 0.0);
    }
    // Id order (a, b, c, d, e) differs from processing order (e, d, c, b, a).
    Preset preset = SerialPreset({MakeNode("e_fx", kFxNamTypeKey), MakeNode("d_blend", kNamBlendTypeKey),
                                  MakeNode("c_optimized", kOptimizedNamAmpTypeKey), MakeNode("b_amp", kNamAmpTypeKey),
                                  MakeNode("a_amp", kNamAmpTypeKey)});
    MultiPresetMixer mixer;
    mixer.AddActivePreset(preset, "p", "P");
    // The mixer owns the slot and its graph. The reference holds for this test because no slot is
    // added or removed after it.
    const SignalGraph& graph = mixer.FindSlot("p")->graph;

    // The flags are listed in processing order, so a correct result has its only "1" in front.
    // Picking the node by id order would put it last, at a_amp.
    auto enabledFlags = [&] {
        std::vector<std::string> flags;
        for (const char* id : {"d_blend", "c_optimized", "b_amp", "a_amp"}) {
            flags.push_back(Affine(graph, id).LastConfig("interfaceCalibrationEnabled"));
        }
        return flags;
    };
    // Calibration is on and has a reference level before any setter is called, and adding the slot
    // already passes both to the nodes.
    EXPECT_EQ(enabledFlags(), (std::vector<std::string>{"1", "0", "0", "0"}));
    EXPECT_EQ(Affine(graph, "a_amp").LastConfig("interfaceCalibrationReferenceDbu"), "12.000000");
    // The neural effect model is not among the calibrated types.
    EXPECT_TRUE(Affine(graph, "e_fx").configs.empty());

    mixer.SetInterfaceCalibration(false, -3.5);
    EXPECT_EQ(enabledFlags(), (std::vector<std::string>{"0", "0", "0", "0"}));
    EXPECT_EQ(Affine(graph, "d_blend").LastConfig("interfaceCalibrationReferenceDbu"), "-3.500000");

    mixer.SetInterfaceCalibration(true, 18.0);
    EXPECT_EQ(enabledFlags(), (std::vector<std::string>{"1", "0", "0", "0"}));
    // Disabled first: the node that ends enabled received "0" before "1".
    const auto& configs = Affine(graph, "d_blend").configs;
    // Needed for the index below: with fewer than three entries the unsigned subtraction would
    // wrap round and read far outside the vector.
    ASSERT_GE(configs.size(), 3u);
    EXPECT_EQ(configs[configs.size() - 3], (std::pair<std::string, std::string>{"interfaceCalibrationEnabled", "0"}));
}

TEST_F(MultiPresetMixerTest, HostShortcutsAddressTheFirstNodeOfTheirTypeInEverySlot) {
    RegisterStage(kNamAmpTypeKey, 0.0);
    RegisterStage(kIrCabTypeKey, 0.0);
    MultiPresetMixer mixer;
    mixer.AddActivePreset(SerialPreset({MakeNode("amp1", kNamAmpTypeKey), MakeNode("amp2", kNamAmpTypeKey),
                                        MakeNode("cab", kIrCabTypeKey)}),
                          "a", "A");
    // This slot has only a node of a different amp type, which the shortcuts have to leave alone.
    mixer.AddActivePreset(SerialPreset({MakeNode("other", kOptimizedNamAmpTypeKey)}), "b", "B");
    mixer.SetNamInputGain(6.0);
    mixer.SetNamTone(0.3);
    mixer.SetIrQuality(2.0);

    const SignalGraph& a = mixer.FindSlot("a")->graph;
    EXPECT_EQ(Affine(a, "amp1").GetParameter("inputGain"), 6.0);
    EXPECT_EQ(Affine(a, "amp1").GetParameter("tone"), 0.3);
    // The second amp of the same type keeps its default, since only the first one in the slot is
    // addressed.
    EXPECT_EQ(Affine(a, "amp2").GetParameter("inputGain"), 0.0);
    EXPECT_EQ(Affine(a, "cab").GetParameter("quality"), 2.0);
    // The value goes into the graph's definition as well as into the running effect, so the two
    // agree.
    EXPECT_EQ(a.GetDefinition().FindNode("amp1")->params.at("inputGain"), 6.0);
    // The test registers no affine effect for this type, so it looks for the parameter in the
    // definition and not through Affine.
    EXPECT_EQ(mixer.FindSlot("b")->graph.GetDefinition().FindNode("other")->params.count("inputGain"), 0u);
}

TEST_F(MultiPresetMixerTest, TrimsReachExistingSlotsOnly) {
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 8);
    mixer.AddActivePreset(PassThroughPreset(), "a", "A");
    mixer.SetInputTrimDb(6.0);
    mixer.SetOutputTrimDb(-3.0);
    // Added after the trims were set, so it starts at 0 dB: the setters write to the slots present
    // at the time and are not remembered for later ones.
    mixer.AddActivePreset(PassThroughPreset(), "b", "B");
    EXPECT_EQ(mixer.FindSlot("a")->graph.inputTrimDb.load(), 6.0);
    EXPECT_EQ(mixer.FindSlot("a")->graph.outputTrimDb.load(), -3.0);
    EXPECT_EQ(mixer.FindSlot("b")->graph.inputTrimDb.load(), 0.0);
}

TEST_F(MultiPresetMixerTest, LatencyAddsBothChainsAndTheSlowestSlot) {
    RegisterStage(kNoiseGateTypeKey, 0.0);
    RegisterStage(kTransposeTypeKey, 0.0);
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 8);
    // Has to come before the configuration is read below: the lambda changes a copy and hands it
    // back whole, so the stage must already be enabled in that copy.
    mixer.SetGlobalTransposeEnabled(true);
    mixer.SetGlobalChainConfig([&] {
        GlobalChainConfig config = mixer.GetGlobalChainConfig();
        config.preChainGraph.FindNode(kGlobalTransposeNodeId)->params["latency"] = 100.0;
        return config;
    }());
    EXPECT_EQ(mixer.GetLatencySamples(), 100);
    mixer.AddActivePreset(SerialPreset({MakeNode("x", kAffineKey, {{"latency", 30.0}})}), "a", "A");
    mixer.AddActivePreset(SerialPreset({MakeNode("y", kAffineKey, {{"latency", 70.0}})}), "b", "B");
    // The slots run side by side, so only the slower one counts: 100 from the pre chain plus the
    // larger of 30 and 70 gives 170, not 200.
    EXPECT_EQ(mixer.GetLatencySamples(), 170);
}

TEST_F(MultiPresetMixerTest, MeteringSwitchReachesEveryGraphAndFreezesTheMeters) {
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 8);
    mixer.AddActivePreset(PassThroughPreset(), "a", "A");
    StereoBlock first(8, 0.5f, 0.5f);
    ProcessInPlace(mixer, first);
    EXPECT_FLOAT_EQ(static_cast<float>(mixer.GetRawInputLevels().peak), 0.5f);

    mixer.SetSignalLevelsEnabled(false);
    // Added while metering is off, to show that a new slot takes over the current switch and does
    // not start with its own default.
    mixer.AddActivePreset(PassThroughPreset(), "b", "B");
    EXPECT_FALSE(mixer.FindSlot("a")->graph.levelMeteringEnabled.load());
    EXPECT_FALSE(mixer.FindSlot("b")->graph.levelMeteringEnabled.load());
    EXPECT_FALSE(mixer.GetPreChain().levelMeteringEnabled.load());
    StereoBlock second(8, 0.25f, 0.25f);
    ProcessInPlace(mixer, second);
    EXPECT_FLOAT_EQ(static_cast<float>(mixer.GetRawInputLevels().peak), 0.5f);

    mixer.Prepare(48000.0, 8); // rebuilt chains keep the switch
    EXPECT_FALSE(mixer.GetPostChain().levelMeteringEnabled.load());
}

TEST_F(MultiPresetMixerTest, ProcessAllocatesNothing) {
    MultiPresetMixer mixer;
    mixer.Prepare(48000.0, 128);
    for (const char* id : {"a", "b", "c"}) {
        mixer.AddActivePreset(SerialPreset({MakeNode("x", kAffineKey), MakeNode("y", kAffineKey)}), id, id);
    }
    // All optional steps of the input and output stages are switched on, so that their code is
    // covered by the count too.
    mixer.autoLevelInput = true;
    mixer.autoLevelOutput = true;
    mixer.limiterEnabled = true;
    mixer.monoMode = true;
    mixer.masterGain = 0.5;
    // 300 samples against a prepared size of 128 makes the mixer work in pieces of 128, 128 and
    // 44.
    StereoBlock block(300, 0.3f, -0.3f);
    auto pair = block.Pair();
    mixer.SetTempo(120.0);
    // A first pass outside the counted scope, so that anything set up once on first use is not
    // held against the steady state.
    mixer.Process(&pair, &pair, 300);
    testing::AllocationScope scope;
    mixer.SetTempo(120.0);
    mixer.Process(&pair, &pair, 300);
    EXPECT_EQ(scope.Count(), 0u);
}

TEST_F(MultiPresetMixerTest, ScalarSettingsChangeWhileBlocksRun) {
    // Both mixers get their slots here, before the audio thread starts: only scalar settings are
    // changed while blocks run, not the slot list.
    const auto addSlots = [](MultiPresetMixer& mixer) {
        mixer.Prepare(48000.0, 64);
        mixer.AddActivePreset(SerialPreset({MakeNode("x", kAffineKey, {{"offset", 0.0}})}), "a", "A");
        mixer.AddActivePreset(PassThroughPreset(), "b", "B");
    };
    // The two states differ in every setting. Slot b alone is heard in both, once because a is
    // muted and once because b is soloed.
    const auto writeSettings = [](MultiPresetMixer& mixer, bool odd) {
        mixer.SetPresetMix("a", odd ? 0.5 : 1.0);
        mixer.SetPresetPan("b", odd ? -0.5 : 0.5);
        mixer.SetPresetMute("a", odd);
        mixer.SetPresetSolo("b", !odd);
        mixer.SetPresetNodeEnabled("a", "x", odd);
        mixer.SetPresetNodeParameter("a", "x", "offset", odd ? 0.1 : 0.0);
        mixer.masterGain = odd ? 0.5 : 1.0;
        mixer.limiterEnabled = odd;
        mixer.autoLevelOutput = !odd;
        mixer.SetSignalLevelsEnabled(odd);
    };
    // Steady input until the output has settled; the last block's left and right output.
    const auto settle = [](MultiPresetMixer& mixer) {
        StereoBlock block(64, 0.1f, 0.1f);
        for (int i = 0; i < 200; ++i) {
            std::fill(block.left.begin(), block.left.end(), 0.1f);
            std::fill(block.right.begin(), block.right.end(), 0.1f);
            ProcessInPlace(mixer, block);
        }
        return std::pair{block.left, block.right};
    };

    MultiPresetMixer mixer;
    addSlots(mixer);
    std::atomic<bool> done{false};
    // This thread only processes and refills its own block; everything else it shares with the
    // writer is inside the mixer. The refill follows each call because the output has overwritten
    // the input.
    std::thread audio([&] {
        StereoBlock block(64, 0.1f, 0.1f);
        while (!done.load()) {
            ProcessInPlace(mixer, block);
            std::fill(block.left.begin(), block.left.end(), 0.1f);
            std::fill(block.right.begin(), block.right.end(), 0.1f);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // The last turn is i = 1999, which is odd, so the settings left behind are those given to
        // the reference mixer below.
        writeSettings(mixer, (i % 2) == 1);
        (void)mixer.GetOutputLevels();
        (void)mixer.GetAutoLevelOutputGain();
    }
    done = true;
    // After the join only this thread touches the mixer, so settling and comparing need no further
    // synchronisation.
    audio.join();

    // The blocks that follow play the settings written last, as a mixer given only those does.
    MultiPresetMixer reference;
    addSlots(reference);
    writeSettings(reference, true);
    const auto [left, right] = settle(mixer);
    const auto [expectedLeft, expectedRight] = settle(reference);
    for (std::size_t i = 0; i < left.size(); ++i) {
        ASSERT_NEAR(left[i], expectedLeft[i], 1e-6f) << i;
        ASSERT_NEAR(right[i], expectedRight[i], 1e-6f) << i;
    }
    // Guards against two mixers that agree only because both are silent or centred: b plays at pan
    // -0.5, so left has to be clearly louder than right.
    EXPECT_GT(std::abs(left[0] - right[0]), 0.01f) << "the pan written last shows";
}

} // namespace
} // namespace guitarfx
