/*
 * Drives a real PluginController through the page's JSON messages on a fake host, then reads the
 * gain that the processor in a mixer slot is running with. Presets carry distinct dB values on
 * "node1", so one number tells which preset or edit a slot plays. A Run is one lifetime of the
 * application; a restart hands the text from GetState() to a new Run on the same sandbox, so both
 * the user folder and the host state carry over. Slot ids and preset ids are tracked apart,
 * because a save can change the active preset's id while its slot keeps the old one.
 */
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/PresetJson.h"
#include "tests/controller/ControllerTestSupport.h"

// One slot plays the current preset and the controller knows which: an edit of the current preset
// is heard there, a save plays what it makes current there, and a restart brings every slot back
// with its own preset.

namespace guitarfx::testing {
namespace {

using nlohmann::json;
using Ids = std::vector<std::string>;

// Goes through SerializePreset, as WritePresetFile does, so a preset sent in a message and one
// read from disk have the same form.
json Document(const Preset& preset) { return json::parse(SerializePreset(preset)); }

// input -> node1 (gain at `gainDb`) -> output: the value shows which preset or edit plays.
Preset Gain(const std::string& id, double gainDb) {
    Preset preset = MakeChainPreset(id, "Preset " + id);
    // Index 0 is "__input__", so index 1 is "node1", the node that GainEdit addresses.
    preset.graph.nodes[1].params["gainDb"] = gainDb;
    return preset;
}

class CurrentPresetSlot : public ::testing::Test {
protected:
    // The constructor keeps the order of a real start: Initialize, then the host's state, then
    // PrepareToPlay. An empty state skips SetState, which leaves what Initialize restores from the
    // user folder.
    struct Run {
        explicit Run(IPluginHost& host, const std::string& stateAtClose = {}) : controller(host) {
            controller.Initialize();
            if (!stateAtClose.empty())
                controller.SetState(stateAtClose);
            controller.PrepareToPlay(48000.0, 256);
        }
        void Send(const json& message) { controller.HandleMessage(message.dump()); }
        // The gain a slot plays; NaN (and a failure) for a slot that is not there.
        double Plays(const std::string& slotId) const { return RunningParameter(controller, slotId, "node1", "gainDb"); }
        double CurrentPlays() const { return Plays(controller.GetCurrentPresetSlotId()); }
        Ids Slots() const { return controller.GetMixer().GetActivePresetIds(); }
        // An id without a slot yields a default-constructed info instead of an exception, so a
        // check on a value that equals the default does not prove that the slot exists.
        MultiPresetMixer::PresetSlotInfo Slot(const std::string& id) const {
            return controller.GetMixer().GetPresetSlotInfo(id).value_or(MultiPresetMixer::PresetSlotInfo{});
        }
        PluginController controller;
    };

    // The state has to be read while the controller still exists. The old run ends before the
    // posted texts are cleared, so Errors() afterwards holds nothing from before the restart.
    void Restart() {
        const std::string state = run->controller.GetState();
        run.reset();
        sandbox.host.ClearPostedTexts();
        run.emplace(sandbox.host, state);
    }
    std::vector<json> Errors() const { return sandbox.host.MessagesOfType("error"); }

    // Declared before `run`, so it is destroyed after it: the controller keeps using the host and
    // the temporary user folder until its own end.
    ControllerSandbox sandbox;
    std::optional<Run> run{std::in_place, sandbox.host};
};

TEST_F(CurrentPresetSlot, EditsAfterSlotsComeAndGoAreHeardWhereTheCurrentPresetPlays) {
    WritePresetFile(sandbox.UserPresets(), "A", Gain("A", 1.0));
    run->Send(LoadPresetMessage(Gain("A", 1.0), ""));
    run->Send({{"type", "savePreset"}, {"name", "U1"}});
    const std::string u1 = run->controller.GetActivePresetId();
    // The save made the copy current but left it in slot "A", so removing "A" takes away the slot
    // of the current preset. The empty id checked next means that no slot plays it.
    run->Send({{"type", "removeActivePreset"}, {"presetId", "A"}});
    EXPECT_EQ(run->controller.GetCurrentPresetSlotId(), "");
    run->Send({{"type", "addActivePreset"}, {"presetId", u1}});
    ASSERT_EQ(run->controller.GetCurrentPresetSlotId(), u1);
    run->Send(GainEdit(-9.0));
    EXPECT_EQ(run->Plays(u1), -9.0);
    // The active preset becomes U2 while its slot is still called u1, which is why the next edit
    // is looked up under u1.
    run->Send({{"type", "savePreset"}, {"name", "U2"}});
    run->Send(GainEdit(-12.0));
    EXPECT_EQ(run->Plays(u1), -12.0);
    EXPECT_TRUE(Errors().empty()) << json(Errors());

    Restart();
    EXPECT_EQ(run->Slots(), Ids{u1});
    EXPECT_EQ(run->controller.GetCurrentPresetSlotId(), u1);
    // The -12 dB edit followed the last savePreset, so this checks that an edit made after a save
    // also survives the close.
    EXPECT_EQ(run->Plays(u1), -12.0);
    run->Send(GainEdit(-3.0));
    EXPECT_EQ(run->Plays(u1), -3.0);
}

TEST_F(CurrentPresetSlot, AnEditWhileNoSlotPlaysTheCurrentPresetTellsThePageOnce) {
    run->Send(LoadPresetMessage(Gain("A", 1.0), ""));
    run->Send({{"type", "addActivePreset"}, {"presetId", "B"}, {"preset", Document(Gain("B", 2.0))}});
    run->Send({{"type", "removeActivePreset"}, {"presetId", "A"}});
    sandbox.host.ClearPostedTexts();
    // The page still names "A"; another preset later added under that id is not the current one.
    run->Send({{"type", "addActivePreset"}, {"presetId", "A"}, {"preset", Document(Gain("A", 7.0))}});
    run->Send(GainEdit(-4.0));
    // A second unheard edit must not post a second error. Slots "A" and "B" hold 7 and 2 dB, so an
    // edit of -4 or -5 that leaked into either would show.
    run->Send(GainEdit(-5.0));
    EXPECT_EQ(run->Plays("A"), 7.0);
    EXPECT_EQ(run->Plays("B"), 2.0);
    const std::vector<json> errors = Errors();
    // Fatal on a mismatch, since the next line indexes the first error.
    ASSERT_EQ(errors.size(), 1u) << json(errors);
    EXPECT_EQ(errors[0]["message"], "Edit not heard");

    // Adding the current preset's id cannot take the slot another preset plays under it.
    sandbox.host.ClearPostedTexts();
    run->Send({{"type", "addActivePreset"}, {"presetId", "A"}});
    EXPECT_EQ(run->Plays("A"), 7.0);
    EXPECT_EQ(run->controller.GetCurrentPresetSlotId(), "");
    ASSERT_EQ(Errors().size(), 1u) << json(Errors());
    EXPECT_EQ(Errors()[0]["message"], "Cannot add preset to mixer");
}

// A save makes its copy current and plays it in the current preset's slot: the other slots, and the
// slot's mix, pan and mute, stay.
TEST_F(CurrentPresetSlot, ASavePlaysWhatItMakesCurrentInTheCurrentSlotOnly) {
    // The two scenes differ in both gain and size: "S1" has one gain node at 11 dB, 3 nodes with
    // input and output, while "S2" starts at 22 dB and has 4. A slot still playing "S2" after the
    // save to "S1" therefore fails on both checks.
    Preset scenes = Gain("R", 11.0);
    scenes.scenes.push_back({.id = "S1", .title = "Verse", .graph = Gain("R", 11.0).graph});
    Preset chorus = MakeChainPreset("R", "", {kGainTypeKey, kGainTypeKey});
    chorus.graph.nodes[1].params["gainDb"] = 22.0;
    scenes.scenes.push_back({.id = "S2", .title = "Chorus", .graph = chorus.graph});

    // `plays` is the gain of "node1" after the save and `nodes` counts input and output too. An
    // empty `sceneAfter` means the active scene is not compared.
    struct Case {
        const char* name;
        Preset loaded;
        const char* sceneId;
        json save;
        double plays;
        std::size_t nodes;
        const char* sceneAfter;
    };
    const Case cases[] = {
        {"a document the page sends", Gain("A", 1.0), "",
         {{"type", "savePreset"}, {"name", "Other"}, {"presetId", "O"}, {"preset", Document(Gain("O", 8.0))}}, 8.0, 3,
         ""},
        {"another scene", scenes, "S2", {{"type", "savePreset"}, {"name", "R"}, {"presetId", "R"}, {"sceneId", "S1"}},
         11.0, 3, "S1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A sandbox per case gives each its own user folder and message list, so slots and errors
        // from one case cannot reach the next.
        ControllerSandbox local;
        std::optional<Run> first{std::in_place, local.host};
        first->Send(LoadPresetMessage(c.loaded, c.sceneId));
        // Taken before the save, because the test demands that this id stays the current slot even
        // when the saved preset has another id, as with "O" saved over "A".
        const std::string slot = first->controller.GetCurrentPresetSlotId();
        first->Send({{"type", "addActivePreset"}, {"presetId", "B"}, {"preset", Document(Gain("B", 2.0))}});
        // A pan set by message marks the slot: it would be lost if the save replaced the slot by a
        // fresh one.
        first->Send({{"type", "setPresetPan"}, {"presetId", slot}, {"value", -0.5}});
        first->Send(c.save);
        ASSERT_EQ(local.host.MessagesOfType("presetSaved").size(), 1u);

        EXPECT_EQ(first->Slots(), (Ids{slot, "B"}));
        EXPECT_EQ(first->controller.GetCurrentPresetSlotId(), slot);
        EXPECT_EQ(first->Plays(slot), c.plays);
        EXPECT_EQ(first->controller.GetMixer().FindSlot(slot)->graph.GetDefinition().nodes.size(), c.nodes);
        EXPECT_EQ(first->Slot(slot).pan, -0.5);
        EXPECT_EQ(first->Plays("B"), 2.0);
        if (*c.sceneAfter != 0) {
            EXPECT_EQ(first->controller.GetActiveSceneId(), c.sceneAfter);
        }
        // The next edit is heard and goes into what plays.
        first->Send(GainEdit(5.0));
        EXPECT_EQ(first->Plays(slot), 5.0);
        // Checks the stored document as well as the running processor: an edit that reached just
        // one of them would be either unheard or missing from the next save.
        EXPECT_EQ(first->controller.GetCurrentPreset()->graph.FindNode("node1")->params.at("gainDb"), 5.0);

        const std::string state = first->controller.GetState();
        first.reset();
        Run next(local.host, state);
        EXPECT_EQ(next.Slots(), (Ids{slot, "B"}));
        EXPECT_EQ(next.Plays(slot), 5.0);
        EXPECT_EQ(next.Plays("B"), 2.0);
        if (*c.sceneAfter != 0) {
            EXPECT_EQ(next.controller.GetActiveSceneId(), c.sceneAfter);
        }
        // The messages were not cleared between the two runs, so this covers the save, the edit
        // and the restart together.
        EXPECT_TRUE(local.host.MessagesOfType("error").empty()) << json(local.host.MessagesOfType("error"));
    }
}

// Each slot comes back with its own preset: from the file it was added from, from the document the
// page sent, also when its file was deleted, and under the id "p1".
TEST_F(CurrentPresetSlot, ARestartBringsBackEverySlotWithItsOwnPreset) {
    WritePresetFile(sandbox.UserPresets(), "B", Gain("B", 2.0));
    run->Send(LoadPresetMessage(Gain("A", 1.0), ""));
    run->Send({{"type", "savePreset"}, {"name", "A"}, {"presetId", "A"}});
    run->Send({{"type", "addActivePreset"}, {"presetId", "B"}});
    run->Send({{"type", "addActivePreset"}, {"presetId", "C"}, {"preset", Document(Gain("C", 3.0))}});
    // The document's own id is empty, so the slot must take its name from the message's
    // "presetId".
    run->Send({{"type", "addActivePreset"}, {"presetId", "p1"}, {"preset", Document(Gain("", 4.0))}});
    run->Send({{"type", "setPresetMix"}, {"presetId", "B"}, {"value", 0.4}});
    run->Send({{"type", "setPresetPan"}, {"presetId", "C"}, {"value", -0.5}});
    run->Send({{"type", "setPresetMute"}, {"presetId", "A"}, {"value", true}});
    run->Send({{"type", "setPresetSolo"}, {"presetId", "p1"}, {"value", true}});
    run->Send(GainEdit(-5.0));
    // Slot "A" now plays preset "A2", so after the restart the current slot and the active preset
    // must come back with different ids.
    run->Send({{"type", "savePreset"}, {"name", "A2"}, {"presetId", "A2"}});
    run->Send({{"type", "deletePreset"}, {"presetId", "B"}});

    Restart();
    EXPECT_EQ(run->Slots(), (Ids{"A", "B", "C", "p1"}));
    EXPECT_EQ(run->controller.GetCurrentPresetSlotId(), "A");
    EXPECT_EQ(run->controller.GetActivePresetId(), "A2");
    // Reads the processor's parameter, not the sound, so the mute on "A" and the solo on "p1" do
    // not affect these values.
    EXPECT_EQ(run->Plays("A"), -5.0);
    EXPECT_EQ(run->Plays("B"), 2.0);
    EXPECT_EQ(run->Plays("C"), 3.0);
    EXPECT_EQ(run->Plays("p1"), 4.0);
    EXPECT_TRUE(run->Slot("A").mute);
    // 0.4 has no exact binary form, hence the tolerance; -0.5 has one and is compared exactly.
    EXPECT_NEAR(run->Slot("B").mix, 0.4, 1e-12);
    EXPECT_EQ(run->Slot("C").pan, -0.5);
    EXPECT_TRUE(run->Slot("p1").solo);
    EXPECT_TRUE(Errors().empty()) << json(Errors());
}

// A live edit of a slot's node is what that slot plays from then on, also after a restart; in the
// current preset's slot it is an edit of the current preset.
TEST_F(CurrentPresetSlot, LiveSlotEditsStayWithTheirSlotThroughARestart) {
    run->Send(LoadPresetMessage(Gain("A", 1.0), ""));
    run->Send({{"type", "addActivePreset"}, {"presetId", "B"}, {"preset", Document(Gain("B", 2.0))}});
    // Names no preset, so it goes to the current preset's slot, "A"; the next message reaches "B"
    // by naming it.
    run->Send({{"type", "setNodeParam"}, {"nodeId", "node1"}, {"key", "gainDb"}, {"value", -8.0}});
    run->Send({{"type", "setNodeParam"}, {"presetId", "B"}, {"nodeId", "node1"}, {"key", "gainDb"}, {"value", -9.0}});
    run->Send({{"type", "setNodeEnabled"}, {"presetId", "A"}, {"nodeId", "node1"}, {"enabled", false}});
    EXPECT_EQ(run->Plays("A"), -8.0);
    const GraphNode* node = run->controller.GetCurrentPreset()->graph.FindNode("node1");
    EXPECT_EQ(node->params.at("gainDb"), -8.0);
    EXPECT_FALSE(node->enabled);

    Restart();
    EXPECT_EQ(run->Plays("A"), -8.0);
    EXPECT_EQ(run->Plays("B"), -9.0);
    EXPECT_FALSE(run->controller.GetMixer().FindSlot("A")->graph.GetNodeProcessor("node1")->enabled.load());
    // "B" has a "node1" as well, so this shows that disabling the node in "A" did not carry over
    // to its namesake.
    EXPECT_TRUE(run->controller.GetMixer().FindSlot("B")->graph.GetNodeProcessor("node1")->enabled.load());
}

// A state of the previous version records neither the current slot, the scene nor the slots'
// documents: the current preset plays where its edits are heard.
TEST_F(CurrentPresetSlot, AnOlderStateStillPlaysTheCurrentPresetWhereItsEditsAreHeard) {
    WritePresetFile(sandbox.UserPresets(), "A", Gain("A", 1.0));
    run->Send(LoadPresetMessage(Gain("A", 1.0), ""));
    run->Send({{"type", "savePreset"}, {"name", "U1"}});
    run->Send(GainEdit(-7.0));
    // Makes the older form out of a real state by removing keys. The entries in "presets" stay,
    // without their documents, and `entry` refers into `state`, so the erase works in place.
    json state = json::parse(run->controller.GetState());
    state.erase("sceneId");
    state["mixer"].erase("currentPresetSlotId");
    for (auto& [id, entry] : state["mixer"]["presets"].items())
        entry.erase("preset");
    run.reset();

    Run next(sandbox.host, state.dump());
    EXPECT_EQ(next.Slots(), Ids{"A"});
    EXPECT_EQ(next.controller.GetCurrentPresetSlotId(), "A");
    // "A" was written to disk at 1 dB, so -7 shows that the slot received the current preset with
    // its edit rather than that file's content.
    EXPECT_EQ(next.Plays("A"), -7.0);
    next.Send(GainEdit(-2.0));
    EXPECT_EQ(next.Plays("A"), -2.0);
}

TEST_F(CurrentPresetSlot, HostileMixerSectionsSkipOnlyWhatTheyBreak) {
    const json preset = Document(Gain("cur", 6.0));
    Preset unbuildable = Gain("x", 1.0);
    unbuildable.graph.edges.push_back({.from = "ghost", .to = "node1"});
    // 2001 ids, with the one that can be restored first. The case expects a single error for the
    // 2000 unknown ones, not one per slot.
    json manyIds = json::array({"cur"});
    for (int i = 0; i < 2000; ++i)
        manyIds.push_back("nowhere-" + std::to_string(i));
    struct Case {
        const char* name;
        json state;
        Ids slots;
        std::size_t errors;
    };
    // The states share a current preset at 6 dB, which must play whatever else is broken. In the
    // first case "p1" is dropped for its numeric name, and "p2", the recorded current slot without
    // an entry of its own, plays the 6 dB. Without a mixer section, or with an empty one, the slot
    // is named after the preset's id, "cur".
    const Case cases[] = {
        {"a slot entry whose name is a number",
         {{"preset", preset},
          {"mixer",
           {{"currentPresetSlotId", "p2"}, {"activePresetIds", {"p1", "p2"}}, {"presets", {{"p1", {{"name", 5}}}}}}}},
         {"p2"}, 1},
        {"an empty mixer section", {{"preset", preset}, {"mixer", json::object()}}, {"cur"}, 0},
        {"thousands of unknown slots", {{"preset", preset}, {"mixer", {{"currentPresetSlotId", "cur"}, {"activePresetIds", manyIds}}}},
         {"cur"}, 1},
        {"a preset id that is a number", {{"preset", preset}, {"presetId", 12}}, {"cur"}, 0},
        {"a slot whose preset cannot be built",
         {{"preset", preset},
          {"mixer", {{"currentPresetSlotId", "cur"}, {"activePresetIds", {"cur", "x"}}, {"presets", {{"x", {{"preset", Document(unbuildable)}}}}}}}},
         {"cur"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerSandbox local;
        Run next(local.host, c.state.dump());
        // Sent before the errors are counted, so the count includes whatever the controller posts
        // once the page reports ready.
        next.Send({{"type", "uiReady"}});
        EXPECT_EQ(next.Slots(), c.slots);
        ASSERT_TRUE(next.controller.GetCurrentPreset().has_value());
        EXPECT_EQ(next.CurrentPlays(), 6.0);
        const std::vector<json> errors = local.host.MessagesOfType("error");
        EXPECT_EQ(errors.size(), c.errors) << json(errors);
        for (const json& error : errors)
            EXPECT_EQ(error["message"], "Mixer slots could not be restored");
        // What it stores next plays the same again.
        Run again(local.host, next.controller.GetState());
        EXPECT_EQ(again.Slots(), c.slots);
        EXPECT_EQ(again.CurrentPlays(), 6.0);
    }
}

} // namespace
} // namespace guitarfx::testing
