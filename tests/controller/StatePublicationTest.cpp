/*
 * Drives a PluginController with JSON messages and hand-called timer ticks, then checks which
 * messages reach the sandbox host, in what order and how often. Messages go in through Send, while
 * TickTypes empties the host's record, runs the ticks and returns the types they posted. Tests
 * read the bodies from that same record, so a body has to be fetched before the next TickTypes
 * call wipes it. Tuner and test-tone results take a longer path: audio blocks run first and the
 * following tick publishes what they found.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/PluginController.h"
#include "engine/DenormalGuard.h"
#include "tests/controller/ControllerTestSupport.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;

using Types = std::vector<std::string>;

class StatePublication : public ::testing::Test {
protected:
    void Send(const json& message) { controller.HandleMessage(message.dump()); }
    Types TickTypes(int ticks = 1) {
        // Whatever an earlier Send posted directly is dropped here, so the result holds only what
        // the ticks themselves posted.
        sandbox.host.ClearPostedTexts();
        for (int i = 0; i < ticks; ++i)
            controller.ProcessTimerTick();
        return sandbox.host.MessageTypes();
    }
    int CountOf(const Types& types, const std::string& type) {
        return static_cast<int>(std::count(types.begin(), types.end(), type));
    }

    // Declared before the controller, which is constructed with sandbox.host: members are built in
    // this order and destroyed in reverse, so the host outlives its user.
    ControllerSandbox sandbox;
    PluginController controller{sandbox.host};
};

TEST_F(StatePublication, NothingIsPublishedBeforeThePageIsReady) {
    // The first tick consumes the dirty flag set at construction without sending.
    EXPECT_TRUE(controller.IsStateDirty());
    EXPECT_EQ(TickTypes(), Types{});
    EXPECT_FALSE(controller.IsStateDirty());
    Send({{"type", "requestState"}});
    EXPECT_EQ(TickTypes(), Types{});
    EXPECT_EQ(sandbox.host.latencyNotices.load(), 0);
}

TEST_F(StatePublication, UiReadyThenOneTickSendsStateCatalogueAndLatency) {
    // Uses up the dirty flag from construction; the dirty state checked after uiReady can then
    // only come from that message.
    controller.ProcessTimerTick();
    Send({{"type", "uiReady"}});
    EXPECT_TRUE(controller.IsUiReady());
    EXPECT_TRUE(controller.IsStateDirty());
    // The comparison covers order and extras too. This test runs four ticks in all, so the level
    // message due on the sixth can't slip into an exact list.
    EXPECT_EQ(TickTypes(), (Types{"state", "compositeLibrary", "effectCatalog"}));
    EXPECT_EQ(sandbox.host.latencyNotices.load(), 1);
    EXPECT_EQ(TickTypes(), Types{});

    // However many requests arrive within one tick, one "state" answers them.
    Send({{"type", "requestState"}});
    Send({{"type", "requestState"}});
    Send({{"type", "requestState"}});
    EXPECT_EQ(TickTypes(), (Types{"state", "compositeLibrary", "effectCatalog"}));
    EXPECT_EQ(sandbox.host.latencyNotices.load(), 2);
}

TEST_F(StatePublication, StateMembersWithAndWithoutACurrentPreset) {
    Send({{"type", "uiReady"}});
    TickTypes();
    const json bare = sandbox.host.MessagesOfType("state").at(0);
    for (const char* member : {"appSettings", "uiSettings", "uiViewState", "globalSignalChain", "resourceLibrary",
                               "activePresetIds", "mixer", "metronome", "environment", "blendLibrary",
                               "riffLibrary"}) {
        EXPECT_TRUE(bare.contains(member)) << member;
    }
    // These have to be missing altogether: contains() is also true for a key whose value is null.
    for (const char* member : {"preset", "activePresetId", "activeSceneId"})
        EXPECT_FALSE(bare.contains(member)) << member;
    EXPECT_EQ(bare.at("environment"),
              json({{"standalone", true}, {"version", "1.0.3"}, {"os", "Windows"}, {"cpu", "x64"}}));
    EXPECT_EQ(bare.at("mixer").at("masterGain"), 1.0);
    EXPECT_EQ(bare.at("mixer").at("limiterEnabled"), false);
    EXPECT_EQ(bare.at("metronome").at("source"), "app");
    EXPECT_EQ(bare.at("metronome").at("bpm"), 120.0);

    controller.ApplyPreset(MakeChainPreset("rig", "Rig"));
    controller.GetMixer().SetPresetPan("rig", -0.5);
    Send({{"type", "requestState"}});
    TickTypes();
    const json state = sandbox.host.MessagesOfType("state").at(0);
    EXPECT_EQ(state.at("preset").at("name"), "Rig");
    EXPECT_EQ(state.at("activeSceneId"), "scene-1");
    EXPECT_EQ(state.at("activePresetIds"), json({"rig"}));
    EXPECT_EQ(state.at("mixer").at("presets").at("rig"),
              json({{"name", "Rig"}, {"mix", 1.0}, {"pan", -0.5}, {"mute", false}, {"solo", false}}));
    EXPECT_EQ(state.at("mixer").at("presetGraphs").at("rig").at("name"), "Rig");
}

TEST_F(StatePublication, PluginHostReportsTheHostTempo) {
    sandbox.host.standalone = false;
    // 97 differs from the 120 reported when standalone, so a fallback to the app's own tempo would
    // show.
    sandbox.host.hostBpm = 97.0;
    Send({{"type", "uiReady"}});
    TickTypes();
    const json metronome = sandbox.host.MessagesOfType("state").at(0).at("metronome");
    EXPECT_EQ(metronome.at("bpm"), 97.0);
    EXPECT_EQ(metronome.at("editable"), false);
    EXPECT_EQ(metronome.at("source"), "host");
}

TEST_F(StatePublication, PerformanceEveryThirtiethTickLevelsEverySixthWhileEnabled) {
    // No uiReady is sent: these two messages go out regardless, unlike "state". 60 ticks hold 60 /
    // 30 = 2 performance and 60 / 6 = 10 level messages, and both counts then start afresh.
    const Types first60 = TickTypes(60);
    EXPECT_EQ(CountOf(first60, "dspPerformance"), 2);
    EXPECT_EQ(CountOf(first60, "signalLevelDiagnostics"), 10);
    // The first figures come on the 30th and the 6th tick.
    EXPECT_EQ(CountOf(TickTypes(5), "signalLevelDiagnostics"), 0);
    EXPECT_EQ(CountOf(TickTypes(1), "signalLevelDiagnostics"), 1);

    // Three ticks into the next count, then switched off: the count waits where it is.
    TickTypes(3);
    Send({{"type", "setSignalDiagnosticsEnabled"}, {"enabled", false}});
    // These are ticks 70 to 93. The performance count keeps running and comes due at tick 90,
    // while the level count stays at 3.
    const Types whileOff = TickTypes(24);
    EXPECT_EQ(CountOf(whileOff, "signalLevelDiagnostics"), 0);
    EXPECT_EQ(CountOf(whileOff, "dspPerformance"), 1);
    Send({{"type", "setSignalDiagnosticsEnabled"}, {"enabled", true}});
    // The level count resumes at 3, so two ticks bring it to 5 and the third to 6. Had it
    // restarted at zero, six would be needed.
    EXPECT_EQ(CountOf(TickTypes(2), "signalLevelDiagnostics"), 0);
    EXPECT_EQ(CountOf(TickTypes(1), "signalLevelDiagnostics"), 1);
}

TEST_F(StatePublication, TunerResultsBetweenTicksGiveOneUpdate) {
    controller.ApplyPreset(MakeChainPreset("rig", "Rig"));
    controller.PrepareToPlay(48000.0, 256);
    controller.GetMixer().SetTunerEnabled(true);
    std::vector<float> left(256);
    std::vector<float> right(256);
    // 110 Hz for 32 blocks: several analyses before the next tick.
    for (int block = 0; block < 32; ++block) {
        for (int i = 0; i < 256; ++i) {
            // Time runs on from block to block, which keeps the sine free of phase jumps. The
            // buffers are refilled each time because ProcessBlock gets the same ones for input and
            // output.
            const double t = (block * 256 + i) / 48000.0;
            left[i] = right[i] = static_cast<float>(0.5 * std::sin(2.0 * 3.14159265358979 * 110.0 * t));
        }
        const DenormalGuard guard;
        ASSERT_TRUE(controller.ProcessBlock({left.data(), right.data()}, {left.data(), right.data()}, 256));
    }
    TickTypes();
    const auto updates = sandbox.host.MessagesOfType("tunerUpdate");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].at("noteName"), "A");
    EXPECT_EQ(updates[0].at("octave"), 2);
    EXPECT_EQ(updates[0].at("detected"), true);
    for (const char* member : {"frequency", "centOffset", "confidence"})
        EXPECT_TRUE(updates[0].at(member).is_number()) << member;
    // A second tick without new audio posts nothing: a result is published once.
    EXPECT_EQ(CountOf(TickTypes(), "tunerUpdate"), 0);
}

TEST_F(StatePublication, SignalPathTestResultFollowsTheTone) {
    controller.ApplyPreset(MakeChainPreset("rig", "Rig"));
    controller.PrepareToPlay(48000.0, 256);
    sandbox.host.sampleRate = 48000.0;
    Send({{"type", "runSignalPathTest"}, {"duration", 0.01}});
    std::vector<float> left(256);
    std::vector<float> right(256);
    // The tone lasts 0.01 s * 48000 = 480 samples, so two blocks of 256 (512 samples) carry it
    // past its end.
    for (int block = 0; block < 2; ++block)
        ASSERT_TRUE(controller.ProcessBlock({left.data(), right.data()}, {left.data(), right.data()}, 256));
    TickTypes();
    const auto results = sandbox.host.MessagesOfType("signalPathTestResult");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].at("frequency"), 440.0);
    EXPECT_EQ(results[0].at("sampleRate"), 48000.0);
    EXPECT_NEAR(results[0].at("duration").get<double>(), 0.01, 1e-12);
    // A full-scale sine has an RMS of sqrt(0.5), about 0.707, over whole periods. Here 440 * 0.01
    // = 4.4 periods are measured, hence the tolerance.
    EXPECT_NEAR(results[0].at("inputRMS").get<double>(), std::sqrt(0.5), 0.01);
    EXPECT_EQ(results[0].at("outputRMS").size(), 2u);

    // No sample rate from the host: nothing starts.
    sandbox.host.sampleRate = 0.0;
    Send({{"type", "runSignalPathTest"}});
    EXPECT_FALSE(controller.GetSignalPathTest().IsActive());
}

TEST_F(StatePublication, ErrorCarriesDetailOnlyWhenThereIsOne) {
    Send({{"type", "uiReady"}});
    controller.SendError("Failed to save preset", "");
    controller.SendError("Failed to load preset", "bad scene");
    // Once the page is ready errors are posted at once, so no tick is needed. Comparing whole
    // objects also catches an empty "detail" that should have been left out.
    const auto errors = sandbox.host.MessagesOfType("error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], json({{"type", "error"}, {"message", "Failed to save preset"}}));
    EXPECT_EQ(errors[1], json({{"type", "error"}, {"message", "Failed to load preset"}, {"detail", "bad scene"}}));
}

// Raised where no page listens yet (start-up, a host state, a tick): held, and posted in the order
// raised at the first "uiReady", once; a repeat of one still held is held once.
TEST_F(StatePublication, AnErrorRaisedBeforeUiReadyWaitsForItAndGoesOutOnce) {
    controller.SendError("First", "");
    controller.SendError("Second", "why");
    controller.SendError("First", "");
    controller.ProcessTimerTick();
    EXPECT_TRUE(sandbox.host.MessagesOfType("error").empty());

    Send({{"type", "uiReady"}});
    // The second uiReady would post the errors again if the first had not emptied the list.
    Send({{"type", "uiReady"}});
    const json first = {{"type", "error"}, {"message", "First"}};
    const json second = {{"type", "error"}, {"message", "Second"}, {"detail", "why"}};
    EXPECT_EQ(sandbox.host.MessagesOfType("error"), (std::vector<json>{first, second}));

    controller.SendError("Third", "");
    EXPECT_EQ(sandbox.host.MessagesOfType("error").size(), 3u);
}

// A name that is not UTF-8 cannot be written: the tick logs the failed step and goes on.
TEST_F(StatePublication, FailingTickStepIsCaughtAndTheTickGoesOn) {
    EffectDefinition badName;
    // 0xE9 opens a multi-byte UTF-8 sequence that never continues, and nlohmann's dump() throws on
    // such text by default.
    badName.name = "caf\xe9";
    const ScopedEffectType effect("zz-test-not-utf8", badName);
    Send({{"type", "uiReady"}});
    Types types;
    // "state" goes out before the catalogue fails. Over 30 ticks the periodic messages still
    // arrive, 30 / 30 = 1 and 30 / 6 = 5, and the single "state" with a cleared flag shows that
    // the failed step isn't retried on each tick.
    EXPECT_NO_THROW(types = TickTypes(30));
    EXPECT_EQ(CountOf(types, "state"), 1);
    EXPECT_EQ(CountOf(types, "effectCatalog"), 0);
    EXPECT_EQ(CountOf(types, "dspPerformance"), 1);
    EXPECT_EQ(CountOf(types, "signalLevelDiagnostics"), 5);
    EXPECT_FALSE(controller.IsStateDirty());
}

} // namespace
} // namespace guitarfx::testing
