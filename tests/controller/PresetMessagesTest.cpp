/*
 * Covers the messages that load, save, delete and fetch presets, and what is left standing when
 * one of them fails. A preset reaches the controller as JSON inside a message; a load applies it
 * to the mixer, makes it the current preset and stores its id in the settings, while a save writes
 * a file and changes the controller's current preset without touching the mixer's slots. The tests
 * therefore compare several places that must agree: the reply, the controller, the mixer, the
 * settings file and the preset folder. Refused requests are held to the same places, which must
 * then be unchanged.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "controller/PluginController.h"
#include "engine/DenormalGuard.h"
#include "engine/PresetFile.h"
#include "storage/AppPaths.h"
#include "storage/UserPresetFiles.h"
#include "tests/controller/ControllerTestSupport.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The blend test gives a node this type and later finds the node by it. It has to equal the key
// the controller resolves blends by, or the node would come back without resources.
constexpr const char* kBlendTypeKey = "8a22c0f8-413b-42c1-b9ba-d543cf011d9e";

// Turns a preset into the form used in messages and files. The tests also use it to compare two
// presets, since one json comparison covers every member that is serialized.
json PresetDocument(const Preset& preset) { return json::parse(SerializePreset(preset)); }

// Reads the file and not the controller's copy, so a value seen here has really been written. A
// missing file makes parse throw.
json SavedSettings() {
    std::ifstream file(GetAppSettingsPath());
    return json::parse(file);
}

// The two scenes differ in size on purpose: "verse" has 3 nodes and "chorus", with its second
// gain, has 4. A node count is then enough to tell which scene is playing.
Preset TwoScenePreset(const std::string& id) {
    Preset preset = MakeChainPreset(id, "Scenes");
    preset.scenes.push_back({.id = "verse", .title = "Verse", .graph = preset.graph});
    preset.scenes.push_back({.id = "chorus", .title = "Chorus", .graph = MakeChainPreset(id, "", {kGainTypeKey, kGainTypeKey}).graph});
    return preset;
}

// Scenes "A", which a load plays, and "B", whose edge to "ghost" names no node: choosing B is refused.
Preset StraySceneBPreset(const std::string& id) {
    Preset preset = MakeChainPreset(id, "Stray B");
    preset.scenes.push_back({.id = "A", .title = "A", .graph = preset.graph});
    // Scene B gets a longer chain than A, so the two can be told apart by node count here as well.
    GraphDefinition stray = MakeChainPreset(id, "", {kGainTypeKey, kGainTypeKey}).graph;
    stray.edges.push_back({.from = "node1", .to = "ghost"});
    preset.scenes.push_back({.id = "B", .title = "B", .graph = stray});
    return preset;
}

// The detail expected when scene B is built. It names the two ends of the edge added just above,
// so both must be changed together.
constexpr const char* kStrayEdge = "the edge from \"node1\" to \"ghost\" names no node \"ghost\"";

class PresetMessages : public ControllerMessageTest {
protected:
    // Reduces the one expected error to its message and detail, so comparisons need not repeat
    // "type". A reply that is not an object is passed on as it is and then fails the caller's
    // comparison, which prints it.
    json OnlyError() const {
        json error = OnlyReply("error");
        return error.is_object() ? json{{"message", error.value("message", "")}, {"detail", error.value("detail", "")}}
                                 : error;
    }
};

TEST_F(PresetMessages, LoadPlaysTheDocumentAsTheOnlySlotAndRemembersIt) {
    struct Case {
        const char* name;
        json message;
        std::vector<std::string> expectedSlots;
        std::string expectedActiveId;
    };
    // Here the document's members sit directly beside "type" instead of under "preset".
    json topLevel = PresetDocument(MakeChainPreset("top", "Top Level"));
    topLevel["type"] = "loadPreset";
    // The last row separates two ids: the mixer slot is named "own" after the preset, while the
    // active id and the stored "lastPresetId" are "page-id". In the first row the slot needs some
    // name and gets "p1", but the active id stays empty.
    const Case cases[] = {
        {"an empty id plays in p1", {{"type", "loadPreset"}, {"preset", PresetDocument(MakeChainPreset("", "No Id"))}},
         {"p1"}, ""},
        {"members beside the type are the document", topLevel, {"top"}, "top"},
        {"the page's id is published and remembered, the slot keeps the preset's own",
         {{"type", "loadPreset"}, {"presetId", "page-id"}, {"preset", PresetDocument(MakeChainPreset("own", "Own"))}},
         {"own"}, "page-id"},
    };
    // The rows share one controller, so each load after the first also has to remove the slot of
    // the one before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox.host.ClearPostedTexts();
        Send(c.message);
        const json reply = OnlyReply("presetLoaded");
        EXPECT_EQ(reply["activePresetIds"], json(c.expectedSlots));
        EXPECT_EQ(controller.GetMixer().GetActivePresetIds(), c.expectedSlots);
        EXPECT_EQ(controller.GetActivePresetId(), c.expectedActiveId);
        EXPECT_EQ(SavedSettings()["lastPresetId"], c.expectedActiveId);
        // The reply must carry the preset as the controller now holds it, which can differ from
        // the document that was sent.
        EXPECT_EQ(reply["preset"], PresetDocument(*controller.GetCurrentPreset()));
        EXPECT_TRUE(controller.IsStateDirty());
    }
}

TEST_F(PresetMessages, LoadPicksTheNamedSceneOrTheFirst) {
    // An unknown or empty scene id is no error: the load takes the first scene, "verse".
    const std::pair<const char*, const char*> cases[] = {{"chorus", "chorus"}, {"no-such-scene", "verse"}, {"", "verse"}};
    for (const auto& [requested, expected] : cases) {
        SCOPED_TRACE(requested);
        sandbox.host.ClearPostedTexts();
        Send({{"type", "loadPreset"}, {"sceneId", requested}, {"preset", PresetDocument(TwoScenePreset("scenes"))}});
        EXPECT_EQ(OnlyReply("presetLoaded")["sceneId"], expected);
        EXPECT_EQ(controller.GetActiveSceneId(), expected);
        // The working graph that plays is the picked scene's.
        const std::size_t expectedNodes = std::string(expected) == "chorus" ? 4u : 3u;
        EXPECT_EQ(controller.GetCurrentPreset()->graph.nodes.size(), expectedNodes);
    }
}

TEST_F(PresetMessages, ASecondLoadEndsAMultiPresetSetUp) {
    // The slots are added to the mixer directly, without the controller, so the load has to clear
    // slots that did not come from an earlier load.
    for (const char* id : {"a", "b", "c"})
        controller.GetMixer().AddActivePreset(MakeChainPreset(id, id), id, id);
    ASSERT_EQ(controller.GetMixer().GetActivePresetIds().size(), 3u);
    Send({{"type", "loadPreset"}, {"preset", PresetDocument(MakeChainPreset("solo", "Solo"))}});
    EXPECT_EQ(controller.GetMixer().GetActivePresetIds(), std::vector<std::string>{"solo"});
}

TEST_F(PresetMessages, TheCurrentPresetIsTheOneTheApplyMade) {
    // No input and output nodes: the apply adds them, and the page must see the preset that plays.
    Preset bare;
    bare.id = "bare";
    bare.name = "Bare";
    // A single gain node with neither input nor output around it and no edges.
    bare.graph.nodes.push_back({.id = "gain", .type = kGainTypeKey});
    Send({{"type", "loadPreset"}, {"preset", PresetDocument(bare)}});
    // Refers into the controller's own preset, so it is good until the next message that replaces
    // that preset.
    const Preset& current = *controller.GetCurrentPreset();
    std::vector<std::string> types;
    for (const GraphNode& node : current.graph.nodes)
        types.push_back(node.type);
    EXPECT_NE(std::find(types.begin(), types.end(), "input"), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), "output"), types.end());
    EXPECT_EQ(OnlyReply("presetLoaded")["preset"], PresetDocument(current));
}

TEST_F(PresetMessages, LoadResolvesBlendNodesFromTheLibrary) {
    fs::create_directories(GetUserDataRoot() / "blends");
    std::ofstream(GetUserDataRoot() / "blends" / "library.json")
        << json::array({{{"id", "trio"}, {"name", "Trio"}, {"models", {"m-a", "m-b", "m-c"}}}}).dump();
    // The library file was written after the fixture had built the controller, so it has to be
    // loaded by hand before the preset refers to it.
    controller.LoadBlendLibrary();
    Preset preset = MakeChainPreset("blended", "Blended");
    preset.graph.nodes[1].type = kBlendTypeKey;
    // The node carries the blend's id and no models; those must be filled in from the library
    // during the load.
    preset.graph.nodes[1].config["blendId"] = "trio";
    Send({{"type", "loadPreset"}, {"preset", PresetDocument(preset)}});

    ASSERT_TRUE(controller.GetCurrentPreset().has_value());
    const GraphNode* blendNode = nullptr;
    for (const GraphNode& node : controller.GetCurrentPreset()->graph.nodes) {
        if (node.type == kBlendTypeKey)
            blendNode = &node;
    }
    ASSERT_NE(blendNode, nullptr);
    ASSERT_EQ(blendNode->resources.size(), 3u);
    // Three models are spread evenly from 0 to 1: index i gives i / (3 - 1), so 0, 0.5 and 1.
    // These values are exact in binary, which allows the plain comparison below.
    const double expected[] = {0.0, 0.5, 1.0};
    for (std::size_t i = 0; i < 3; ++i) {
        // Index 0 must give "m-a", 1 "m-b" and 2 "m-c": the library's order is kept, and with it
        // which model belongs to which position.
        EXPECT_EQ(blendNode->resources[i].resourceId, "m-" + std::string(1, static_cast<char>('a' + i)));
        EXPECT_EQ(blendNode->resources[i].parameterValue, expected[i]);
    }
    // The label was not in the document sent; it comes from the blend's name in the library.
    EXPECT_EQ(blendNode->label, "Trio");
}

TEST_F(PresetMessages, AnUnreadableDocumentIsIgnored) {
    Send({{"type", "loadPreset"}, {"preset", PresetDocument(MakeChainPreset("kept", "Kept"))}});
    sandbox.host.ClearPostedTexts();
    // A "preset" that is a number or a text cannot be read as a document. Such a load gives no
    // reply at all, unlike a readable preset with a broken graph, which is answered with an error.
    for (const json& message : {json{{"type", "loadPreset"}, {"preset", 5}}, json{{"type", "loadPreset"}, {"preset", "x"}}}) {
        Send(message);
        EXPECT_TRUE(sandbox.host.PostedTexts().empty());
        EXPECT_EQ(controller.GetActivePresetId(), "kept");
        EXPECT_EQ(controller.GetMixer().GetActivePresetIds(), std::vector<std::string>{"kept"});
    }
}

// An effect whose construction fails: the apply throws from inside the mixer.
class ThrowingEffectType {
public:
    static constexpr const char* kKey = "test-throwing-effect";
    // Registering just stores the factory; nothing throws until a chain with this type is built.
    // The throw then comes up through the mixer into the controller's handling of the message.
    ThrowingEffectType() {
        EffectDefinition definition;
        definition.type = kKey;
        EffectRegistry::Instance().Register(kKey, definition, []() -> std::unique_ptr<EffectProcessor> {
            throw std::runtime_error("effect cannot be built");
        });
    }
    // The registry is shared by the whole process, so the type has to be removed again or later
    // tests would find it there.
    ~ThrowingEffectType() { EffectRegistry::Instance().Unregister(kKey); }
};

TEST_F(PresetMessages, AFailingApplyIsReportedAndReleasesTheController) {
    const ThrowingEffectType throwing;
    // The block size of 64 agrees with the buffers handed to ProcessBlock further down.
    controller.PrepareToPlay(48000.0, 64);
    Send({{"type", "loadPreset"}, {"preset", PresetDocument(MakeChainPreset("broken", "Broken", {ThrowingEffectType::kKey}))}});
    // The exception's own text becomes the detail, and it must not leave HandleMessage.
    EXPECT_EQ(OnlyError(), (json{{"message", "Failed to load preset"}, {"detail", "effect cannot be built"}}));
    EXPECT_TRUE(Replies("presetLoaded").empty());

    // The audio block can take the mutex again.
    std::vector<float> left(64, 0.0f), right(64, 0.0f);
    bool processed = false;
    // Run on a second thread, as an audio callback would be: a mutex still held by the failed load
    // would stand in its way there. The same buffers serve as input and output, so the block is
    // processed in place.
    std::thread audio([&] {
        const DenormalGuard guard;
        processed = controller.ProcessBlock({left.data(), right.data()}, {left.data(), right.data()}, 64);
    });
    // Waiting for the thread also makes its write to "processed" visible here, so a plain bool is
    // enough.
    audio.join();
    EXPECT_TRUE(processed);
}

// A graph that would build as invalid played silence under "presetLoaded"; it is refused instead.
TEST_F(PresetMessages, ABrokenGraphIsRefusedNamingItsDefectAndThePlayingPresetPlaysOn) {
    struct Case {
        const char* name;
        Preset preset;
        std::string detail;
    };
    // Not const, because the defects are added to the presets after the table is built.
    Case cases[] = {
        {"an edge to a missing node", MakeChainPreset("stray", "Stray"), "the edge from \"node1\" to \"ghost\" names no node \"ghost\""},
        {"two nodes with one id", MakeChainPreset("twins", "Twins"), "two nodes have the id \"node1\""},
    };
    cases[0].preset.graph.edges.push_back({.from = "node1", .to = "ghost"});
    // The chain already has a node called "node1", so this one makes the id ambiguous.
    cases[1].preset.graph.nodes.push_back({.id = "node1", .type = kGainTypeKey});
    // "chorus" is deliberately not the first scene: a refusal that fell back to the default scene
    // would show up as "verse".
    Send({{"type", "loadPreset"}, {"sceneId", "chorus"}, {"preset", PresetDocument(TwoScenePreset("playing"))}});
    // Taken before the refused loads, to be compared with the current preset after each of them.
    const json playing = PresetDocument(*controller.GetCurrentPreset());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox.host.ClearPostedTexts();
        Send({{"type", "loadPreset"}, {"preset", PresetDocument(c.preset)}});
        EXPECT_EQ(OnlyError(), (json{{"message", "Failed to load preset"}, {"detail", c.detail}}));
        EXPECT_TRUE(Replies("presetLoaded").empty());
        EXPECT_EQ(controller.GetMixer().GetActivePresetIds(), std::vector<std::string>{"playing"});
        EXPECT_EQ(controller.GetActivePresetId(), "playing");
        EXPECT_EQ(SavedSettings()["lastPresetId"], "playing");
        EXPECT_EQ(controller.GetActiveSceneId(), "chorus");
        EXPECT_EQ(PresetDocument(*controller.GetCurrentPreset()), playing);
    }
}

TEST_F(PresetMessages, SaveWritesTheCurrentPresetUnderANewUserIdWithoutApplyingIt) {
    controller.ApplyPreset(MakeChainPreset("playing", "Playing"));
    controller.SetHostParameter(0, 1.5);
    controller.SetHostParameter(1, -3.0);
    // Transpose is a whole number and the fraction is cut toward zero: -2.7 is saved as -2, where
    // rounding would give -3.
    controller.SetHostParameter(9, -2.7);
    controller.GetMixer().autoLevelOutput = true;
    // The new id depends on the clock, which may move on during the save. It is therefore taken
    // before and after, and the saved id has to equal one of the two.
    const std::string before = MakeUserPresetId();
    Send({{"type", "savePreset"}, {"name", "My Tone"}});
    const std::string after = MakeUserPresetId();

    const json reply = OnlyReply("presetSaved");
    const std::string id = reply["preset"]["id"];
    EXPECT_TRUE(id == before || id == after) << id;
    const std::optional<Preset> saved = LoadPresetFile(sandbox.UserPresets() / (id + ".json"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->name, "My Tone");
    // The request gave neither category nor description, so the saved file gets "User" and an
    // empty text.
    EXPECT_EQ(saved->category, "User");
    EXPECT_EQ(saved->description, "");
    EXPECT_EQ(saved->version, 2);
    // Trims, transpose and auto level are taken from the running controller and mixer at the time
    // of the save, not from the preset as it was applied.
    EXPECT_EQ(saved->inputTrim, 1.5);
    EXPECT_EQ(saved->outputTrim, -3.0);
    EXPECT_EQ(saved->transpose, -2);
    EXPECT_FALSE(saved->autoLevelInput);
    EXPECT_TRUE(saved->autoLevelOutput);
    EXPECT_FALSE(saved->globalSignalChain.has_value());

    EXPECT_EQ(controller.GetActivePresetId(), id);
    EXPECT_EQ(controller.GetCurrentPreset()->id, id);
    EXPECT_EQ(reply["preset"], PresetDocument(*controller.GetCurrentPreset()));
    EXPECT_EQ(reply["sceneId"], controller.GetActiveSceneId());
    // The active id is now the new one, yet the slot is still called "playing": saving renames
    // what the controller holds and leaves the running audio graph alone. Code that looks up the
    // slot by the active id has to allow for this.
    EXPECT_EQ(controller.GetMixer().GetActivePresetIds(), std::vector<std::string>{"playing"});
}

TEST_F(PresetMessages, SaveTakesTheSentPresetAndReplacesAnExistingFile) {
    // An older file under the same id, so the save has something to replace.
    WritePresetFile(sandbox.UserPresets(), "mine", MakeChainPreset("mine", "Old"));
    Send({{"type", "savePreset"},
          {"name", "New"},
          {"category", "Lead"},
          {"description", "bright"},
          {"presetId", "mine"},
          {"sceneId", "chorus"},
          {"preset", PresetDocument(TwoScenePreset("sent"))}});
    ASSERT_EQ(OnlyReply("presetSaved")["sceneId"], "chorus");
    const std::optional<Preset> saved = LoadPresetFile(sandbox.UserPresets() / "mine.json");
    ASSERT_TRUE(saved.has_value());
    // The document sent has the id "sent", but the message's "presetId" decides both the file name
    // and the id inside the file.
    EXPECT_EQ(saved->id, "mine");
    EXPECT_EQ(saved->name, "New");
    EXPECT_EQ(saved->category, "Lead");
    EXPECT_EQ(saved->description, "bright");
    EXPECT_EQ(saved->scenes.size(), 2u);
}

TEST_F(PresetMessages, SaveGlobalChainRules) {
    // The three possible sources have their own input gain: -4 for the preset's chain, 7 for the
    // one sent, and the mixer's current value. The gain found in the file tells which chain was
    // written.
    GlobalChainConfig own;
    own.inputGain = -4.0;
    GlobalChainConfig sentChain;
    sentChain.inputGain = 7.0;
    json sentChainJson;
    to_json(sentChainJson, sentChain);
    const double mixerGain = controller.GetMixer().GetGlobalChainConfig().inputGain;
    struct Case {
        const char* name;
        json extra;
        bool presetHasChain;
        std::optional<double> expectedInputGain; // none: no chain written
    };
    // Mentioning a chain asks for one, unless "includeGlobalSignalChain" is false. The candidates
    // are tried in turn: a sent object, then the preset's own chain, then the mixer's. So the text
    // "x" still asks for a chain but cannot be used, and the result is -4.
    const Case cases[] = {
        {"no chain member: none written", json::object(), true, std::nullopt},
        {"chain sent but excluded", {{"globalSignalChain", sentChainJson}, {"includeGlobalSignalChain", false}}, true,
         std::nullopt},
        {"chain sent", {{"globalSignalChain", sentChainJson}}, true, 7.0},
        {"included without a chain: the preset's own", {{"includeGlobalSignalChain", true}}, true, -4.0},
        {"included without any chain: the mixer's", {{"includeGlobalSignalChain", true}}, false, mixerGain},
        {"a chain that is not an object: the preset's own", {{"globalSignalChain", "x"}}, true, -4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Preset preset = MakeChainPreset("chain", "Chain");
        if (c.presetHasChain)
            preset.globalSignalChain = own;
        json message = {{"type", "savePreset"}, {"name", "Chain"}, {"presetId", "chain"}, {"preset", PresetDocument(preset)}};
        // Puts the row's members on top of the common message; an empty object adds nothing.
        message.update(c.extra);
        Send(message);
        const std::optional<Preset> saved = LoadPresetFile(sandbox.UserPresets() / "chain.json");
        ASSERT_TRUE(saved.has_value());
        // Presence is asserted first, because the gain can be read only from a chain that exists.
        ASSERT_EQ(saved->globalSignalChain.has_value(), c.expectedInputGain.has_value());
        if (c.expectedInputGain) {
            EXPECT_EQ(saved->globalSignalChain->inputGain, *c.expectedInputGain);
        }
    }
}

TEST_F(PresetMessages, SaveRefusals) {
    struct Case {
        const char* name;
        json message;
        bool withCurrentPreset;
        json expectedError;
    };
    const json sent = PresetDocument(MakeChainPreset("sent", "Sent"));
    // A missing name and an empty one are refused alike, even when a preset is sent along. A
    // "preset" that is not a document is treated as if none was sent, so without a current preset
    // there is nothing to save.
    const Case cases[] = {
        {"no name", {{"type", "savePreset"}}, true, {{"message", "Cannot save preset"}, {"detail", "Preset name is required"}}},
        {"empty name", {{"type", "savePreset"}, {"name", ""}, {"preset", sent}}, true,
         {{"message", "Cannot save preset"}, {"detail", "Preset name is required"}}},
        {"nothing to save", {{"type", "savePreset"}, {"name", "X"}}, false,
         {{"message", "Cannot save preset"}, {"detail", "No active preset to save"}}},
        {"a sent preset that is not a document and nothing current", {{"type", "savePreset"}, {"name", "X"}, {"preset", "x"}},
         false, {{"message", "Cannot save preset"}, {"detail", "No active preset to save"}}},
        {"an id with a separator", {{"type", "savePreset"}, {"name", "X"}, {"presetId", "a/b"}}, true,
         {{"message", "Failed to save preset"}, {"detail", "Could not write preset file"}}},
        {"an id climbing out", {{"type", "savePreset"}, {"name", "X"}, {"presetId", ".."}}, true,
         {{"message", "Failed to save preset"}, {"detail", "Could not write preset file"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate controller for each row, since "nothing current" needs one that has not had a
        // preset applied.
        ControllerSandbox local;
        PluginController fresh(local.host);
        if (c.withCurrentPreset)
            fresh.ApplyPreset(MakeChainPreset("current", "Current"));
        fresh.HandleMessage(c.message.dump());
        const std::vector<json> errors = local.host.MessagesOfType("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].value("message", ""), c.expectedError["message"]);
        EXPECT_EQ(errors[0].value("detail", ""), c.expectedError["detail"]);
        EXPECT_TRUE(local.host.MessagesOfType("presetSaved").empty());
        // Nothing was written anywhere under the presets folder.
        std::size_t files = 0;
        // The folder may not have been created at all in a refused save, and the iterator below
        // would throw on a missing one.
        if (fs::exists(GetPresetsDirectory())) {
            for (const auto& entry : fs::recursive_directory_iterator(GetPresetsDirectory()))
                files += entry.is_regular_file() ? 1 : 0;
        }
        EXPECT_EQ(files, 0u);
    }
}

TEST_F(PresetMessages, DeleteTouchesOnlyTheNamedUserPreset) {
    struct Case {
        const char* presetId;
        bool removesMine;
        const char* expectedError; // null: no reply
    };
    // The refused ids name the id in the detail. An empty id is ignored without any reply, so the
    // page gets no error for it.
    const Case cases[] = {
        {"mine", true, nullptr},
        {"gone", false, "Preset not found"},
        {"../outside", false, "Preset not found"},
        {"", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.presetId);
        sandbox.host.ClearPostedTexts();
        // Both files are written again for each row, because the first row deletes "mine".
        WritePresetFile(sandbox.UserPresets(), "mine", MakeChainPreset("mine", "Mine"));
        // This file really exists at the place "../outside" would lead to from the user folder, so
        // an id joined to the path unchecked would delete it.
        WritePresetFile(GetPresetsDirectory(), "outside", MakeChainPreset("outside", "Outside"));
        Send({{"type", "deletePreset"}, {"presetId", c.presetId}});
        EXPECT_EQ(fs::exists(sandbox.UserPresets() / "mine.json"), !c.removesMine);
        EXPECT_TRUE(fs::exists(GetPresetsDirectory() / "outside.json"));
        if (c.expectedError == nullptr) {
            EXPECT_TRUE(sandbox.host.PostedTexts().empty());
        } else {
            EXPECT_EQ(OnlyError(), (json{{"message", c.expectedError}, {"detail", c.presetId}}));
        }
    }
}

// The system cuts a name at a NUL: "notes\0" + ".json" used to delete "notes", and "\0" the
// presets folder itself.
TEST_F(PresetMessages, DeleteRefusesIdsWithControlCharacters) {
    WritePresetFile(sandbox.UserPresets(), "mine", MakeChainPreset("mine", "Mine"));
    // A file without the .json ending, which is what a path cut at the NUL would point to.
    const fs::path notes = sandbox.UserPresets() / "notes";
    std::ofstream(notes) << "not a preset";
    // The length 6 is needed: without it the string would end at the NUL and be plain "notes".
    for (const std::string& id : {std::string("notes\0", 6), std::string(1, '\0'), std::string("mine\n")}) {
        // Dumping the id as JSON escapes its control characters, so the trace stays readable.
        SCOPED_TRACE(json(id).dump());
        sandbox.host.ClearPostedTexts();
        Send({{"type", "deletePreset"}, {"presetId", id}});
        EXPECT_EQ(OnlyError(), (json{{"message", "Preset not found"}, {"detail", id}}));
    }
    EXPECT_TRUE(fs::exists(notes));
    EXPECT_TRUE(fs::exists(sandbox.UserPresets() / "mine.json"));
    // Both files are removed because a plain delete takes an empty folder but not a filled one.
    // The NUL id sent in the loop could not have shown the loss of the folder; with the folder
    // empty, it can.
    fs::remove(notes);
    fs::remove(sandbox.UserPresets() / "mine.json");
    Send({{"type", "deletePreset"}, {"presetId", std::string(1, '\0')}});
    EXPECT_TRUE(fs::is_directory(sandbox.UserPresets()));
}

TEST_F(PresetMessages, GetPresetByIdFetchesWithoutApplying) {
    WritePresetFile(sandbox.UserPresets(), "mine", MakeChainPreset("mine", "Mine"));
    WritePresetFile(GetPresetsDirectory(), "outside", MakeChainPreset("outside", "Outside"));
    // This preset is handed to the controller in memory and has no file in the user folder, so the
    // lookup has to consider the archives too.
    controller.AddFactoryArchivePreset("archive::one", MakeChainPreset("archive::one", "Archived"));

    Send({{"type", "getPresetById"}, {"presetId", "mine"}});
    EXPECT_EQ(OnlyReply("presetData")["preset"]["name"], "Mine");
    // Fetching is for looking at a preset: neither the current preset nor the mixer may change.
    EXPECT_FALSE(controller.GetCurrentPreset().has_value());
    EXPECT_TRUE(controller.GetMixer().GetActivePresetIds().empty());

    sandbox.host.ClearPostedTexts();
    Send({{"type", "getPresetById"}, {"presetId", "archive::one"}});
    EXPECT_EQ(OnlyReply("presetData")["preset"]["name"], "Archived");

    for (const char* missing : {"gone", "../outside"}) {
        sandbox.host.ClearPostedTexts();
        Send({{"type", "getPresetById"}, {"presetId", missing}});
        EXPECT_EQ(OnlyError(), (json{{"message", "Preset not found"}, {"detail", missing}}));
    }

    sandbox.host.ClearPostedTexts();
    Send({{"type", "setSetting"}, {"key", "factoryPresets.archiveLoadingEnabled"}, {"value", false}});
    Send({{"type", "getPresetById"}, {"presetId", "archive::one"}});
    // The preset is still known, so the reply says it is unavailable and why, instead of "Preset
    // not found".
    EXPECT_EQ(OnlyError(), (json{{"message", "Preset unavailable"},
                                 {"detail", "Factory preset archive loading is disabled in Advanced settings"}}));

    sandbox.host.ClearPostedTexts();
    Send({{"type", "getPresetById"}, {"presetId", ""}});
    EXPECT_TRUE(sandbox.host.PostedTexts().empty());
}

// A load builds only the scene it plays, and so does the save's check: the scene that cannot be
// built is written as it was, the saved file plays its first scene, and choosing B is refused.
TEST_F(PresetMessages, ASceneThatCannotBeBuiltIsSavedAsItWasAndRefusedWhenChosen) {
    const Preset original = StraySceneBPreset("stray");
    // The same rules have to hold whether the save takes the controller's current preset or one
    // sent with the message.
    for (const bool sent : {false, true}) {
        SCOPED_TRACE(sent ? "the page sends the preset" : "the current preset");
        // Loaded anew in each pass, because the previous pass ends with the saved copy "kept"
        // playing.
        Send({{"type", "loadPreset"}, {"preset", PresetDocument(original)}});
        ASSERT_EQ(controller.GetActiveSceneId(), "A");
        sandbox.host.ClearPostedTexts();
        json save = {{"type", "savePreset"}, {"name", "Kept"}, {"presetId", "kept"}};
        if (sent)
            save["preset"] = PresetDocument(original);
        Send(save);
        // The streamed part is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(Replies("error").empty()) << Replies("error").front();
        EXPECT_EQ(OnlyReply("presetSaved")["sceneId"], "A");
        const std::optional<Preset> saved = LoadPresetFile(sandbox.UserPresets() / "kept.json");
        ASSERT_TRUE(saved.has_value());
        // Just the scenes are compared, since the save changes the id and name. Scene B must still
        // have its stray edge: the save neither repairs nor drops it.
        EXPECT_EQ(PresetDocument(*saved)["scenes"], PresetDocument(original)["scenes"]);

        sandbox.host.ClearPostedTexts();
        Send({{"type", "loadPreset"}, {"preset", PresetDocument(*saved)}});
        EXPECT_EQ(OnlyReply("presetLoaded")["sceneId"], "A");
        EXPECT_EQ(controller.GetMixer().GetActivePresetIds(), std::vector<std::string>{"kept"});
        sandbox.host.ClearPostedTexts();
        Send({{"type", "loadPreset"}, {"sceneId", "B"}, {"preset", PresetDocument(*saved)}});
        EXPECT_EQ(OnlyError(), (json{{"message", "Failed to load preset"}, {"detail", kStrayEdge}}));
        EXPECT_EQ(controller.GetActiveSceneId(), "A");
        // Removed so that the second pass cannot read the file of the first if its own save writes
        // nothing.
        fs::remove(sandbox.UserPresets() / "kept.json");
    }
}

// However a save fails (its check, the write, an exception), the scene marked active stays the one
// that plays: in "state", in the working graph the next edit changes, and in the running slot.
TEST_F(PresetMessages, AFailedSaveLeavesTheActiveSceneTheOneThatPlays) {
    // The cases below ask for "state", which is published to a page that has reported itself
    // ready.
    Send({{"type", "uiReady"}});
    const fs::path blocked = sandbox.UserPresets() / "blocked.json";
    // Each row has a scene that plays and another that the save asks for, plus a pair of functions
    // that set up and undo the obstacle on disk.
    struct Case {
        const char* name;
        Preset preset;
        std::string playing;
        std::string asked;
        std::function<void()> block; // makes the write fail; undone after the case
        std::function<void()> unblock;
        std::string detail;          // empty: any text
    };
    // Three ways to fail: the check of scene B, a write onto a path held by a folder, and a folder
    // path that cannot be resolved at all. In the last the detail comes from elsewhere and may
    // vary, so any text will do.
    const Case cases[] = {
        {"the scene asked for cannot be built", StraySceneBPreset("rig"), "A", "B", [] {}, [] {}, kStrayEdge},
        {"a folder stands where the file goes", TwoScenePreset("rig"), "verse", "chorus",
         [&] { fs::create_directories(blocked); }, [&] { fs::remove_all(blocked); }, "Could not write preset file"},
        {"the presets folder is a link to itself", TwoScenePreset("rig"), "verse", "chorus",
         [&] {
             // The folder has to go first, as a link cannot be created over an existing one. The
             // link's target is its own name, "user", so resolving it leads back to itself until
             // the system gives up.
             fs::remove_all(sandbox.UserPresets());
             fs::create_symlink("user", sandbox.UserPresets());
         },
         [&] { fs::remove(sandbox.UserPresets()); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Send({{"type", "loadPreset"}, {"preset", PresetDocument(c.preset)}});
        ASSERT_EQ(controller.GetActiveSceneId(), c.playing);
        // A copy of the graph of the scene that plays, kept for the size comparisons at the end of
        // the case.
        const GraphDefinition played = c.preset.FindScene(c.playing)->graph;
        c.block();
        sandbox.host.ClearPostedTexts();
        // No "preset" is sent, so the save works on the current one, and "sceneId" asks for a
        // scene other than the one playing. That is the switch which must not remain after the
        // failure.
        Send({{"type", "savePreset"}, {"name", "Blocked"}, {"presetId", "blocked"}, {"sceneId", c.asked}});
        const json error = OnlyError();
        EXPECT_EQ(error["message"], "Failed to save preset");
        if (c.detail.empty())
            EXPECT_NE(error["detail"], "");
        else
            EXPECT_EQ(error["detail"], c.detail);
        EXPECT_TRUE(Replies("presetSaved").empty());
        // Undone before the checks, because fs::exists at the end would throw on a folder that
        // links to itself, and would find the folder placed at the file's path.
        c.unblock();

        EXPECT_EQ(controller.GetActiveSceneId(), c.playing);
        sandbox.host.ClearPostedTexts();
        Send({{"type", "requestState"}});
        // The requested state is posted by the timer tick, so one has to run before it is looked
        // for.
        controller.ProcessTimerTick();
        EXPECT_EQ(OnlyReply("state")["activeSceneId"], c.playing);
        // The scene's id alone would not show a mix-up. For the "rig" with two scenes, "verse" has
        // to give 3 nodes here and in the running slot; 4 would mean that "chorus" had been left
        // in the working graph.
        EXPECT_EQ(controller.GetCurrentPreset()->graph.nodes.size(), played.nodes.size());
        EXPECT_EQ(controller.GetCurrentPreset()->graph.edges.size(), played.edges.size());
        const auto* slot = controller.GetMixer().FindSlot("rig");
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->graph.GetDefinition().nodes.size(), played.nodes.size());
        EXPECT_FALSE(fs::exists(blocked));
    }
}

// Without a host state (another host, or none kept) the next start opens what was saved last: the
// preset and the scene that played.
TEST_F(PresetMessages, TheNextStartWithoutAHostStateOpensTheLastSave) {
    struct Case {
        const char* name;
        Preset preset;
        const char* sceneId;
        double gainDb;
    };
    const Case cases[] = {
        {"a knob turned, then saved as new", GainRig(), "scene-1", -20.0},
        {"the second scene of a preset whose first cannot be built", BrokenIntroPreset(), "scene-2", 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerSandbox local;
        WritePresetFile(local.UserPresets(), c.preset.id, c.preset);
        std::string savedId;
        RunUntilClose(local.host, [&](PluginController& first) {
            first.HandleMessage(LoadPresetMessage(c.preset, c.sceneId).dump());
            first.HandleMessage(GainEdit(c.gainDb).dump());
            // Saved without a "presetId", so a new id is made up, and the test has to read it from
            // the controller.
            first.HandleMessage(json{{"type", "savePreset"}, {"name", "Saved"}}.dump());
            // A fatal assertion here leaves just the lambda, not the test. "savedId" then stays
            // empty, and the checks after it fail in turn.
            ASSERT_EQ(local.host.MessagesOfType("presetSaved").size(), 1u);
            savedId = first.GetActivePresetId();
        });
        EXPECT_EQ(SavedSettings()["lastPresetId"], savedId);
        // The scene is stored next to the preset id. Without it the second row would start with
        // its first scene, which cannot be built.
        EXPECT_EQ(SavedSettings()["lastSceneId"], c.sceneId);
        // Clears the messages of the first run, so the errors checked below belong to the second
        // start.
        local.host.ClearPostedTexts();
        NextStartOf next(local.host, "");

        EXPECT_TRUE(local.host.MessagesOfType("error").empty()) << local.host.MessagesOfType("error").front();
        ASSERT_TRUE(next.controller.GetCurrentPreset().has_value());
        EXPECT_EQ(next.controller.GetCurrentPreset()->name, "Saved");
        EXPECT_EQ(next.controller.GetActivePresetId(), savedId);
        EXPECT_EQ(next.controller.GetActiveSceneId(), c.sceneId);
        ASSERT_EQ(next.controller.GetMixer().GetActivePresetIds(), std::vector<std::string>{savedId});
        // Reads the value from the running slot and not from the preset, to show that the restored
        // knob is what the audio uses.
        EXPECT_EQ(RunningParameter(next.controller, savedId, "node1", "gainDb"), c.gainDb);
        Preset played = c.preset;
        // Activating the scene on a copy gives the graph that should be playing, and its node
        // count is compared with the running one.
        ASSERT_TRUE(played.ActivateScene(c.sceneId, nullptr));
        EXPECT_EQ(next.controller.GetMixer().FindSlot(savedId)->graph.GetDefinition().nodes.size(), played.graph.nodes.size());
    }
}

// "Clean", a knob turn, "Lead": each save as new gets its own file. Every second the saves can fall
// in holds a preset already, so each new id meets an existing file whatever the clock does.
TEST_F(PresetMessages, ANewIdNeverNamesAnExistingFile) {
    const auto now = std::chrono::system_clock::now();
    std::vector<std::string> taken;
    // Occupies the ids of 30 successive seconds starting now, so the saves below collide as long
    // as they finish within that time.
    for (int second = 0; second < 30; ++second) {
        taken.push_back(MakeUserPresetId(now + std::chrono::seconds(second)));
        WritePresetFile(sandbox.UserPresets(), taken.back(), MakeChainPreset(taken.back(), "Older"));
    }
    Send({{"type", "loadPreset"}, {"preset", PresetDocument(MakeChainPreset("rig", "Rig"))}});
    Send({{"type", "savePreset"}, {"name", "Clean"}});
    // An edit between the two saves, so that losing the first file to the second would really lose
    // a sound.
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "node1"}, {"paramKey", "gainDb"}, {"value", 6}});
    Send({{"type", "savePreset"}, {"name", "Lead"}});

    const std::vector<json> saves = Replies("presetSaved");
    ASSERT_EQ(saves.size(), 2u);
    const std::string clean = saves[0]["preset"]["id"];
    const std::string lead = saves[1]["preset"]["id"];
    // The second save has to avoid the file of the first one as well as the older presets, even
    // when both fall in the same second.
    EXPECT_NE(clean, lead);
    for (const std::string& id : {clean, lead}) {
        // regex_match covers the whole string, so an id must be "user-", a number, a dash and
        // another number, with nothing after it.
        EXPECT_TRUE(std::regex_match(id, std::regex("user-[0-9]+-[0-9]+"))) << id;
        EXPECT_EQ(std::find(taken.begin(), taken.end(), id), taken.end()) << id;
    }
    // Both files are read back by id, because two different replies would not prove that two files
    // exist.
    EXPECT_EQ(LoadPresetFile(sandbox.UserPresets() / (clean + ".json"))->name, "Clean");
    EXPECT_EQ(LoadPresetFile(sandbox.UserPresets() / (lead + ".json"))->name, "Lead");
    // Every older preset must still have its own name; a save that wrote over one would show as
    // "Clean" or "Lead".
    for (const std::string& id : taken)
        EXPECT_EQ(LoadPresetFile(sandbox.UserPresets() / (id + ".json"))->name, "Older") << id;
}

} // namespace
} // namespace guitarfx::testing
