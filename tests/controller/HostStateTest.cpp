/*
 * Checks that the JSON text a PluginController writes with GetState brings back the same sound and
 * settings when SetState reads it, and pins down what happens to documents that are partial, older
 * or broken. A typical test drives one controller with JSON messages, takes its state, and hands
 * that text to a second controller built on the same host, which stands for the next start. Other
 * tests restore hand-written documents into the running fixture controller, so what an earlier
 * restore left behind counts there. The results are read from the controller, its mixer, and the
 * messages and console text it produced.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/PluginController.h"
#include "engine/PresetJson.h"
#include "tests/controller/ControllerTestSupport.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;

using Ids = std::vector<std::string>;

// Goes through the serializer's text rather than building JSON by hand, so a preset embedded in a
// state has the form SerializePreset gives it.
json PresetDocument(const Preset& preset) { return json::parse(SerializePreset(preset)); }

// Scenes "verse" (one gain node) and "chorus" (two).
Preset TwoScenePreset(const std::string& id) {
    // The preset's own graph is also the graph of "verse". A restore that fell back to it while
    // "chorus" was wanted would show as a wrong node count.
    Preset preset = MakeChainPreset(id, "Scenes");
    preset.scenes.push_back({.id = "verse", .title = "Verse", .graph = preset.graph});
    // Only the graph of this second chain preset is used; its id and empty title are dropped.
    preset.scenes.push_back({.id = "chorus", .title = "Chorus", .graph = MakeChainPreset(id, "", {kGainTypeKey, kGainTypeKey}).graph});
    return preset;
}

class HostState : public ControllerMessageTest {
protected:
    // Parsed, so comparisons ignore formatting; tests that care about the exact text call GetState
    // themselves.
    json State() const { return json::parse(controller.GetState()); }
    void Restore(const json& document) { controller.SetState(document.dump()); }
    Ids Slots() const { return controller.GetMixer().GetActivePresetIds(); }
    // An unknown id records a failure naming it, then yields a default slot, so the caller's
    // remaining checks still run without reading an empty optional.
    MultiPresetMixer::PresetSlotInfo Slot(const std::string& id) const {
        const auto info = controller.GetMixer().GetPresetSlotInfo(id);
        EXPECT_TRUE(info.has_value()) << id;
        return info.value_or(MultiPresetMixer::PresetSlotInfo{});
    }
    // A second controller in the same sandbox, as the next start of the application.
    struct NextStart {
        // Prepares the controller but does not call Initialize; a test that needs it must do so
        // before SetState. The fixture's own controller stays alive beside this one and shares the
        // host.
        explicit NextStart(ControllerSandbox& sandbox) : controller(sandbox.host) {
            controller.PrepareToPlay(48000.0, 256);
        }
        PluginController controller;
    };
};

TEST_F(HostState, AFreshControllerWritesItsDefaultsAndReadsThemBack) {
    // Right after construction: not prepared, nothing loaded.
    PluginController fresh(sandbox.host);
    // The state must be complete before PrepareToPlay or Initialize has run, since GetState is
    // called here straight after construction.
    const json state = json::parse(fresh.GetState());
    EXPECT_EQ(state["version"], 1);
    EXPECT_FALSE(state.contains("preset"));
    EXPECT_EQ(state["presetId"], "");
    for (const char* member : {"appSettings", "uiSettings", "uiViewState"})
        EXPECT_EQ(state[member], json::object()) << member;
    // All 22 host parameters are written even though none was set. The empty "parametersSet" is
    // what tells a stored zero from a zero somebody chose.
    EXPECT_EQ(state["parameters"], json(std::vector<double>(22, 0.0)));
    EXPECT_EQ(state["parametersSet"], json::array());
    EXPECT_EQ(state["mixer"], json({{"masterGain", 1.0},
                                    {"limiterEnabled", false},
                                    {"activePresetIds", json::array()},
                                    {"presets", json::object()}}));
    // The chain that plays: the default stages, all off.
    EXPECT_EQ(state["globalSignalChain"]["preChainGraph"]["nodes"].size(), 4u);
    EXPECT_EQ(state["globalSignalChain"]["postChainGraph"]["nodes"].size(), 4u);

    PluginController next(sandbox.host);
    next.SetState(state.dump());
    // Compares text, not parsed JSON: GetState must write the compact form with sorted keys that
    // dump() gives, and a restore must add or drop nothing.
    EXPECT_EQ(next.GetState(), state.dump());
    // SetState marks the state dirty even when the document changes nothing.
    EXPECT_TRUE(next.IsStateDirty());
}

TEST_F(HostState, ARoundTripRestoresPresetSlotsMixerChainAndParameters) {
    controller.Initialize();
    // The file has to exist before "addActivePreset", which names the preset by its id alone.
    WritePresetFile(sandbox.UserPresets(), "second", MakeChainPreset("second", "Second"));
    // The message's presetId and the id inside the preset differ on purpose. The first becomes the
    // active preset id, the second the id of the mixer slot, and the restore has to keep them
    // apart.
    Send({{"type", "loadPreset"}, {"presetId", "page-id"}, {"preset", PresetDocument(MakeChainPreset("own", "Own"))}});
    Send({{"type", "addActivePreset"}, {"presetId", "second"}});
    Send({{"type", "setPresetMix"}, {"presetId", "second"}, {"value", 0.4}});
    Send({{"type", "setPresetPan"}, {"presetId", "own"}, {"value", -0.5}});
    Send({{"type", "setPresetMute"}, {"presetId", "second"}, {"value", true}});
    Send({{"type", "setMasterGain"}, {"gain", 0.8}});
    Send({{"type", "setLimiterEnabled"}, {"enabled", true}});
    // This and the edits around it move values off their defaults, so a member that is not
    // restored shows up as a difference.
    Send({{"type", "setGlobalChainParam"}, {"path", "gate.threshold"}, {"value", -42}});
    Send({{"type", "setParameter"}, {"name", "mix"}, {"value", 0.7}});
    Send({{"type", "setParameter"}, {"name", "inputTrim"}, {"value", -3}});
    Send({{"type", "uiViewStateChanged"}, {"viewState", {{"panel", "mixer"}}}});
    const json state = State();
    // Fatal, because the checks on the restored slots mean nothing unless both slots were in the
    // saved state.
    ASSERT_EQ(state["mixer"]["activePresetIds"], json(Ids{"own", "second"}));

    NextStart next(sandbox);
    next.controller.Initialize();
    next.controller.SetState(state.dump());
    // Compares the whole document, so a member that GetState writes and SetState loses is caught
    // without a check of its own.
    EXPECT_EQ(json::parse(next.controller.GetState()), state);
    EXPECT_EQ(next.controller.GetActivePresetId(), "page-id");
    EXPECT_EQ(next.controller.GetCurrentPresetSlotId(), "own");
    // Index 6 is the parameter that the message above addressed by the name "mix".
    EXPECT_EQ(next.controller.GetHostParameter(6), 0.7);
    // The trim was set, so it reaches the restored slots.
    EXPECT_EQ(next.controller.GetMixer().FindSlot("second")->graph.inputTrimDb.load(), -3.0);
    EXPECT_NEAR(next.controller.GetMixer().masterGain.load(), 0.8, 1e-12);
}

TEST_F(HostState, TextThatDoesNotParseOnlyMarksTheStateDirty) {
    // A value other than the default gain of 1.0, so a reset to defaults would differ from the
    // text kept in "before".
    Send({{"type", "setMasterGain"}, {"gain", 0.3}});
    const std::string before = controller.GetState();
    // The last two texts are valid JSON, but their root is not an object; they must be turned away
    // just like broken text.
    for (const char* text : {"", "not json", "{\"version\": 1,", "[1, 2]", "null"}) {
        SCOPED_TRACE(text);
        // The tick clears the dirty flag, so the flag seen after SetState was raised by that call
        // and not by an earlier round or the gain message.
        controller.ProcessTimerTick();
        ASSERT_FALSE(controller.IsStateDirty());
        controller.SetState(text);
        EXPECT_TRUE(controller.IsStateDirty());
        EXPECT_EQ(controller.GetState(), before);
    }
}

TEST_F(HostState, SettingsMergeIntoTheRunningOnes) {
    struct Case {
        const char* name;
        json document;
        json expected;
    };
    // "settings" is the older member name. When both members carry a key, the value from
    // "appSettings" stands: "red" over "blue". An "appSettings" that is no object, here 5, does
    // not keep "settings" from being read.
    const Case cases[] = {
        {"appSettings", {{"appSettings", {{"theme", "light"}}}}, {{"keep", 1}, {"theme", "light"}}},
        {"older documents", {{"settings", {{"theme", "blue"}}}}, {{"keep", 1}, {"theme", "blue"}}},
        {"appSettings wins", {{"appSettings", {{"theme", "red"}}}, {"settings", {{"theme", "blue"}}}},
         {{"keep", 1}, {"theme", "red"}}},
        {"not an object", {{"appSettings", 5}, {"settings", {{"other", true}}}}, {{"keep", 1}, {"other", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one controller, so each round first sets "keep" to 1 and the other two
        // keys to null. "keep" is in none of the documents: it survives only if the restore merges
        // instead of replacing.
        controller.HandleMessage(json{{"type", "setSetting"}, {"key", "keep"}, {"value", 1}}.dump());
        for (const char* key : {"theme", "other"})
            controller.HandleMessage(json{{"type", "setSetting"}, {"key", key}, {"value", nullptr}}.dump());
        Restore(c.document);
        // The default json() is null, so a key set to null and an absent key compare as equal.
        for (const char* key : {"keep", "theme", "other"})
            EXPECT_EQ(controller.GetAppSettings().value(key, json()), c.expected.value(key, json())) << key;
    }
    // UI settings: the stored object, else derived from the merged settings.
    Restore({{"uiSettings", {{"zoom", 1.25}}}, {"uiViewState", {{"tab", 2}}}});
    EXPECT_EQ(controller.GetUiSettings(), json({{"zoom", 1.25}}));
    EXPECT_EQ(controller.GetUiViewState(), json({{"tab", 2}}));
    // This document has no "uiSettings" and a "uiViewState" of the wrong type. The view state
    // stays as it was, while the UI settings do not keep the earlier stored object.
    Restore({{"uiViewState", 3}});
    EXPECT_EQ(controller.GetUiViewState(), json({{"tab", 2}}));
    EXPECT_NE(controller.GetUiSettings(), json({{"zoom", 1.25}}));
}

TEST_F(HostState, ParametersAreStoredByIndexAndOnlySetOnesApplied) {
    // Eight values more than the 22 parameters; the surplus must not disturb the ones that exist.
    std::vector<json> thirty(30, 1.5);
    Restore({{"parameters", thirty}});
    for (int i = 0; i < 22; ++i)
        EXPECT_EQ(controller.GetHostParameter(i), 1.5) << i;
    // Not marked as set: stored only, the chain is untouched.
    EXPECT_FALSE(controller.GetMixer().GetGlobalChainConfig().preChainGraph.FindNode(kGlobalGateNodeId)->enabled);

    // Entries 3 and 5 are not numbers. They are passed over one by one and keep 1.5 from the
    // restore above, while their neighbours become 2.0, so a bad entry does not shift the rest.
    json mixed = json(std::vector<double>(22, 2.0));
    mixed[3] = "loud";
    mixed[5] = nullptr;
    Restore({{"parameters", mixed}});
    EXPECT_EQ(controller.GetHostParameter(2), 2.0);
    EXPECT_EQ(controller.GetHostParameter(3), 1.5);
    EXPECT_EQ(controller.GetHostParameter(4), 2.0);
    EXPECT_EQ(controller.GetHostParameter(5), 1.5);

    // Marked as set and without a stored chain: applied, also to the chain.
    Restore({{"parameters", std::vector<double>{0, 0, 0, 0, 1, -33}}, {"parametersSet", {4, 5, 99, "x"}}});
    // Index 4 held 1 and index 5 held -33. Being marked as set, they reach the gate as its switch
    // and its threshold. The list had only six values, which is allowed.
    const GraphNode* gate = controller.GetMixer().GetGlobalChainConfig().preChainGraph.FindNode(kGlobalGateNodeId);
    EXPECT_TRUE(gate->enabled);
    EXPECT_EQ(gate->params.at("thresholdDb"), -33.0);
    // 99 lies beyond the 22 parameters and "x" is no index, so both are dropped and do not come
    // back in the next saved state.
    EXPECT_EQ(State()["parametersSet"], json({4, 5}));
}

TEST_F(HostState, AStoredChainWinsOverStoredParameters) {
    Send({{"type", "setGlobalChainParam"}, {"path", "gate.enabled"}, {"value", true}});
    Send({{"type", "setGlobalChainParam"}, {"path", "gate.threshold"}, {"value", -40}});
    const json stored = State();
    // Zeros contradict the stored chain: applied to it, index 4 would switch the gate off and
    // index 5 would move the threshold from -40 to 0.
    const std::vector<double> zeros(22, 0.0);
    std::vector<int> all;
    for (int i = 0; i < 22; ++i)
        all.push_back(i);
    const json documents[] = {
        {{"globalSignalChain", stored["globalSignalChain"]}, {"parameters", zeros}},
        // Even parameters set once: the chain came after them and holds what they did.
        {{"globalSignalChain", stored["globalSignalChain"]}, {"parameters", zeros}, {"parametersSet", all}},
    };
    for (const json& document : documents) {
        SCOPED_TRACE(document.contains("parametersSet"));
        // A new controller for each document, so the second cannot pass on the chain the first one
        // restored.
        NextStart next(sandbox);
        next.controller.SetState(document.dump());
        const GraphNode* gate = next.controller.GetMixer().GetGlobalChainConfig().preChainGraph.FindNode(kGlobalGateNodeId);
        ASSERT_NE(gate, nullptr);
        EXPECT_TRUE(gate->enabled);
        EXPECT_EQ(gate->params.at("thresholdDb"), -40.0);
        // The parameter keeps its stored 0 although the gate is on: after a restore, parameter
        // values and the chain may disagree, and the chain decides what plays.
        EXPECT_EQ(next.controller.GetHostParameter(4), 0.0);
    }
}

// A state written before the preset kept the chain edits carries the chain the preset was loaded
// with beside the chain that played at the close: the start plays the latter, and keeps it.
TEST_F(HostState, AStateWhosePresetCarriesAnOlderChainPlaysTheChainOfTheClose) {
    // Order matters here: the preset copies the chain at -50, then the chain moves to -30 and the
    // state is taken. The document thus holds both values, one inside the preset and one beside
    // it.
    Send({{"type", "setGlobalChainParam"}, {"path", "gate.threshold"}, {"value", -50}});
    Preset rig = TwoScenePreset("rig");
    rig.globalSignalChain = controller.GetMixer().GetGlobalChainConfig();
    Send({{"type", "setGlobalChainParam"}, {"path", "gate.threshold"}, {"value", -30}});
    json state = State();
    state["preset"] = PresetDocument(rig);
    state["presetId"] = "rig";

    NextStart next(sandbox);
    next.controller.SetState(state.dump());
    // Without a gate this gives 0.0, which matches neither -50 nor -30, so the comparison fails
    // instead of the test crashing.
    const auto threshold = [](const GlobalChainConfig& config) {
        const GraphNode* gate = config.preChainGraph.FindNode(kGlobalGateNodeId);
        return gate != nullptr ? gate->params.at("thresholdDb") : 0.0;
    };
    EXPECT_EQ(threshold(next.controller.GetMixer().GetGlobalChainConfig()), -30.0);
    ASSERT_TRUE(next.controller.GetCurrentPreset()->globalSignalChain.has_value());
    // The preset in memory must take over -30 as well, or saving it later would write the older
    // chain back.
    EXPECT_EQ(threshold(*next.controller.GetCurrentPreset()->globalSignalChain), -30.0);
}

TEST_F(HostState, MixerSlotsAndTheirValues) {
    controller.Initialize();
    // Files exist for these three ids only. "p1" and "nowhere" have none, so they cannot be filled
    // from disk.
    for (const char* id : {"a", "b", "c"})
        WritePresetFile(sandbox.UserPresets(), id, MakeChainPreset(id, std::string("File ") + id));
    const json preset = PresetDocument(MakeChainPreset("cur", "Current"));
    struct Case {
        const char* name;
        json document;
        Ids slots;
    };
    // Null ids leave "activePresetIds" out altogether, which is the case where the slots come from
    // the keys of "presets".
    auto mixerDocument = [](json ids, json presets) {
        json mixer = {{"presets", std::move(presets)}};
        if (!ids.is_null())
            mixer["activePresetIds"] = std::move(ids);
        return json{{"mixer", std::move(mixer)}};
    };
    json withPreset = mixerDocument({"p1", "a"}, {{"p1", {{"mix", 0.25}, {"pan", 0.5}}}});
    withPreset["preset"] = preset;
    // The order of the cases is part of the test. The third restores a preset into "p1", and the
    // fourth relies on it: its only id, "nowhere", is dropped, and "p1" remains instead of an
    // empty mixer.
    const Case cases[] = {
        {"the keys of presets, sorted, without a list",
         mixerDocument(nullptr, {{"c", json::object()}, {"a", {{"mix", 0.5}}}}), {"a", "c"}},
        {"the list in its order, strings only", mixerDocument({"b", 7, "a"}, {{"c", json::object()}}), {"b", "a"}},
        {"p1 plays the restored preset", withPreset, {"p1", "a"}},
        // Never a copy of the current preset under another slot's id.
        {"an unknown id is left out, and the preset that plays stays",
         mixerDocument({"nowhere"}, {{"nowhere", {{"name", "Lost"}}}}), {"p1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the messages of earlier rounds, so the error checked after the loop is not one of
        // theirs.
        sandbox.host.ClearPostedTexts();
        Restore(c.document);
        EXPECT_EQ(Slots(), c.slots);
    }
    Send({{"type", "uiReady"}});
    EXPECT_EQ(OnlyReply("error")["message"], "Mixer slots could not be restored");

    // "p1" gets valid values, "a" mostly bad ones: mix 2 reads back as 1.0, the text "left" as pan
    // 0.0, and the number 1 does not count as true for mute. The valid solo beside them is still
    // taken.
    Restore(mixerDocument({"p1", "a"}, {{"p1", {{"mix", 0.25}, {"pan", 0.5}, {"mute", true}}},
                                        {"a", {{"mix", 2}, {"pan", "left"}, {"mute", 1}, {"solo", true}}}}));
    EXPECT_EQ(Slot("p1").name, "p1"); // the entry names none
    EXPECT_EQ(Slot("p1").mix, 0.25);
    EXPECT_EQ(Slot("p1").pan, 0.5);
    EXPECT_TRUE(Slot("p1").mute);
    // The entry for "a" has no name either, but its preset file does, and the slot shows that one.
    EXPECT_EQ(Slot("a").name, "File a");
    EXPECT_EQ(Slot("a").mix, 1.0);
    EXPECT_EQ(Slot("a").pan, 0.0);
    EXPECT_FALSE(Slot("a").mute);
    EXPECT_TRUE(Slot("a").solo);
    EXPECT_EQ(controller.GetCurrentPresetSlotId(), "p1");

    // Every restored slot shows its document in "state".
    Send({{"type", "uiReady"}});
    controller.ProcessTimerTick();
    // The newest "state" message is the one that reflects the last restore.
    const json graphs = sandbox.host.MessagesOfType("state").back()["mixer"]["presetGraphs"];
    EXPECT_TRUE(graphs.contains("p1"));
    EXPECT_TRUE(graphs.contains("a"));
    // Slots "b" and "c" from the earlier cases must be gone.
    EXPECT_EQ(graphs.size(), 2u);
}

TEST_F(HostState, MasterGainAndLimiterOfTheMixerObject) {
    Restore({{"mixer", {{"masterGain", 0.6}, {"limiterEnabled", true}}}});
    EXPECT_EQ(controller.GetMixer().masterGain.load(), 0.6);
    EXPECT_TRUE(controller.GetMixer().limiterEnabled.load());
    // Values of the wrong type leave the running ones alone; 0 is not read as false, so the
    // limiter stays on.
    Restore({{"mixer", {{"masterGain", "loud"}, {"limiterEnabled", 0}}}});
    EXPECT_EQ(controller.GetMixer().masterGain.load(), 0.6);
    EXPECT_TRUE(controller.GetMixer().limiterEnabled.load());
}

TEST_F(HostState, AFaultStopsTheRestoreWhereItHappens) {
    // The fault is the text in "inputGain". Settings are applied before the chain, preset and
    // parameters after it. JSON objects do not keep the order written here, so that sequence is
    // the controller's own.
    const json document = {
        {"appSettings", {{"theme", "light"}}},
        {"globalSignalChain", {{"inputGain", "loud"}}},
        {"preset", PresetDocument(MakeChainPreset("never", "Never"))},
        {"parameters", {0.5}},
    };
    Restore(document);
    // What was applied before the fault is kept, not rolled back.
    EXPECT_EQ(controller.GetAppSettings()["theme"], "light");
    EXPECT_FALSE(controller.GetCurrentPreset().has_value());
    EXPECT_EQ(controller.GetHostParameter(0), 0.0);
    EXPECT_TRUE(controller.IsStateDirty());
    EXPECT_TRUE(BlockRuns());

    // A document that is not a preset is skipped with its id; the rest goes on.
    Restore({{"preset", {{"name", 5}}}, {"presetId", "ghost"}, {"parameters", {0.5}}});
    EXPECT_FALSE(controller.GetCurrentPreset().has_value());
    EXPECT_EQ(controller.GetActivePresetId(), "");
    // Unlike the chain fault above, a bad preset does not end the restore: the parameters still
    // arrive.
    EXPECT_EQ(controller.GetHostParameter(0), 0.5);
}

TEST_F(HostState, AStoredPresetWithABrokenGraphIsRefusedAndTheRestGoesOn) {
    // The page reports ready first, so the error of the restore can be read at once and is not
    // held back until it is.
    Send({{"type", "uiReady"}});
    Send({{"type", "loadPreset"}, {"preset", PresetDocument(MakeChainPreset("playing", "Playing"))}});
    Preset broken = MakeChainPreset("broken", "Broken");
    // The document still reads as a preset; it is the graph that cannot be built, because this
    // edge starts at a node that does not exist.
    broken.graph.edges.push_back({.from = "ghost", .to = "node1"});
    sandbox.host.ClearPostedTexts();
    Restore({{"preset", PresetDocument(broken)}, {"presetId", "broken"}, {"parameters", {0.5}}, {"parametersSet", {0}}});
    EXPECT_EQ(OnlyReply("error"), json({{"type", "error"},
                                        {"message", "Failed to restore last preset"},
                                        {"detail", "the edge from \"ghost\" to \"node1\" names no node \"ghost\""}}));
    // The slot, the active id and the current preset must all stay with "playing". Taking over the
    // stored id "broken" alone would leave the id and the sound disagreeing.
    EXPECT_EQ(Slots(), Ids{"playing"});
    EXPECT_EQ(controller.GetActivePresetId(), "playing");
    EXPECT_EQ(controller.GetCurrentPreset()->id, "playing");
    EXPECT_EQ(controller.GetHostParameter(0), 0.5);
}

// Load "rig", save it, turn its gain to -20 dB and save it as "My rig": after a close and a start,
// "My rig" plays as it played at the close, in the slot that every later edit reaches.
TEST_F(HostState, ASaveUnderANewIdIsWhatPlaysAfterARestart) {
    for (const std::string newId : {"", "rig2"}) {
        SCOPED_TRACE(newId.empty() ? "no presetId" : newId);
        // A sandbox of its own for each round, so files saved in the first cannot be found in the
        // second.
        ControllerSandbox local;
        WritePresetFile(local.UserPresets(), "rig", GainRig());
        std::string savedId;
        const std::string stateAtClose = RunUntilClose(local.host, [&](PluginController& first) {
            auto send = [&](const json& message) { first.HandleMessage(message.dump()); };
            send(LoadPresetMessage(GainRig(), ""));
            send({{"type", "savePreset"}, {"name", "Rig"}, {"presetId", "rig"}});
            // The edit comes after the first save, so "rig" on disk lacks it. A restart that
            // played the old file would not give -20.
            send(GainEdit(-20.0));
            // A failing ASSERT inside this lambda leaves only the lambda; the test body goes on,
            // with savedId still empty.
            ASSERT_EQ(RunningParameter(first, "rig", "node1", "gainDb"), -20.0);
            json saveAs = {{"type", "savePreset"}, {"name", "My rig"}};
            if (!newId.empty())
                saveAs["presetId"] = newId;
            send(saveAs);
            ASSERT_EQ(local.host.MessagesOfType("presetSaved").size(), 2u);
            // Asked from the controller, because a save without a presetId does not tell the test
            // which id was given.
            savedId = first.GetActivePresetId();
        });
        // From here on, errors can only come from the restart.
        local.host.ClearPostedTexts();
        NextStartOf next(local.host, stateAtClose);
        const PluginController& restarted = next.controller;

        EXPECT_TRUE(local.host.MessagesOfType("error").empty());
        ASSERT_TRUE(restarted.GetCurrentPreset().has_value());
        EXPECT_EQ(restarted.GetCurrentPreset()->name, "My rig");
        EXPECT_EQ(restarted.GetActivePresetId(), savedId);
        const Ids slots = restarted.GetMixer().GetActivePresetIds();
        EXPECT_EQ(json(slots), json::parse(stateAtClose)["mixer"]["activePresetIds"]);
        // The slot id is looked up rather than taken to be savedId, since saving under a new id
        // need not rename the slot that plays.
        const std::string slot = restarted.GetCurrentPresetSlotId();
        EXPECT_EQ(slots, Ids{slot});
        EXPECT_EQ(RunningParameter(restarted, slot, "node1", "gainDb"), -20.0);

        // An edit after the restart must change both the running graph and the preset in memory.
        // If the two had come apart, -6 would be heard but not saved, or saved but not heard.
        next.controller.HandleMessage(GainEdit(-6.0).dump());
        EXPECT_EQ(RunningParameter(restarted, slot, "node1", "gainDb"), -6.0);
        EXPECT_EQ(restarted.GetCurrentPreset()->graph.FindNode("node1")->params.at("gainDb"), -6.0);
    }
}

// A restart plays the scene that played at the close, saved or not, also where the preset's first
// scene cannot be built.
TEST_F(HostState, ARestartPlaysTheSceneThatPlayedAtTheClose) {
    struct Case {
        const char* name;
        Preset preset;
        const char* sceneId;
        // Empty means the preset is closed without saving.
        std::optional<json> save;
    };
    const Case cases[] = {
        {"the second of two scenes, not saved", TwoScenePreset("duo"), "chorus", std::nullopt},
        {"the scene after one that cannot be built, saved", BrokenIntroPreset(), "scene-2",
         json{{"type", "savePreset"}, {"name", "Split"}, {"presetId", "split"}}},
        {"the same saved under a new id", BrokenIntroPreset(), "scene-2",
         json{{"type", "savePreset"}, {"name", "Split copy"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerSandbox local;
        WritePresetFile(local.UserPresets(), c.preset.id, c.preset);
        const std::string stateAtClose = RunUntilClose(local.host, [&](PluginController& first) {
            first.HandleMessage(LoadPresetMessage(c.preset, c.sceneId).dump());
            // Makes sure the wanted scene really played before the close; otherwise the restart
            // would be compared with the wrong one.
            ASSERT_EQ(first.GetActiveSceneId(), c.sceneId);
            if (c.save) {
                first.HandleMessage(c.save->dump());
                ASSERT_EQ(local.host.MessagesOfType("presetSaved").size(), 1u);
            }
            ASSERT_TRUE(local.host.MessagesOfType("error").empty());
        });
        NextStartOf next(local.host, stateAtClose);
        const PluginController& restarted = next.controller;

        // The streamed part is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(local.host.MessagesOfType("error").empty()) << local.host.MessagesOfType("error").front();
        EXPECT_EQ(restarted.GetActiveSceneId(), c.sceneId);
        // The expected graph is that of the scene, not the preset's top-level one. The node count
        // is then checked twice, in the current preset and in the slot that runs.
        const GraphDefinition& played = c.preset.FindScene(c.sceneId)->graph;
        ASSERT_TRUE(restarted.GetCurrentPreset().has_value());
        EXPECT_EQ(restarted.GetCurrentPreset()->graph.nodes.size(), played.nodes.size());
        EXPECT_EQ(json(restarted.GetMixer().GetActivePresetIds()), json::parse(stateAtClose)["mixer"]["activePresetIds"]);
        const MultiPresetMixer::PresetSlot* slot = restarted.GetMixer().FindSlot(restarted.GetCurrentPresetSlotId());
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->graph.GetDefinition().nodes.size(), played.nodes.size());
    }
}

// A stored scene that cannot be built, or none stored (older settings and host states), gives way
// to the first scene that can: the start plays it and says so once, on the console and to the page.
TEST_F(HostState, AStartWhoseSceneCannotBeBuiltPlaysTheFirstThatCanAndSaysSoOnce) {
    for (const char* remembered : {"", "scene-1"}) {
        SCOPED_TRACE(*remembered != 0 ? remembered : "no scene stored");
        ControllerSandbox local;
        const Preset preset = BrokenIntroPreset();
        WritePresetFile(local.UserPresets(), "split", preset);
        // The app settings file and the host state both remember the preset, and in the second
        // round the scene too. Two sources could each raise the report, which is why the count of
        // one matters.
        json settings = {{"lastPresetId", "split"}};
        json state = {{"preset", PresetDocument(preset)},
                      {"presetId", "split"},
                      {"mixer", {{"activePresetIds", {"split"}}}}};
        if (*remembered != 0) {
            settings["lastSceneId"] = remembered;
            state["sceneId"] = remembered;
        }
        // Written before the controller is built, so that the settings are in place for the start.
        local.WriteAppSettings(settings);

        ::testing::internal::CaptureStderr();
        NextStartOf next(local.host, state.dump());
        // Capturing ends right after the start, so the text holds nothing from the later
        // "uiReady".
        const std::string console = ::testing::internal::GetCapturedStderr();
        // The page hears it once it is there.
        EXPECT_TRUE(local.host.MessagesOfType("error").empty());
        next.controller.HandleMessage(R"({"type": "uiReady"})");

        EXPECT_EQ(next.controller.GetActiveSceneId(), "scene-2");
        ASSERT_EQ(next.controller.GetMixer().GetActivePresetIds(), Ids{"split"});
        EXPECT_EQ(next.controller.GetMixer().FindSlot("split")->graph.GetDefinition().nodes.size(), 4u);
        const std::vector<json> errors = local.host.MessagesOfType("error");
        // Fatal, because the lines below index the first error.
        ASSERT_EQ(errors.size(), 1u) << json(errors);
        EXPECT_EQ(errors[0]["message"], "Scene could not be restored");
        const std::string detail = errors[0]["detail"];
        // The message has to name both scenes and give the reason the graph could not be built.
        for (const std::string& part : {std::string("\"Intro\""), std::string("\"Verse\""), std::string(kIntroDefect)})
            EXPECT_NE(detail.find(part), std::string::npos) << part;
        const std::size_t line = console.find(detail);
        EXPECT_NE(line, std::string::npos) << console;
        // Searches on from one character past the first hit to rule out a second. Were there no
        // first hit, npos + 1 would wrap to 0 and this would pass, so the check above is needed as
        // well.
        EXPECT_EQ(console.find(detail, line + 1), std::string::npos) << console;
    }
}

} // namespace
} // namespace guitarfx::testing
