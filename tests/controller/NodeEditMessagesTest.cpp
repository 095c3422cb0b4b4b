/*
 * Sends node edits as page messages and checks how far each one travels: into the edited preset's
 * graph, its active scene, the running slot, the published "state" and the saved file. Resource
 * and bypass edits mark the state dirty, and a resource edit also applies the preset again, while
 * a parameter edit goes straight to the running node and publishes nothing. The edited preset and
 * the slot that plays it can carry different ids, so several tests check that edits still arrive
 * when the ids differ. Tests run a timer tick where a pending "state" has to be posted, or cleared
 * away, before they look.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/PathText.h"
#include "tests/controller/SignalPathEditSupport.h"
#include "tests/support/FileText.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Leaves the resource id and the other members at their defaults, so an expected binding built
// this way also demands that the id is empty.
ResourceBinding FileBinding(const std::string& type, const std::string& path) {
    return {.resourceType = type, .filePath = path};
}

ResourceBinding LibraryBinding(const std::string& type, const std::string& id) {
    return {.resourceType = type, .resourceId = id};
}

// Gives tests a short chain whose amp starts with a chosen binding list. Loading it again replaces
// the whole preset, so table cases do not build on each other.
class NodeEditMessages : public SignalPathEditTest {
protected:
    // __input__ -> amp -> cab -> __output__, the amp with the given bindings.
    void LoadWithBindings(std::vector<ResourceBinding> bindings) {
        Preset preset = MakeNamedChain("rig", {"amp", "cab"});
        preset.graph.FindNode("amp")->resources = std::move(bindings);
        Load(preset);
    }
};

// Without an index, a file path reduces the list to one binding, while a resource id alone
// replaces the first binding and keeps the rest. With an index, the request is merged into that
// binding, or appended when the index equals the list's size. A file path and a resource id
// exclude each other: setting one clears the other, and the path wins when both are sent.
TEST_F(NodeEditMessages, UpdateNodeResourceMergesIntoTheBindingList) {
    struct Case {
        const char* name;
        std::vector<ResourceBinding> before;
        json request;
        std::vector<ResourceBinding> after;
    };
    // In the merge case only the value moves from 0.5 to 0.75 and the ids "a", "e" and "p" stay.
    // In the case replaced whole, the embedded id "e" is gone afterwards because the request does
    // not carry it. The integer 2 is stored as 2.0, but the string "2" is not converted.
    const Case cases[] = {
        {"the index just past the end appends",
         {FileBinding("nam", "/m/one.nam")},
         {{"resourceIndex", 1}, {"resourceType", "ir"}, {"resourceId", "room"}},
         {FileBinding("nam", "/m/one.nam"), LibraryBinding("ir", "room")}},
        {"a file path given with a resource id wins and clears the id",
         {LibraryBinding("nam", "old")},
         {{"resourceIndex", 0}, {"resourceId", "new"}, {"filePath", "/m/two.nam"}},
         {FileBinding("nam", "/m/two.nam")}},
        {"a merge keeps what the request does not carry",
         {{.resourceType = "nam", .resourceId = "a", .embeddedId = "e", .parameterId = "p", .parameterValue = 0.5}},
         {{"resourceIndex", 0}, {"parameterValue", 0.75}},
         {{.resourceType = "nam", .resourceId = "a", .embeddedId = "e", .parameterId = "p", .parameterValue = 0.75}}},
        {"a resource id clears the file path of the merged binding",
         {FileBinding("nam", "/m/one.nam")},
         {{"resourceIndex", 0}, {"resourceId", "lib"}},
         {LibraryBinding("nam", "lib")}},
        {"without an index a file path leaves exactly one binding",
         {LibraryBinding("nam", "a"), LibraryBinding("nam", "b"), LibraryBinding("nam", "c")},
         {{"resourceType", "nam"}, {"filePath", "/m/only.nam"}},
         {FileBinding("nam", "/m/only.nam")}},
        {"without an index or a file path the first binding is replaced whole",
         {{.resourceType = "nam", .resourceId = "a", .embeddedId = "e"}, LibraryBinding("nam", "b")},
         {{"resourceType", "nam"}, {"resourceId", "z"}},
         {LibraryBinding("nam", "z"), LibraryBinding("nam", "b")}},
        {"a node without bindings gets the new one",
         {},
         {{"resourceType", "nam"}, {"resourceId", "z"}},
         {LibraryBinding("nam", "z")}},
        {"a parameter id with a value becomes the one parameters entry",
         {},
         {{"resourceType", "nam"}, {"resourceId", "z"}, {"parameterId", "gain"}, {"parameterValue", 2}},
         {{.resourceType = "nam", .resourceId = "z", .parameterId = "gain", .parameterValue = 2.0,
           .parameters = {{"gain", 2.0}}}}},
        {"a parameter value that is no number is left out",
         {},
         {{"resourceType", "nam"}, {"resourceId", "z"}, {"parameterValue", "2"}},
         {LibraryBinding("nam", "z")}},
        {"an index no effect could use changes nothing",
         {FileBinding("nam", "/m/one.nam")},
         {{"resourceIndex", 1000000000}, {"resourceType", "ir"}, {"resourceId", "room"}},
         {FileBinding("nam", "/m/one.nam")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadWithBindings(c.before);
        // The case is const, so the type and node id that all cases share are added to a copy.
        json request = c.request;
        request["type"] = "updateNodeResource";
        request["nodeId"] = "amp";
        Send(request);
        const std::vector<ResourceBinding>& after = CurrentNode("amp")->resources;
        // A wrong size ends the test here, since the loop below indexes the expected list with the
        // actual list's length.
        ASSERT_EQ(after.size(), c.after.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(after[i].resourceType, c.after[i].resourceType);
            EXPECT_EQ(after[i].resourceId, c.after[i].resourceId);
            EXPECT_EQ(after[i].filePath, c.after[i].filePath);
            EXPECT_EQ(after[i].embeddedId, c.after[i].embeddedId);
            EXPECT_EQ(after[i].parameterId, c.after[i].parameterId);
            EXPECT_EQ(after[i].parameterValue, c.after[i].parameterValue);
            EXPECT_EQ(after[i].parameters, c.after[i].parameters);
        }
        // The page learns of it with the next tick's "state", never at once.
        EXPECT_TRUE(Types().empty());
    }
}

TEST_F(NodeEditMessages, AResourceIndexThatLeavesAGapIsRefused) {
    // Unset bindings are neither written nor loaded, so one set behind a gap would move up a place
    // in "state", in the saved file and in the running node, but not in the preset being edited.
    LoadWithBindings({FileBinding("nam", "/m/one.nam")});
    const std::string before = controller.GetCurrentPresetText();
    // One binding exists, at index 0, so the next free index is 1 and a request for 2 would leave
    // 1 unset.
    Send({{"type", "updateNodeResource"}, {"nodeId", "amp"}, {"resourceIndex", 2}, {"resourceType", "ir"},
          {"resourceId", "room"}});
    EXPECT_EQ(OnlyError(), json({{"message", "Update resource failed"},
                                 {"detail", "Resource index 2 would leave a gap: the next free index is 1"}}));
    EXPECT_EQ(CurrentNode("amp")->resources.size(), 1u);
    EXPECT_EQ(controller.GetCurrentPresetText(), before);

    // Filled in order, every view holds the binding at the index the page gave.
    sandbox.host.ClearPostedTexts();
    // The order matters: index 1 appends to a list of one, and only then is 2 the next free place.
    // Sent the other way round, 2 would be refused again.
    for (const int index : {1, 2}) {
        Send({{"type", "updateNodeResource"}, {"nodeId", "amp"}, {"resourceIndex", index}, {"resourceType", "ir"},
              {"resourceId", "room" + std::to_string(index)}});
    }
    EXPECT_TRUE(Replies("error").empty());
    // The save writes kept.json into the user's preset folder, and the requested "state" is posted
    // by the tick, so the file and the published preset can be compared for the same edit.
    Send({{"type", "savePreset"}, {"name", "Kept"}, {"presetId", "kept"}});
    Send({{"type", "requestState"}});
    controller.ProcessTimerTick();
    // Takes the amp from the first scene's graph, in the layout that "state" and the saved file
    // share. A missing key throws, and a graph without an amp gives a null value.
    auto ampOf = [](const json& preset) {
        for (const json& node : preset.at("scenes").at(0).at("graph").at("nodes"))
            if (node.at("id") == "amp")
                return node;
        return json();
    };
    // Several "state" messages may have been posted by now; the last one reflects both edits.
    const json published = ampOf(Replies("state").back().at("preset"));
    const json saved = ampOf(json::parse(ReadFileText(sandbox.UserPresets() / "kept.json")));
    for (const json& node : {published, saved}) {
        // Three entries are the file binding from the start plus room1 and room2, each at the
        // index it was sent with.
        ASSERT_EQ(node["resources"].size(), 3u) << node.dump();
        EXPECT_EQ(node["resources"][1]["resourceId"], "room1");
        EXPECT_EQ(node["resources"][2]["resourceId"], "room2");
    }
    ASSERT_EQ(RunningNode("rig", "amp")->resources.size(), 3u);
    EXPECT_EQ(RunningNode("rig", "amp")->resources[2].resourceId, "room2");
}

TEST_F(NodeEditMessages, UpdateNodeResourceRebuildsTheRunningPresetWithTheBinding) {
    LoadWithBindings({});
    // Read after the load, so the notices the load itself caused are not counted; the edit must
    // add exactly one.
    const int appliesBefore = sandbox.host.stateChangeNotices.load();
    Send({{"type", "updateNodeResource"}, {"nodeId", "amp"}, {"resourceType", "ir"}, {"resourceId", "room"}});
    EXPECT_EQ(sandbox.host.stateChangeNotices.load(), appliesBefore + 1);
    EXPECT_TRUE(controller.IsStateDirty());
    // Looked up after the edit, because a rebuilt slot may hold new nodes and an earlier pointer
    // could be stale.
    const GraphNode* running = RunningNode("rig", "amp");
    ASSERT_NE(running, nullptr);
    ASSERT_EQ(running->resources.size(), 1u);
    EXPECT_EQ(running->resources[0].resourceId, "room");
    // The scene keeps it too: a later re-application must not lose it.
    EXPECT_EQ(Current().FindScene(controller.GetActiveSceneId())->graph.FindNode("amp")->resources.size(), 1u);

    // Requests the page cannot mean change nothing and answer nothing.
    for (const json& ignored : {json{{"type", "updateNodeResource"}, {"resourceId", "x"}},
                                json{{"type", "updateNodeResource"}, {"nodeId", "missing"}, {"resourceId", "x"}}}) {
        Send(ignored);
        EXPECT_EQ(sandbox.host.stateChangeNotices.load(), appliesBefore + 1) << ignored.dump();
    }
    EXPECT_TRUE(Types().empty());
}

TEST_F(NodeEditMessages, AParameterEditIsLiveOnly) {
    Load(MakeNamedChain("rig", {"gain"}));
    // Lets the "state" that the load left pending go out now; otherwise the tick at the end of the
    // test would post it and it would look like an effect of the edit.
    controller.ProcessTimerTick();
    sandbox.host.ClearPostedTexts();
    const int appliesBefore = sandbox.host.stateChangeNotices.load();
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "gain"}, {"paramKey", "gainDb"}, {"value", -6.5}});

    // One message has to change three copies: the graph being edited, the active scene's graph and
    // the running node. If the scene were missed, the next application of the preset would bring
    // back the old value.
    EXPECT_EQ(CurrentNode("gain")->params.at("gainDb"), -6.5);
    EXPECT_EQ(Current().FindScene(controller.GetActiveSceneId())->graph.FindNode("gain")->params.at("gainDb"), -6.5);
    EXPECT_EQ(RunningNode("rig", "gain")->params.at("gainDb"), -6.5);
    // The preset text must follow the edit although nothing was applied again. Both sides are
    // parsed first, so differences in layout do not matter.
    EXPECT_EQ(json::parse(controller.GetCurrentPresetText()), json::parse(SerializePreset(Current())));
    // No rebuild, no "state" now or on the next tick.
    EXPECT_EQ(sandbox.host.stateChangeNotices.load(), appliesBefore);
    EXPECT_FALSE(controller.IsStateDirty());
    controller.ProcessTimerTick();
    EXPECT_TRUE(Replies("state").empty());
    EXPECT_TRUE(Replies("error").empty());
}

TEST_F(NodeEditMessages, ParameterEditsReachTheSlotThatPlaysTheCurrentPreset) {
    // The slot runs under the preset's own id; the page may know the preset under another.
    Preset preset = MakeNamedChain("own", {"gain"});
    preset.graph.FindNode("gain")->params["gainDb"] = 0.0;
    // Loaded by message rather than through the helper, so that the outer id "page-id" can differ
    // from the id "own" inside the preset. The slot takes the inner one.
    Send({{"type", "loadPreset"}, {"presetId", "page-id"}, {"preset", json::parse(SerializePreset(preset))}});
    // The second slot runs a copy with the same node id, so an edit sent to the wrong slot would
    // show up there as a changed gain.
    controller.AddPresetToMixer(preset, "second", "Second");
    struct Case {
        const char* name;
        json presetId;
        double own;
        double second;
    };
    // Each case uses a new value, from 3.0 up to 7.0, because the cases share one preset: an edit
    // that got lost would leave the value of the case before and fail. The second slot must stay
    // at its initial 0.0 throughout.
    const Case cases[] = {
        {"no preset id", nullptr, 3.0, 0.0},
        {"the page's own id, which names no slot", "page-id", 4.0, 0.0},
        {"an empty id", "", 5.0, 0.0},
        {"the slot itself", "own", 6.0, 0.0},
        // The edit is of the current preset: another running slot the page names plays another
        // preset, and does not hear it.
        {"another slot", "second", 7.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double value = c.second != 0.0 ? c.second : c.own;
        json request = {{"type", "updateSignalPathNodeParam"}, {"nodeId", "gain"}, {"paramKey", "gainDb"}, {"value", value}};
        // A null id means that the member is left out of the request altogether, which is a
        // different case from sending an empty string.
        if (!c.presetId.is_null())
            request["presetId"] = c.presetId;
        Send(request);
        EXPECT_EQ(CurrentNode("gain")->params.at("gainDb"), value);
        EXPECT_EQ(RunningNode("own", "gain")->params.at("gainDb"), c.own);
        EXPECT_EQ(RunningNode("second", "gain")->params.at("gainDb"), c.second);
    }
}

TEST_F(NodeEditMessages, EditsAfterASaveUnderANewIdAreHeard) {
    controller.PrepareToPlay(48000.0, 256);
    // Measures the output with the same sample rate and block size that the controller was
    // prepared with.
    auto level = [&] { return SteadyOutputPeak(controller, 48000.0, 256); };
    Load(MakeNamedChain("rig", {"vol"}));
    const double unity = level();
    // The later checks divide by this level, so a silent or very faint output has to stop the test
    // first.
    ASSERT_GT(unity, 0.1);

    // Saved, not applied: the preset gets a "user-" id while it keeps playing in slot "rig".
    Send({{"type", "savePreset"}, {"name", "Mine"}});
    ASSERT_NE(controller.GetActivePresetId(), "rig");
    // The saved preset now has another id, but the mixer still lists only "rig". An edit that
    // looked for a slot by the preset's new id would find none and change nothing audible.
    ASSERT_EQ(controller.GetMixer().GetActivePresetIds(), std::vector<std::string>{"rig"});

    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "vol"}, {"paramKey", "gainDb"}, {"value", -24}});
    // Compared as a ratio to the first level, so the signal's own height drops out: -24 dB is
    // about 0.063 of it and -12 dB about 0.251.
    EXPECT_NEAR(level() / unity, DbToGain(-24.0), 1e-3);
    // The page names the preset by the id "state" publishes.
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "vol"}, {"paramKey", "gainDb"}, {"value", -12},
          {"presetId", controller.GetActivePresetId()}});
    EXPECT_NEAR(level() / unity, DbToGain(-12.0), 1e-3);
    Send({{"type", "updateSignalPathNodeBypass"}, {"nodeId", "vol"}, {"bypassed", true}});
    // A bypassed node passes the signal on unchanged, so the ratio returns to 1 although the
    // stored gain is still -12 dB.
    EXPECT_NEAR(level() / unity, 1.0, 1e-3);
    Send({{"type", "updateSignalPathNodeBypass"}, {"nodeId", "vol"}, {"bypassed", false},
          {"presetId", controller.GetActivePresetId()}});
    // Switching the node on again brings back -12 dB without the value being sent again, so the
    // bypass has kept the parameter.
    EXPECT_NEAR(level() / unity, DbToGain(-12.0), 1e-3);
    EXPECT_FALSE(CurrentNode("vol")->params.empty());
    EXPECT_EQ(CurrentNode("vol")->params.at("gainDb"), -12.0);
}

// Unlike a parameter edit, a bypass marks the state dirty. "bypassed" outranks "enabled" when both
// are sent, and a request with neither switches the node on.
TEST_F(NodeEditMessages, BypassMarksTheStateDirtyAndSwitchesTheRunningNode) {
    struct Case {
        const char* name;
        json request;
        bool enabled;
        bool reachesSlot;
    };
    const Case cases[] = {
        {"bypassed decides over enabled", {{"enabled", true}, {"bypassed", true}}, false, true},
        {"enabled alone", {{"enabled", false}}, false, true},
        {"the default is on", json::object(), true, true},
        {"an empty preset id reaches the slot of the current preset", {{"enabled", false}, {"presetId", ""}}, false, true},
        {"an id that names no slot too", {{"enabled", false}, {"presetId", "page-id"}}, false, true},
        {"another running slot plays another preset", {{"enabled", false}, {"presetId", "other"}}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Preset preset = MakeNamedChain("rig", {"gain"});
        // The node starts in the opposite of the expected state, so every case has to bring about
        // a real change and cannot pass by doing nothing.
        preset.graph.FindNode("gain")->enabled = !c.enabled;
        Load(preset);
        controller.AddPresetToMixer(preset, "other", "Other");
        // The tick clears the dirty mark left by the load, and the check after it makes sure that
        // the mark seen later comes from the bypass.
        controller.ProcessTimerTick();
        ASSERT_FALSE(controller.IsStateDirty());
        json request = c.request;
        request["type"] = "updateSignalPathNodeBypass";
        request["nodeId"] = "gain";
        Send(request);
        EXPECT_EQ(CurrentNode("gain")->enabled, c.enabled);
        EXPECT_TRUE(controller.IsStateDirty());
        // Reads the flag from the processor in the slot, not from the preset. The slot and the
        // node must exist, as neither lookup is checked.
        auto runningEnabled = [&](const char* slotId) {
            return controller.GetMixer().FindSlot(slotId)->graph.GetNodeProcessor("gain")->enabled.load();
        };
        // The two slots are expected to differ: "rig" takes the new state, while "other" keeps the
        // opposite one it was loaded with, even when the request names "other".
        EXPECT_EQ(runningEnabled("rig"), c.reachesSlot ? c.enabled : !c.enabled);
        EXPECT_EQ(runningEnabled("other"), c.reachesSlot ? !c.enabled : c.enabled);
    }
}

TEST_F(NodeEditMessages, AMissingSceneFallsBackToTheFirst) {
    Preset preset = MakeNamedChain("scenes", {"gain"});
    preset.scenes.push_back({.id = "verse", .title = "Verse", .graph = preset.graph});
    // Both scenes have a node with the id "gain", so an edit that landed in the wrong scene would
    // find a node there and be caught by the count below.
    preset.scenes.push_back({.id = "chorus", .title = "Chorus", .graph = MakeNamedChain("", {"gain", "other"}).graph});
    Load(preset, "no-such-scene");
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "gain"}, {"paramKey", "gainDb"}, {"value", 2}});
    EXPECT_EQ(Current().FindScene("verse")->graph.FindNode("gain")->params.at("gainDb"), 2.0);
    EXPECT_EQ(Current().FindScene("chorus")->graph.FindNode("gain")->params.count("gainDb"), 0u);
    controller.ProcessTimerTick();
    const std::vector<json> states = Replies("state");
    ASSERT_FALSE(states.empty());
    // The published id is that of the scene really in use, not the unknown one that was asked for,
    // so the page and the controller agree on what is being edited.
    EXPECT_EQ(states.back()["activeSceneId"], "verse");
}

TEST_F(NodeEditMessages, BrowseNodeResourceBindsTheChosenFileToTheRequestedSlot) {
    LoadWithBindings({FileBinding("nam", "/m/one.nam")});
    const fs::path chosen = sandbox.temp / "Rooms" / "Hall.wav";
    // The four letters are no playable audio; choosing the file is enough to register and bind it.
    WriteFileText(chosen, "RIFF");
    sandbox.host.ScriptDialogResult({.success = true, .path = chosen});
    // The amp already has one binding, so index 1 is the next free place and the chosen file is
    // appended rather than replacing the model.
    Send({{"type", "browseNodeResource"}, {"nodeId", "amp"}, {"resourceType", "ir"}, {"resourceIndex", 1}});
    // The dialog's kind follows the resource type; nothing changes before it completes.
    ASSERT_EQ(sandbox.host.DialogRequests().size(), 1u);
    EXPECT_EQ(sandbox.host.DialogRequests()[0].type, BrowseFileType::ImpulseResponse);
    EXPECT_EQ(sandbox.host.DialogRequests()[0].title, "Select Resource");
    EXPECT_EQ(CurrentNode("amp")->resources.size(), 1u);
    sandbox.host.PumpMessageThread();
    const std::vector<ResourceBinding>& bindings = CurrentNode("amp")->resources;
    ASSERT_EQ(bindings.size(), 2u);
    EXPECT_EQ(bindings[0].filePath, fs::path("/m/one.nam"));
    // The file enters the resource library where it lies, and the node names the library record.
    const std::vector<ResourceLibraryEntry> library = controller.GetResourceLibraryIndex().GetAll();
    ASSERT_EQ(library.size(), 1u);
    EXPECT_EQ(library[0].filePath, chosen);
    EXPECT_EQ(bindings[1].resourceType, "ir");
    EXPECT_EQ(bindings[1].resourceId, library[0].id);
    // The binding holds the library id, so the way back to the file goes through the library; this
    // checks that the id leads to the chosen path.
    EXPECT_EQ(controller.ResolveResourcePath(bindings[1]), chosen);

    // A cancelled dialog, and a model dialog by default.
    Send({{"type", "browseNodeResource"}, {"nodeId", "amp"}});
    sandbox.host.PumpMessageThread();
    EXPECT_EQ(sandbox.host.DialogRequests().back().type, BrowseFileType::NamModel);
    EXPECT_EQ(CurrentNode("amp")->resources.size(), 2u);
}

// Covers the controller call directly, without a message. It replaces only the first binding of
// the first matching node and reports through its return value whether there was a node to bind.
TEST_F(NodeEditMessages, SetResourceOnNodesOfTypeBindsOnlyTheFirstNodeOfTheExactType) {
    // No preset with a cabinet has been loaded in this test yet, so there is nothing to bind and
    // the answer is false.
    EXPECT_FALSE(controller.SetResourceOnNodesOfType(kIrCabTypeKey, "ir", "/ir/a.wav", false));
    Preset preset = MakeNamedChain("cabs", {"first", "second"}, kIrCabTypeKey);
    preset.graph.FindNode("first")->resources = {LibraryBinding("ir", "old"), LibraryBinding("ir", "second-slot")};
    preset.graph.FindNode("second")->resources = {LibraryBinding("ir", "kept")};
    Load(preset);
    ASSERT_TRUE(controller.SetResourceOnNodesOfType(kIrCabTypeKey, "ir", "/ir/a.wav", false));
    const std::vector<ResourceBinding>& first = CurrentNode("first")->resources;
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].resourceType, "ir");
    // The old library id must be cleared along with setting the file path, since a binding names
    // either a library record or a file. The node's second binding stays as it was.
    EXPECT_EQ(first[0].resourceId, "");
    EXPECT_EQ(first[0].filePath, fs::path("/ir/a.wav"));
    EXPECT_EQ(first[1].resourceId, "second-slot");
    EXPECT_EQ(CurrentNode("second")->resources[0].resourceId, "kept");
    EXPECT_TRUE(controller.IsStateDirty());
    // The loaded chain holds cabinets only, so asking for the amp type finds no node although a
    // preset is running.
    EXPECT_FALSE(controller.SetResourceOnNodesOfType(kNamAmpTypeKey, "nam", "/m/a.nam", false));
}

TEST_F(NodeEditMessages, RerunCalibrationWithoutABindingOrNodeIdDoesNothing) {
    Load(MakeNamedChain("rig", {"amp"}, kNamAmpTypeKey));
    const std::string before = controller.GetCurrentPresetText();
    // The three requests cover a missing node id, a node without a binding and a node that does
    // not exist.
    for (const json& request : {json{{"type", "rerunNamCalibration"}}, json{{"type", "rerunNamCalibration"}, {"nodeId", "amp"}},
                                json{{"type", "rerunNamCalibration"}, {"nodeId", "missing"}}}) {
        Send(request);
        // The group shows that each message was recognised and dispatched, so the silence checked
        // below is the handler's answer and not the result of an unknown message type.
        EXPECT_EQ(controller.LastDispatchedGroup(), MessageGroup::Library);
    }
    EXPECT_EQ(controller.GetCurrentPresetText(), before);
    EXPECT_TRUE(Types().empty());
}

} // namespace
} // namespace guitarfx::testing
