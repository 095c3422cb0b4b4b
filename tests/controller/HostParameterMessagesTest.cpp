/*
 * Plays the page's part: sends JSON messages that set host parameters, single settings of the
 * global chain or the chain as a whole, then compares replies, host parameter values, the stored
 * configuration and the running processors. The first group of tests works on the one controller
 * of its fixture, and its tables run in order on it, so settings add up from row to row. The
 * second group starts controllers of its own and follows edits, above all of the gate's threshold,
 * through node edits, a scene switch and a restart.
 */
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <utility>

#include <gtest/gtest.h>

#include "controller/PluginController.h"
#include "engine/GlobalChainConfig.h"
#include "engine/PresetFile.h"
#include "engine/PresetJson.h"
#include "tests/controller/ControllerTestSupport.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;

class HostParameterMessages : public ControllerMessageTest {
protected:
    void SetParameter(const std::string& name, double value) {
        Send({{"type", "setParameter"}, {"name", name}, {"value", value}});
    }
    void SetChainParam(const std::string& path, const json& value) {
        Send({{"type", "setGlobalChainParam"}, {"path", path}, {"value", value}});
    }
    // Gives NaN for a key the stage does not hold. NaN equals nothing, itself included, so a
    // comparison with it is a plain test failure, where params.at() would throw.
    double StageParam(const std::string& nodeId, const std::string& key) const {
        const auto& params = StoredStage(nodeId).params;
        const auto found = params.find(key);
        return found != params.end() ? found->second : std::nan("");
    }
    std::vector<double> AllHostParameters() const {
        std::vector<double> values;
        for (int i = 0; i < PluginController::kHostParameterCount; ++i)
            values.push_back(controller.GetHostParameter(i));
        return values;
    }
    // The preset goes through its serialised text and back to JSON, the form a message carries, so
    // a setting lost in serialising would be lost here too.
    void LoadPreset(const Preset& preset) {
        Send({{"type", "loadPreset"}, {"preset", json::parse(SerializePreset(preset))}});
    }
};

TEST_F(HostParameterMessages, EachNameStoresItsValueAndReachesItsStage) {
    struct Case {
        const char* name;
        double value;
        // The parameter's place both in GetHostParameter and in the "parameters" array of the
        // state.
        int index;
        std::function<void()> check;
    };
    // The host parameter keeps the value as sent while the stage gets it converted: transpose 2.9
    // stays 2.9 but is 2 in the stage, since the fraction is cut towards zero, and -2.9 gives -2.
    // A delay of 500 becomes 100 in the stage. A switch is on only above one half, so 0.51 turns
    // the gate on and 0.5 turns it off again. Transpose 0.4 cuts to 0 and switches off the stage
    // that the row with 2.9 had switched on.
    const Case cases[] = {
        {"mix", 0.7, 6, [] {}},
        {"transpose", 2.9, 9,
         [&] {
             EXPECT_TRUE(StoredStage(kGlobalTransposeNodeId).enabled);
             EXPECT_EQ(StageParam(kGlobalTransposeNodeId, "semitones"), 2.0);
         }},
        {"transpose", -2.9, 9, [&] { EXPECT_EQ(StageParam(kGlobalTransposeNodeId, "semitones"), -2.0); }},
        {"transpose", 20.0, 9, [&] { EXPECT_EQ(StageParam(kGlobalTransposeNodeId, "semitones"), 12.0); }},
        // Limited before the integer cast: a huge value is +12, not the cast's wrap-around.
        {"transpose", 1e30, 9, [&] { EXPECT_EQ(StageParam(kGlobalTransposeNodeId, "semitones"), 12.0); }},
        {"transpose", -1e30, 9, [&] { EXPECT_EQ(StageParam(kGlobalTransposeNodeId, "semitones"), -12.0); }},
        {"transpose", 0.4, 9,
         [&] {
             EXPECT_FALSE(StoredStage(kGlobalTransposeNodeId).enabled);
             EXPECT_EQ(StageParam(kGlobalTransposeNodeId, "semitones"), 0.0);
         }},
        {"gateEnabled", 0.51, 4, [&] { EXPECT_TRUE(StoredStage(kGlobalGateNodeId).enabled); }},
        {"gateEnabled", 0.5, 4, [&] { EXPECT_FALSE(StoredStage(kGlobalGateNodeId).enabled); }},
        {"gateThreshold", -45.0, 5, [&] { EXPECT_EQ(StageParam(kGlobalGateNodeId, "thresholdDb"), -45.0); }},
        {"doublerEnabled", 1.0, 7, [&] { EXPECT_TRUE(StoredStage(kGlobalDoublerNodeId).enabled); }},
        {"doublerDelay", 500.0, 8, [&] { EXPECT_EQ(StageParam(kGlobalDoublerNodeId, "time"), 100.0); }},
        {"eqEnabled", 0.9, 11, [&] { EXPECT_TRUE(StoredStage(kGlobalEqNodeId).enabled); }},
        {"eqLowFreq", 90.0, 13, [&] { EXPECT_EQ(StageParam(kGlobalEqNodeId, "lowFreq"), 90.0); }},
        {"eqLowMidQ", 2.5, 16, [&] { EXPECT_EQ(StageParam(kGlobalEqNodeId, "lowMidQ"), 2.5); }},
        {"eqHighGain", -4.0, 20, [&] { EXPECT_EQ(StageParam(kGlobalEqNodeId, "highGain"), -4.0); }},
        // No slot holds a neural amp: stored, and nothing else happens.
        {"drive", 3.0, 2, [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        const json chainBefore = ChainDocument();
        SetParameter(c.name, c.value);
        EXPECT_EQ(controller.GetHostParameter(c.index), c.value);
        EXPECT_TRUE(controller.IsHostParameterSet(c.index));
        c.check();
        // Parameters 6 (mix) and 2 (drive) set nothing in the global chain, so the document must
        // equal the one taken just before the message.
        if (c.index == 6 || c.index == 2) {
            EXPECT_EQ(ChainDocument(), chainBefore);
        }
        EXPECT_EQ(json::parse(controller.GetState())["parameters"][c.index], c.value);
    }
    EXPECT_TRUE(Replies("error").empty());
}

TEST_F(HostParameterMessages, UnknownNamesAndWrongTypesChangeNothing) {
    // Starts from a value other than 0: a refused "-10" or true that still reset the threshold
    // would show against -30.
    SetParameter("gateThreshold", -30.0);
    const std::vector<double> before = AllHostParameters();
    const json chainBefore = ChainDocument();
    // Unknown names are ignored; a value or name of the wrong kind is answered with one error.
    const std::pair<json, bool> messages[] = {
        {{{"type", "setParameter"}, {"name", "Mix"}, {"value", 1.0}}, false},
        {{{"type", "setParameter"}, {"name", ""}, {"value", 1.0}}, false},
        {{{"type", "setParameter"}, {"value", 1.0}}, false},
        {{{"type", "setParameter"}, {"name", "gateThreshold"}, {"value", "-10"}}, true},
        {{{"type", "setParameter"}, {"name", "gateThreshold"}, {"value", true}}, true},
        {{{"type", "setParameter"}, {"name", 5}, {"value", 1.0}}, true},
    };
    // Names are matched with their case, so "Mix" is not "mix". A message without a name counts as
    // an unknown name and stays unanswered, while the number 5 as a name is of the wrong kind and
    // gets an error.
    for (const auto& [message, answered] : messages) {
        SCOPED_TRACE(message.dump());
        sandbox.host.ClearPostedTexts();
        Send(message);
        EXPECT_EQ(AllHostParameters(), before);
        EXPECT_EQ(ChainDocument(), chainBefore);
        const std::vector<json> replies = sandbox.host.Messages();
        // Messages of any type are counted, so an ignored name may not even cause a state update.
        // ASSERT_EQ also keeps replies[0] below from reading an empty list.
        ASSERT_EQ(replies.size(), answered ? 1u : 0u);
        if (answered) {
            EXPECT_TRUE(IsFailureOf(replies[0], "setParameter")) << replies[0];
        }
    }
}

TEST_F(HostParameterMessages, ChainPathsConvertTheirValue) {
    struct Case {
        const char* path;
        json value;
        const char* nodeId;
        const char* key;
        double expected;
    };
    // The path's last part is not always the stage's key: gate.threshold is kept as thresholdDb
    // and doubler.delay as time. Semitones lose their fraction, 3.9 giving 3 and -3.9 giving -3,
    // and stop at 12 for 1e300. The doubler's values are limited too: a delay of 0.1 becomes 0.5
    // and a mix of 2 becomes 1.
    const Case cases[] = {
        {"transpose.semitones", 3.9, kGlobalTransposeNodeId, "semitones", 3.0},
        {"transpose.semitones", -3.9, kGlobalTransposeNodeId, "semitones", -3.0},
        {"transpose.semitones", true, kGlobalTransposeNodeId, "semitones", 1.0},
        {"transpose.semitones", 1e300, kGlobalTransposeNodeId, "semitones", 12.0},
        {"gate.threshold", -40, kGlobalGateNodeId, "thresholdDb", -40.0},
        {"gate.attack", 3.5, kGlobalGateNodeId, "attackMs", 3.5},
        {"gate.release", 120, kGlobalGateNodeId, "releaseMs", 120.0},
        {"gate.hold", 15, kGlobalGateNodeId, "hold", 15.0},
        {"doubler.delay", 0.1, kGlobalDoublerNodeId, "time", 0.5},
        {"doubler.mix", 2, kGlobalDoublerNodeId, "mix", 1.0},
        {"doubler.detune", 7, kGlobalDoublerNodeId, "detune", 7.0},
        {"eq.highMidQ", 0.8, kGlobalEqNodeId, "highMidQ", 0.8},
        {"eq.lowMidFreq", 400, kGlobalEqNodeId, "lowMidFreq", 400.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.value.dump());
        SetChainParam(c.path, c.value);
        EXPECT_EQ(StageParam(c.nodeId, c.key), c.expected);
    }
    // The gate keeps one spelling of each setting: the one its definition uses.
    for (const char* shortKey : {"threshold", "attack", "release"})
        EXPECT_EQ(StoredStage(kGlobalGateNodeId).params.count(shortKey), 0u) << shortKey;

    // The input gain is a field of the configuration itself, not a parameter of a stage, so
    // StageParam cannot read it.
    SetChainParam("input.gain", 4.5);
    EXPECT_EQ(controller.GetMixer().GetGlobalChainConfig().inputGain, 4.5);
    SetChainParam("eq.enabled", true);
    EXPECT_TRUE(StoredStage(kGlobalEqNodeId).enabled);

    // No paths for the Q of the outer bands; nothing of the host parameters is touched.
    const json chainBefore = ChainDocument();
    // Paths are matched whole and with their case: "gate" alone and "Gate.enabled" name no setting
    // and leave the chain as it is.
    for (const char* path : {"eq.lowQ", "eq.highQ", "gate", "Gate.enabled", ""})
        SetChainParam(path, 1.0);
    EXPECT_EQ(ChainDocument(), chainBefore);
    EXPECT_EQ(AllHostParameters(), std::vector<double>(PluginController::kHostParameterCount, 0.0));
}

TEST_F(HostParameterMessages, AValueOfTheWrongKindThrowsChangesNothingAndReleasesTheMutex) {
    const json chainBefore = ChainDocument();
    // What counts as a wrong kind depends on the setting. gate.threshold refuses true, though
    // transpose.semitones takes it as 1 in the test above; gate.enabled refuses the number 1 and
    // wants a boolean. A missing value is refused like a wrong one.
    const json messages[] = {
        {{"type", "setGlobalChainParam"}, {"path", "gate.enabled"}, {"value", 1}},
        {{"type", "setGlobalChainParam"}, {"path", "gate.enabled"}},
        {{"type", "setGlobalChainParam"}, {"path", "gate.threshold"}, {"value", true}},
        {{"type", "setGlobalChainParam"}, {"path", "gate.threshold"}, {"value", "-40"}},
        {{"type", "setGlobalChainParam"}, {"path", "gate.threshold"}, {"value", nullptr}},
        {{"type", "setGlobalChainParam"}, {"path", "transpose.semitones"}, {"value", "3"}},
        {{"type", "setGlobalChainParam"}, {"path", "limiter.enabled"}, {"value", "yes"}},
        {{"type", "setGlobalChainParam"}, {"path", 7}, {"value", true}},
    };
    for (const json& message : messages) {
        SCOPED_TRACE(message.dump());
        sandbox.host.ClearPostedTexts();
        Send(message);
        EXPECT_EQ(ChainDocument(), chainBefore);
        EXPECT_FALSE(controller.GetMixer().limiterEnabled.load());
        // A block has to run right after each refusal: a mutex left locked by the exception would
        // show here.
        EXPECT_TRUE(BlockRuns());
        const std::vector<json> replies = sandbox.host.Messages();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_TRUE(IsFailureOf(replies[0], "setGlobalChainParam")) << replies[0];
    }
}

TEST_F(HostParameterMessages, OnlyTransposeRowsReportLatency) {
    struct Step {
        json message;
        bool reports;
    };
    // The steps build on each other: transpose is set to 3, then switched off, and the semitones
    // sent after that still have to be reported. The gate, doubler, eq, mix and output settings
    // must stay silent.
    const Step steps[] = {
        {{{"type", "setParameter"}, {"name", "gateThreshold"}, {"value", -50}}, false},
        {{{"type", "setParameter"}, {"name", "doublerEnabled"}, {"value", 1}}, false},
        {{{"type", "setParameter"}, {"name", "transpose"}, {"value", 3}}, true},
        {{{"type", "setParameter"}, {"name", "mix"}, {"value", 0.5}}, false},
        {{{"type", "setGlobalChainParam"}, {"path", "transpose.enabled"}, {"value", false}}, true},
        {{{"type", "setGlobalChainParam"}, {"path", "transpose.semitones"}, {"value", 5}}, true},
        {{{"type", "setGlobalChainParam"}, {"path", "gate.enabled"}, {"value", true}}, false},
        {{{"type", "setGlobalChainParam"}, {"path", "output.gain"}, {"value", -3}}, false},
        {{{"type", "setGlobalChainParam"}, {"path", "eq.lowGain"}, {"value", 2}}, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.message.dump());
        // The counter runs on from step to step, so the difference is what this one message
        // caused. Exactly one is expected, so a notice given twice fails as well.
        const int before = sandbox.host.latencyNotices.load();
        Send(step.message);
        EXPECT_EQ(sandbox.host.latencyNotices.load() - before, step.reports ? 1 : 0);
    }
}

TEST_F(HostParameterMessages, OutputGainAndLimiterAreTheMixersOwnSwitches) {
    // This gain of 2 is there to be replaced. output.gain is in decibels and the mixer's gain is a
    // factor: 10^(-6/20) is about 0.501. Had the two been multiplied, the result would be about
    // 1.002.
    Send({{"type", "setMasterGain"}, {"gain", 2.0}});
    SetChainParam("output.gain", -6);
    EXPECT_NEAR(controller.GetMixer().masterGain.load(), 0.501, 0.001);

    SetChainParam("limiter.enabled", true);
    EXPECT_TRUE(controller.GetMixer().limiterEnabled.load());
    // Kept in the stored configuration, so the page reads it back and a preset apply keeps it.
    Send({{"type", "getGlobalChain"}});
    EXPECT_EQ(OnlyReply("globalChain")["config"]["limiterEnabled"], true);
    LoadPreset(MakeChainPreset("rig", "Rig"));
    EXPECT_TRUE(controller.GetMixer().limiterEnabled.load());
    EXPECT_NEAR(controller.GetMixer().masterGain.load(), 0.501, 0.001);
}

TEST_F(HostParameterMessages, ChainSettingsSurviveAPresetLoad) {
    SetChainParam("gate.threshold", -40);
    SetChainParam("gate.enabled", true);
    // The gate was set by path and this one comes as a host parameter; both must end in the same
    // stored chain for the load to keep them.
    SetParameter("eqHighFreq", 6000);
    LoadPreset(MakeChainPreset("rig", "Rig"));
    EXPECT_EQ(StageParam(kGlobalGateNodeId, "thresholdDb"), -40.0);
    EXPECT_TRUE(StoredStage(kGlobalGateNodeId).enabled);
    EXPECT_EQ(StageParam(kGlobalEqNodeId, "highFreq"), 6000.0);
    // The running gate, rebuilt by the load, has them too.
    EffectProcessor* gate = controller.GetMixer().GetPreChain().GetNodeProcessor(kGlobalGateNodeId);
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(gate->GetParameter("thresholdDb"), -40.0);
}

TEST_F(HostParameterMessages, SlotParametersReachTheSlotsActiveNow) {
    // Loaded first, because the trims are expected in a slot that exists when the messages arrive.
    // They are read from that slot's own graph, not from the global chain.
    LoadPreset(MakeChainPreset("rig", "Rig"));
    SetParameter("inputTrim", -4.0);
    SetParameter("outputTrim", 2.0);
    const MultiPresetMixer::PresetSlot* slot = controller.GetMixer().FindSlot("rig");
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->graph.inputTrimDb.load(), -4.0);
    EXPECT_EQ(slot->graph.outputTrimDb.load(), 2.0);
}

TEST_F(HostParameterMessages, GetAndSetTheWholeChain) {
    // Without a config the message works as a question: the reply carries the chain as it stands.
    Send({{"type", "setGlobalChain"}});
    EXPECT_EQ(OnlyReply("globalChain")["config"], ChainDocument());

    sandbox.host.ClearPostedTexts();
    GlobalChainConfig config;
    config.inputGain = -2.0;
    config.monoMode = true;
    config.inputChannel = 1;
    json document;
    to_json(document, config);
    Send({{"type", "setGlobalChain"}, {"config", document}});
    const json reply = OnlyReply("globalChain");
    EXPECT_EQ(reply["config"]["inputGain"], -2.0);
    EXPECT_EQ(reply["config"]["monoMode"], true);
    // Being stored is not enough: the mono mode and the input channel are also read from the
    // mixer's running switches.
    EXPECT_TRUE(controller.GetMixer().monoMode.load());
    EXPECT_EQ(controller.GetMixer().inputChannel.load(), 1);

    // A configuration that does not read changes nothing and is answered with one error.
    const json before = ChainDocument();
    // One is no object at all, the other an object with a field of the wrong type.
    for (const json& bad : {json(5), json{{"inputGain", "loud"}}}) {
        sandbox.host.ClearPostedTexts();
        Send({{"type", "setGlobalChain"}, {"config", bad}});
        EXPECT_EQ(ChainDocument(), before);
        EXPECT_TRUE(BlockRuns());
        const std::vector<json> replies = sandbox.host.Messages();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_TRUE(IsFailureOf(replies[0], "setGlobalChain")) << replies[0];
    }
}

// The three ways the user sets the global gate's threshold.
struct ThresholdEdit {
    const char* name;
    std::function<void(PluginController&, double)> send;
};

void SendTo(PluginController& to, const json& message) { to.HandleMessage(message.dump()); }

const ThresholdEdit kThresholdEdits[] = {
    {"setGlobalChainParam",
     [](PluginController& to, double db) {
         SendTo(to, {{"type", "setGlobalChainParam"}, {"path", "gate.threshold"}, {"value", db}});
     }},
    {"setParameter",
     [](PluginController& to, double db) {
         SendTo(to, {{"type", "setParameter"}, {"name", "gateThreshold"}, {"value", db}});
     }},
    {"setGlobalChain",
     [](PluginController& to, double db) {
         // Takes the configuration as it stands, changes one value and sends the whole back, so
         // the other settings travel unchanged. The pre chain must hold a gate stage for this.
         GlobalChainConfig config = to.GetMixer().GetGlobalChainConfig();
         config.preChainGraph.FindNode(kGlobalGateNodeId)->params["thresholdDb"] = db;
         json document;
         to_json(document, config);
         SendTo(to, {{"type", "setGlobalChain"}, {"config", document}});
     }},
};

// NaN for a chain without a gate, so comparisons with it fail. A gate without thresholdDb makes
// at() throw, which ends the test as failed.
double GateThreshold(const GlobalChainConfig& config) {
    const GraphNode* gate = config.preChainGraph.FindNode(kGlobalGateNodeId);
    return gate != nullptr ? gate->params.at("thresholdDb") : std::nan("");
}

// What the stored configuration says, and what the running gate does.
std::pair<double, double> StoredAndPlayingThreshold(const PluginController& of) {
    // Comparing both numbers at once catches an edit that reaches the configuration but not the
    // processor, or the reverse.
    const EffectProcessor* gate = of.GetMixer().GetPreChain().GetNodeProcessor(kGlobalGateNodeId);
    return {GateThreshold(of.GetMixer().GetGlobalChainConfig()),
            gate != nullptr ? gate->GetParameter("thresholdDb") : std::nan("")};
}

Preset TwoScenes(const std::string& id) {
    Preset preset = MakeChainPreset(id, "Scenes");
    // The verse copies the preset's own graph, so this must come after the graph is filled. The
    // chorus gets a graph of two gain stages instead.
    preset.scenes.push_back({.id = "verse", .title = "Verse", .graph = preset.graph});
    preset.scenes.push_back(
        {.id = "chorus", .title = "Chorus", .graph = MakeChainPreset(id, "", {kGainTypeKey, kGainTypeKey}).graph});
    return preset;
}

class GlobalChainEdits : public ::testing::Test {
protected:
    // As the application starts: the constructor initialises, the host hands its state back, then
    // the device starts.
    std::unique_ptr<PluginController> Start(const std::string& hostState = {}) {
        auto started = std::make_unique<PluginController>(sandbox.host);
        started->Initialize();
        if (!hostState.empty())
            started->SetState(hostState);
        started->PrepareToPlay(48000.0, 256);
        SendTo(*started, {{"type", "uiReady"}});
        return started;
    }

    // A member of the fixture, so it outlives the controllers, which are locals of the tests and
    // use its host.
    ControllerSandbox sandbox;
};

// A preset saved with the chain (gate at -50) is edited to -30: whatever applies the preset again
// plays -30, while the saved file keeps -50 and a preset with a chain of its own still brings it.
TEST_F(GlobalChainEdits, TheLatestEditPlaysThroughReappliesSceneSwitchesAndRestarts) {
    struct FollowUp {
        const char* name;
        // Gets the pointer itself by reference, because the restart replaces the controller and
        // the test goes on with the new one.
        std::function<void(std::unique_ptr<PluginController>&)> run;
    };
    const FollowUp followUps[] = {
        {"a node edit",
         [](std::unique_ptr<PluginController>& playing) {
             // Counting the nodes proves that the edit was taken; a refused one might apply
             // nothing again, and the later checks would then pass for no reason.
             const std::size_t nodes = playing->GetCurrentPreset()->graph.nodes.size();
             SendTo(*playing, {{"type", "addSignalPathNode"}, {"effectType", kGainTypeKey}, {"insertAfter", "node1"}});
             EXPECT_EQ(playing->GetCurrentPreset()->graph.nodes.size(), nodes + 1);
         }},
        {"a scene switch with the page's copy",
         [this](std::unique_ptr<PluginController>& playing) {
             // Cleared first, so that the state found below was published after the threshold
             // edit. The last one is sent back with another sceneId, as a page does that holds its
             // own copy of the preset.
             sandbox.host.ClearPostedTexts();
             playing->ProcessTimerTick();
             const std::vector<json> published = sandbox.host.MessagesOfType("state");
             ASSERT_FALSE(published.empty());
             SendTo(*playing, {{"type", "loadPreset"},
                               {"preset", published.back()["preset"]},
                               {"presetId", published.back()["activePresetId"]},
                               {"sceneId", "chorus"}});
             EXPECT_EQ(playing->GetActiveSceneId(), "chorus");
         }},
        {"a close and a restart",
         [this](std::unique_ptr<PluginController>& playing) {
             // The state has to be taken while the old controller lives. reset() then ends it
             // before Start builds the next; the assignment alone would leave two controllers on
             // one host for a while.
             const std::string closing = playing->GetState();
             playing.reset();
             playing = Start(closing);
             EXPECT_EQ(playing->GetCurrentPreset()->id, "kept");
         }},
    };
    Preset other = MakeChainPreset("other", "Other");
    other.globalSignalChain = GlobalChainConfig{};
    other.globalSignalChain->preChainGraph = MakeDefaultPreChain();
    other.globalSignalChain->postChainGraph = MakeDefaultPostChain();
    // A threshold of -70 differs from the saved -50 and the edited -30, so the number found tells
    // which chain is in force.
    other.globalSignalChain->preChainGraph.FindNode(kGlobalGateNodeId)->params["thresholdDb"] = -70.0;

    for (const ThresholdEdit& edit : kThresholdEdits) {
        for (const FollowUp& followUp : followUps) {
            SCOPED_TRACE(std::string(edit.name) + ", then " + followUp.name);
            std::unique_ptr<PluginController> playing = Start();
            SendTo(*playing, {{"type", "loadPreset"}, {"preset", json::parse(SerializePreset(TwoScenes("rig")))}});
            SendTo(*playing, {{"type", "setGlobalChainParam"}, {"path", "gate.threshold"}, {"value", -50}});
            // With includeGlobalSignalChain the saved preset owns a chain, which the checks of the
            // file and of GetCurrentPreset() below read.
            SendTo(*playing, {{"type", "savePreset"}, {"name", "Kept"}, {"presetId", "kept"},
                              {"includeGlobalSignalChain", true}});
            ASSERT_EQ(GateThreshold(*LoadPresetFile(sandbox.UserPresets() / "kept.json")->globalSignalChain), -50.0);
            edit.send(*playing, -30.0);
            // Checked before the follow-up too, so a failure after it belongs to the follow-up and
            // not to the edit.
            ASSERT_EQ(StoredAndPlayingThreshold(*playing), std::make_pair(-30.0, -30.0));

            followUp.run(playing);
            EXPECT_EQ(StoredAndPlayingThreshold(*playing), std::make_pair(-30.0, -30.0));
            EXPECT_EQ(GateThreshold(*playing->GetCurrentPreset()->globalSignalChain), -30.0);
            // Only a save writes the file.
            EXPECT_EQ(GateThreshold(*LoadPresetFile(sandbox.UserPresets() / "kept.json")->globalSignalChain), -50.0);

            // The reverse case: an edit that won over any preset would leave -30 even here.
            SendTo(*playing, {{"type", "loadPreset"}, {"preset", json::parse(SerializePreset(other))}});
            EXPECT_EQ(StoredAndPlayingThreshold(*playing), std::make_pair(-70.0, -70.0));
        }
    }
}

// The edit plays and stays in the host state's chain, but a preset without a chain of its own gets
// none from it.
TEST_F(GlobalChainEdits, APresetWithoutAChainOfItsOwnStaysWithout) {
    std::unique_ptr<PluginController> playing = Start();
    const Preset plain = MakeChainPreset("plain", "Plain");
    SendTo(*playing, {{"type", "loadPreset"}, {"preset", json::parse(SerializePreset(plain))}});
    double db = -30.0;
    for (const ThresholdEdit& edit : kThresholdEdits) {
        SCOPED_TRACE(edit.name);
        // The edits send -31, -32 and -33, so one without effect cannot pass on the value its
        // predecessor left.
        db -= 1.0;
        edit.send(*playing, db);
        SendTo(*playing, {{"type", "addSignalPathNode"}, {"effectType", kGainTypeKey}, {"insertAfter", "node1"}});
        EXPECT_EQ(StoredAndPlayingThreshold(*playing), std::make_pair(db, db));
        EXPECT_FALSE(playing->GetCurrentPreset()->globalSignalChain.has_value());
        const json state = json::parse(playing->GetState());
        EXPECT_FALSE(state["preset"].contains("globalSignalChain"));
        EXPECT_EQ(GateThreshold(state["globalSignalChain"].get<GlobalChainConfig>()), db);
    }
}

// The mixer's own options are kept in the same configuration: set by the page, they stay through a
// re-apply of a preset that carries a chain.
TEST_F(GlobalChainEdits, TheMixersOptionsStayThroughAReapply) {
    std::unique_ptr<PluginController> playing = Start();
    Preset rig = MakeChainPreset("rig", "Rig");
    // The preset starts with a chain of default settings. The messages after the load change
    // options that the configuration also holds, and the node edit then applies the preset again:
    // were the options kept in the mixer alone, the preset's defaults would come back.
    rig.globalSignalChain = GlobalChainConfig{};
    SendTo(*playing, {{"type", "loadPreset"}, {"preset", json::parse(SerializePreset(rig))}});
    SendTo(*playing, {{"type", "setMasterGain"}, {"gain", 0.5}});
    SendTo(*playing, {{"type", "setLimiterEnabled"}, {"enabled", true}});
    SendTo(*playing, {{"type", "setInputMode"}, {"monoMode", true}, {"inputChannel", 1}});
    SendTo(*playing, {{"type", "setAutoLevel"}, {"autoInput", true}});
    SendTo(*playing, {{"type", "addSignalPathNode"}, {"effectType", kGainTypeKey}, {"insertAfter", "node1"}});
    const MultiPresetMixer& mixer = playing->GetMixer();
    EXPECT_NEAR(mixer.masterGain.load(), 0.5, 1e-12);
    EXPECT_TRUE(mixer.limiterEnabled.load());
    EXPECT_TRUE(mixer.monoMode.load());
    EXPECT_EQ(mixer.inputChannel.load(), 1);
    EXPECT_TRUE(mixer.autoLevelInput.load());
    // The preset's chain and that of the host state have to agree in full, so an option written to
    // just one of them fails here.
    EXPECT_EQ(json::parse(playing->GetState())["preset"]["globalSignalChain"],
              json::parse(playing->GetState())["globalSignalChain"]);
}

} // namespace
} // namespace guitarfx::testing
