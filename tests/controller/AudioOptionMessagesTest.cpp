/*
 * Sends the page's messages for tuner, input mode, auto level, amp and cabinet state and the audio
 * dialog to a controller, then checks the posted replies, the mixer and the settings. The table
 * tests run their rows in order on one controller, so a row starts from the state the one before
 * left; moving a row changes what later ones expect. Replies collect in the host until cleared,
 * which is why the tests clear them before the step they examine. The last test sends such
 * messages while a second thread processes audio.
 */
#include <atomic>
#include <cmath>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller/PluginController.h"
#include "engine/PresetJson.h"
#include "storage/AppPaths.h"
#include "tests/controller/ControllerTestSupport.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;

// Adds sine playback and a quiet preset load to the shared controller fixture.
class AudioOptionMessages : public ControllerMessageTest {
protected:
    std::vector<json> Posted() const { return sandbox.host.Messages(); }
    void LoadPreset(const Preset& preset) {
        Send({{"type", "loadPreset"}, {"preset", json::parse(SerializePreset(preset))}});
        // Drops what the load itself posted, so a test sees only replies to its own messages.
        sandbox.host.ClearPostedTexts();
    }
    // Blocks of a sine on both channels, each on the calling thread.
    void PlaySine(double frequency, int blocks) {
        std::vector<float> left(kBlock), right(kBlock), outLeft(kBlock), outRight(kBlock);
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < kBlock; ++i) {
                // Time comes from the running sample count, so the sine continues without a jump
                // between blocks and between calls.
                const double t = static_cast<double>(phase++) / kRate;
                left[i] = right[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * frequency * t));
            }
            const DenormalGuard guard;
            controller.ProcessBlock({left.data(), right.data()}, {outLeft.data(), outRight.data()}, kBlock);
        }
    }

    // Samples played so far in this test; it is not reset between calls.
    long phase = 0;
};

// Covers limits, defaults and both ways of switching. A reference of 500 is limited to 480 and one
// of 300 to 400. "setReference" without a value goes back to 440, whereas "start" without one
// keeps the current reference. An unknown action alone gets no reply, but with an "enabled" member
// beside it that member decides.
TEST_F(AudioOptionMessages, TunerRepliesByAction) {
    struct Case {
        json message;
        std::vector<json> replies;
        // Expected mixer state after the row, checked for rows without a reply too, so a message
        // that should do nothing is seen to change nothing.
        bool enabledAfter;
        double referenceAfter;
    };
    const Case cases[] = {
        {{{"action", "start"}, {"referenceFrequency", 500}},
         {{{"type", "tunerStarted"}, {"referenceFrequency", 480.0}, {"liveMode", true}}}, true, 480.0},
        {{{"action", "setReference"}}, {{{"type", "tunerReferenceChanged"}, {"referenceFrequency", 440.0}}}, true, 440.0},
        {{{"action", "setReference"}, {"referenceFrequency", 300}},
         {{{"type", "tunerReferenceChanged"}, {"referenceFrequency", 400.0}}}, true, 400.0},
        {{{"action", "stop"}}, {{{"type", "tunerStopped"}}}, false, 400.0},
        {{{"action", "setLiveMode"}, {"liveMode", false}}, {{{"type", "tunerLiveModeChanged"}, {"liveMode", false}}}, false, 400.0},
        {{{"action", "start"}}, {{{"type", "tunerStarted"}, {"referenceFrequency", 400.0}, {"liveMode", false}}}, true, 400.0},
        {{{"action", "setLiveMode"}}, {{{"type", "tunerLiveModeChanged"}, {"liveMode", true}}}, true, 400.0},
        {{{"enabled", false}}, {{{"type", "tunerStopped"}, {"referenceFrequency", 400.0}, {"liveMode", true}}}, false, 400.0},
        {{{"enabled", true}}, {{{"type", "tunerStarted"}, {"referenceFrequency", 400.0}, {"liveMode", true}}}, true, 400.0},
        {{{"action", "Stop"}, {"enabled", false}},
         {{{"type", "tunerStopped"}, {"referenceFrequency", 400.0}, {"liveMode", true}}}, false, 400.0},
        {json::object(), {}, false, 400.0},
        {{{"action", "bogus"}}, {}, false, 400.0},
        {{{"action", "start"}, {"liveMode", false}, {"referenceFrequency", 445}},
         {{{"type", "tunerStarted"}, {"referenceFrequency", 445.0}, {"liveMode", false}}}, true, 445.0},
        // Wrong kinds end the message with one error that names it.
        {{{"enabled", 1}},
         {{{"type", "error"}, {"message", "Message \"tuner\" failed"},
           {"detail", "[json.exception.type_error.302] type must be boolean, but is number"}}},
         true, 445.0},
        {{{"action", "setReference"}, {"referenceFrequency", "440"}},
         {{{"type", "error"}, {"message", "Message \"tuner\" failed"},
           {"detail", "[json.exception.type_error.302] type must be number, but is string"}}},
         true, 445.0},
    };
    for (const Case& c : cases) {
        json message = c.message;
        message["type"] = "tuner";
        SCOPED_TRACE(message.dump());
        sandbox.host.ClearPostedTexts();
        Send(message);
        // Compares the whole list, so an extra reply fails as well. JSON numbers compare by value,
        // which makes 480 and 480.0 equal.
        EXPECT_EQ(Posted(), c.replies);
        EXPECT_EQ(controller.GetMixer().IsTunerEnabled(), c.enabledAfter);
        EXPECT_EQ(controller.GetMixer().GetTunerReferenceFrequency(), c.referenceAfter);
        // Checked after every row, including those that end in an error.
        EXPECT_TRUE(BlockRuns());
    }
}

// These messages change the mixer without posting anything. A missing "enabled" switches the tuner
// off, a missing frequency gives 440, and 1000 is limited to 480.
TEST_F(AudioOptionMessages, TunerSwitchAndReferenceWithoutReplies) {
    Send({{"type", "setTunerEnabled"}, {"enabled", true}});
    EXPECT_TRUE(controller.GetMixer().IsTunerEnabled());
    Send({{"type", "setTunerEnabled"}});
    EXPECT_FALSE(controller.GetMixer().IsTunerEnabled());
    Send({{"type", "setTunerReference"}, {"frequency", 470}});
    EXPECT_EQ(controller.GetMixer().GetTunerReferenceFrequency(), 470.0);
    Send({{"type", "setTunerReference"}, {"frequency", 1000}});
    EXPECT_EQ(controller.GetMixer().GetTunerReferenceFrequency(), 480.0);
    Send({{"type", "setTunerReference"}});
    EXPECT_EQ(controller.GetMixer().GetTunerReferenceFrequency(), 440.0);
    // Nothing was cleared before this, so it covers all five messages.
    EXPECT_TRUE(sandbox.host.PostedTexts().empty());
}

TEST_F(AudioOptionMessages, TheTickSendsTheNewestTunerResultOnce) {
    // No preset applied yet: the tuner has nobody to report to.
    Send({{"type", "setTunerEnabled"}, {"enabled", true}});
    // The tuner is on and hears a tone, so the missing update can only come from there being no
    // preset.
    PlaySine(440.0, 40);
    controller.ProcessTimerTick();
    EXPECT_TRUE(Replies("tunerUpdate").empty());

    LoadPreset(MakeChainPreset("rig", "Rig"));
    Send({{"type", "tuner"}, {"action", "start"}});
    PlaySine(440.0, 40); // several analyses before one tick
    // Clears the reply to "start", leaving only what the tick posts.
    sandbox.host.ClearPostedTexts();
    controller.ProcessTimerTick();
    const json update = OnlyReply("tunerUpdate");
    // 440 Hz is the A of octave 4; the frequency itself may be off by 2 Hz, as it is measured from
    // audio.
    EXPECT_EQ(update["noteName"], "A");
    EXPECT_EQ(update["octave"], 4);
    EXPECT_TRUE(update["detected"].get<bool>());
    EXPECT_NEAR(update["frequency"].get<double>(), 440.0, 2.0);
    for (const char* member : {"centOffset", "confidence"})
        EXPECT_TRUE(update[member].is_number()) << member;
    sandbox.host.ClearPostedTexts();
    // No audio ran since the last tick, so there is no newer result and the old one must not be
    // sent again.
    controller.ProcessTimerTick();
    EXPECT_TRUE(Replies("tunerUpdate").empty());
}

// Channels are limited to 0 and 1, with fractions cut off: 5 and 1.9 give 1, -2 and 0.99 give 0.
// The 1e30 row needs the limit applied before the conversion to int, which is undefined for a
// value that large. Where both names are present, "inputChannel" and "monoMode" win over "channel"
// and "mono". An empty message keeps both values and still gets a reply.
TEST_F(AudioOptionMessages, InputModeLimitsTheChannelAndPrefersTheLongNames) {
    struct Case {
        json message;
        bool mono;
        int channel;
    };
    const Case cases[] = {
        {{{"channel", 5}}, false, 1},
        {{{"inputChannel", -2}}, false, 0},
        {{{"inputChannel", 1.9}}, false, 1},
        {{{"inputChannel", 1e30}}, false, 1},
        {{{"channel", 0.99}}, false, 0},
        {{{"inputChannel", 1}, {"channel", 0}}, false, 1},
        {{{"monoMode", true}, {"mono", false}}, true, 1},
        {json::object(), true, 1},
        {{{"mono", false}, {"channel", 0}}, false, 0},
    };
    for (const Case& c : cases) {
        json message = c.message;
        message["type"] = "setInputMode";
        SCOPED_TRACE(message.dump());
        sandbox.host.ClearPostedTexts();
        Send(message);
        EXPECT_EQ(Posted(), (std::vector<json>{{{"type", "inputModeChanged"}, {"monoMode", c.mono}, {"inputChannel", c.channel}}}));
        EXPECT_EQ(controller.GetMixer().monoMode.load(), c.mono);
        EXPECT_EQ(controller.GetMixer().inputChannel.load(), c.channel);
    }
    // A wrong kind ends the message with one error that names it, and changes nothing.
    for (const json& message : {json{{"type", "setInputMode"}, {"inputChannel", "1"}},
                                json{{"type", "setInputMode"}, {"monoMode", 1}}}) {
        sandbox.host.ClearPostedTexts();
        Send(message);
        // Has to be an assertion that stops the test, since the next line reads the first element.
        ASSERT_EQ(Posted().size(), 1u) << message;
        EXPECT_TRUE(IsFailureOf(Posted()[0], "setInputMode")) << Posted()[0];
        // Mono off and channel 0 are what the table's last row left. Each bad message carries a
        // value that would alter one of them if it were converted instead of refused.
        EXPECT_FALSE(controller.GetMixer().monoMode.load());
        EXPECT_EQ(controller.GetMixer().inputChannel.load(), 0);
    }
}

// The options are set before the preset is loaded and differ from a plain stereo setup, so a load
// that reset the mixer would show here.
TEST_F(AudioOptionMessages, InputOptionsSurviveAPresetLoad) {
    Send({{"type", "setInputMode"}, {"monoMode", true}, {"inputChannel", 1}});
    Send({{"type", "setAutoLevel"}, {"autoInput", true}, {"autoOutput", true}});
    LoadPreset(MakeChainPreset("rig", "Rig"));
    const MultiPresetMixer& mixer = controller.GetMixer();
    EXPECT_TRUE(mixer.monoMode.load());
    EXPECT_EQ(mixer.inputChannel.load(), 1);
    EXPECT_TRUE(mixer.autoLevelInput.load());
    EXPECT_TRUE(mixer.autoLevelOutput.load());
}

// Members left out keep their value: the second row names only the output, and the input stays on
// from the first. That row also shows "autoOutput" winning over "output".
TEST_F(AudioOptionMessages, AutoLevelSetsWhatTheMessageNamesAndSavesBoth) {
    struct Case {
        json message;
        bool input;
        bool output;
    };
    const Case cases[] = {
        {{{"input", true}}, true, false},
        {{{"autoOutput", true}, {"output", false}}, true, true},
        {{{"autoInput", false}}, false, true},
        {json::object(), false, true},
    };
    for (const Case& c : cases) {
        json message = c.message;
        message["type"] = "setAutoLevel";
        SCOPED_TRACE(message.dump());
        sandbox.host.ClearPostedTexts();
        Send(message);
        EXPECT_EQ(Posted(), (std::vector<json>{{{"type", "autoLevelChanged"}, {"autoInput", c.input}, {"autoOutput", c.output}}}));
        EXPECT_EQ(controller.GetMixer().autoLevelInput.load(), c.input);
        EXPECT_EQ(controller.GetMixer().autoLevelOutput.load(), c.output);
        // Read again for each row straight after the message, so the settings must be on disk by
        // the time Send returns. Both values are expected even when only one was named.
        std::ifstream file(GetAppSettingsPath());
        const json saved = json::parse(file);
        EXPECT_EQ(saved["autoLevelInput"], c.input);
        EXPECT_EQ(saved["autoLevelOutput"], c.output);
    }
}

TEST_F(AudioOptionMessages, AmpCabStateIsOnlyEchoed) {
    // Snapshots of the chain and the settings, compared at the end to show that the messages
    // changed neither.
    const json chainBefore = ChainDocument();
    const json settingsBefore = controller.GetAppSettings();
    Send({{"type", "setAmpCabState"}});
    Send({{"type", "setAmpCabState"}, {"ampEnabled", false}});
    // Missing members are echoed as true. Both replies are compared in one list, which also fixes
    // their order.
    EXPECT_EQ(Posted(), (std::vector<json>{{{"type", "ampCabStateChanged"}, {"ampEnabled", true}, {"cabEnabled", true}},
                                           {{"type", "ampCabStateChanged"}, {"ampEnabled", false}, {"cabEnabled", true}}}));
    EXPECT_EQ(ChainDocument(), chainBefore);
    EXPECT_EQ(controller.GetAppSettings(), settingsBefore);
}

TEST_F(AudioOptionMessages, AudioPreferencesOpenTheHostsDialog) {
    Send({{"type", "openAudioPreferences"}});
    // The dialog must be opened exactly once, and the page gets no reply.
    EXPECT_EQ(sandbox.host.audioSettingsShown.load(), 1);
    EXPECT_EQ(controller.LastDispatchedGroup(), MessageGroup::Library);
    EXPECT_TRUE(sandbox.host.PostedTexts().empty());
}

// For the thread sanitizer: the tuner switch and node parameters change while blocks run.
TEST_F(AudioOptionMessages, TunerAndNodeKeysChangeWhileBlocksRun) {
    // Two nodes are needed, since the loop below addresses "node1" and "node2".
    LoadPreset(MakeChainPreset("rig", "Rig", {kGainTypeKey, kDelayTypeKey}));
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        // One pair of buffers serves as input and output, so each block is processed in place.
        std::vector<float> left(kBlock, 0.1f), right(kBlock, 0.1f);
        while (!stop.load()) {
            const DenormalGuard guard;
            // Counts only the blocks for which the controller returns true.
            if (controller.ProcessBlock({left.data(), right.data()}, {left.data(), right.data()}, kBlock))
                ++blocks;
        }
    });
    for (int i = 0; i < 200; ++i) {
        Send({{"type", "tuner"}, {"action", (i % 2) == 0 ? "start" : "stop"}});
        // Runs from 430 to 449, inside the limits of 400 and 480.
        Send({{"type", "setTunerReference"}, {"frequency", 430 + i % 20}});
        Send({{"type", "setNodeParam"}, {"nodeId", "node1"}, {"key", "gainDb"}, {"value", -0.01 * i}});
        // The key is new on each pass, so the node's parameters gain names while blocks run,
        // instead of only changing values.
        Send({{"type", "setNodeParam"}, {"nodeId", "node2"}, {"key", "newKey" + std::to_string(i)}, {"value", i}});
        Send({{"type", "setNodeEnabled"}, {"nodeId", "node2"}, {"enabled", (i % 3) != 0}});
        Send({{"type", "setInputMode"}, {"inputChannel", i % 2}});
        controller.ProcessTimerTick();
        if (i % 20 == 0) {
            // Waits until the audio thread has caught up, one more block per 20 passes: none at 0,
            // one at 20, nine at 180. Without this the loop could finish before the other thread
            // ran at all, and nothing would overlap.
            while (blocks.load() < i / 20)
                std::this_thread::yield();
        }
    }
    // Set before the join, or the thread would never leave its loop. The join must come before the
    // end of the test, because the thread uses local variables by reference.
    stop = true;
    audio.join();
    EXPECT_GT(blocks.load(), 0);
    // The preset must still be the only active one after all the changes.
    EXPECT_EQ(controller.GetMixer().GetActivePresetIds(), std::vector<std::string>{"rig"});
}

} // namespace
} // namespace guitarfx::testing
