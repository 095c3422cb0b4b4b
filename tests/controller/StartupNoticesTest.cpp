#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/PluginController.h"
#include "engine/PresetFile.h"
#include "engine/PresetJson.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/FileText.h"

// What a start has to say (a scene that gave way to another, a last preset that could not be had)
// is held until the page reports "uiReady" and said there once; what a host state's restore then
// replaced is not said at all.
namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kDefaultPresetId = "factory-heavy";

json Document(const Preset& preset) { return json::parse(SerializePreset(preset)); }

void PageIsReady(PluginController& controller) { controller.HandleMessage(R"({"type": "uiReady"})"); }

std::vector<json> Errors(const FakePluginHost& host) { return host.MessagesOfType("error"); }

bool Mentions(const json& error, const std::string& part) {
    return error.value("detail", std::string()).find(part) != std::string::npos;
}

// The preset a start without a last preset plays ("Big Metal Rhythm", in the factory folder).
void InstallDefaultPreset(const ControllerSandbox& sandbox) {
    WritePresetFile(sandbox.temp / "resource-root" / "ui" / "presets" / "factory", kDefaultPresetId,
                    MakeChainPreset(kDefaultPresetId, "Big Metal Rhythm"));
}

// "R": scene "S1" ("Verse", node1 at 11 dB) and "S2" ("Chorus", node1 at 22 dB and one more node).
Preset VerseChorusRig() {
    Preset rig = MakeChainPreset("R", "R");
    rig.graph.nodes[1].params["gainDb"] = 11.0;
    Preset chorus = MakeChainPreset("R", "", {kGainTypeKey, kGainTypeKey});
    chorus.graph.nodes[1].params["gainDb"] = 22.0;
    rig.scenes.push_back({.id = "S1", .title = "Verse", .graph = rig.graph});
    rig.scenes.push_back({.id = "S2", .title = "Chorus", .graph = chorus.graph});
    return rig;
}

// BrokenIntroPreset with a third scene, "chorus" ("Chorus"), that can be built.
Preset IntroVerseChorusPreset() {
    Preset preset = BrokenIntroPreset();
    preset.scenes.push_back({.id = "chorus", .title = "Chorus", .graph = MakeChainPreset("split", "").graph});
    return preset;
}

// Sequence: save R with S2 playing, close, make S2 unbuildable in R.json, start without a host
// state. S1 plays, and the page hears why once it is there.
TEST(StartupNotices, ASceneThatGaveWayAtAStartWithoutHostStateIsSaidAfterUiReady) {
    ControllerSandbox sandbox;
    RunUntilClose(sandbox.host, [](PluginController& first) {
        first.HandleMessage(LoadPresetMessage(VerseChorusRig(), "S2").dump());
        first.HandleMessage(json{{"type", "savePreset"}, {"name", "R"}, {"presetId", "R"}}.dump());
        ASSERT_EQ(first.GetActiveSceneId(), "S2");
    });
    std::optional<Preset> stored = LoadPresetFile(sandbox.UserPresets() / "R.json");
    ASSERT_TRUE(stored.has_value());
    ASSERT_NE(stored->FindScene("S2"), nullptr);
    stored->FindScene("S2")->graph.edges.push_back({.from = "node1", .to = "ghost"});
    WritePresetFile(sandbox.UserPresets(), "R", *stored);
    sandbox.host.ClearPostedTexts();

    NextStartOf next(sandbox.host, "");
    EXPECT_EQ(next.controller.GetActiveSceneId(), "S1");
    EXPECT_EQ(RunningParameter(next.controller, next.controller.GetCurrentPresetSlotId(), "node1", "gainDb"), 11.0);
    EXPECT_TRUE(Errors(sandbox.host).empty()) << "posted before the page could hear it";

    PageIsReady(next.controller);
    next.controller.ProcessTimerTick();
    PageIsReady(next.controller);
    const std::vector<json> errors = Errors(sandbox.host);
    ASSERT_EQ(errors.size(), 1u) << json(errors);
    EXPECT_EQ(errors[0]["message"], "Scene could not be restored");
    for (const char* part : {"\"Chorus\"", "\"Verse\"", "ghost"})
        EXPECT_TRUE(Mentions(errors[0], part)) << part << ": " << errors[0];
}

// A "lastPresetId" whose preset cannot be had: the start plays what a start without one plays and
// tells the page, once it is there, which id and why. The stored setting stays as the user left it.
TEST(StartupNotices, ALastPresetThatCannotBeHadPlaysTheDefaultAndIsSaidAfterUiReady) {
    struct Case {
        const char* name;
        std::function<std::string(ControllerSandbox&)> arrange; // returns the stored id
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a missing file",
         [](ControllerSandbox& sandbox) {
             sandbox.WriteAppSettings({{"lastPresetId", "gone"}});
             return std::string("gone");
         },
         "not found"},
        {"a file that is not JSON",
         [](ControllerSandbox& sandbox) {
             fs::create_directories(sandbox.UserPresets());
             WriteFileText(sandbox.UserPresets() / "bad.json", "{ not json");
             sandbox.WriteAppSettings({{"lastPresetId", "bad"}});
             return std::string("bad");
         },
         "could not be read"},
        {"a file that is not a preset",
         [](ControllerSandbox& sandbox) {
             fs::create_directories(sandbox.UserPresets());
             WriteFileText(sandbox.UserPresets() / "odd.json", "[1, 2]");
             sandbox.WriteAppSettings({{"lastPresetId", "odd"}});
             return std::string("odd");
         },
         "could not be read"},
        {"a preset saved as new, then deleted",
         [](ControllerSandbox& sandbox) {
             std::string savedId;
             RunUntilClose(sandbox.host, [&](PluginController& first) {
                 first.HandleMessage(LoadPresetMessage(GainRig(), "").dump());
                 first.HandleMessage(json{{"type", "savePreset"}, {"name", "U1"}}.dump());
                 const std::vector<json> saved = sandbox.host.MessagesOfType("presetSaved");
                 ASSERT_EQ(saved.size(), 1u);
                 savedId = saved[0]["preset"]["id"];
                 first.HandleMessage(json{{"type", "deletePreset"}, {"presetId", savedId}}.dump());
                 ASSERT_TRUE(Errors(sandbox.host).empty()) << json(Errors(sandbox.host));
             });
             return savedId;
         },
         "not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerSandbox sandbox;
        InstallDefaultPreset(sandbox);
        const std::string id = c.arrange(sandbox);
        ASSERT_FALSE(id.empty());
        sandbox.host.ClearPostedTexts();

        NextStartOf next(sandbox.host, "");
        EXPECT_EQ(next.controller.GetMixer().GetActivePresetIds(), std::vector<std::string>{kDefaultPresetId});
        EXPECT_EQ(next.controller.GetActivePresetId(), kDefaultPresetId);
        EXPECT_EQ(next.controller.GetCurrentPresetSlotId(), kDefaultPresetId);
        EXPECT_EQ(next.controller.GetAppSettings().value("lastPresetId", std::string()), id);
        EXPECT_TRUE(Errors(sandbox.host).empty()) << "posted before the page could hear it";

        PageIsReady(next.controller);
        PageIsReady(next.controller);
        const std::vector<json> errors = Errors(sandbox.host);
        ASSERT_EQ(errors.size(), 1u) << json(errors);
        EXPECT_EQ(errors[0]["message"], "Last preset could not be restored");
        EXPECT_TRUE(Mentions(errors[0], "\"" + id + "\"")) << errors[0];
        EXPECT_TRUE(Mentions(errors[0], c.reason)) << errors[0];
    }
}

// A start with a host state: the last-session pass runs first (Initialize), then the state's
// restore replaces its preset. Only what the state's own restore met is said.
TEST(StartupNotices, WhatTheHostStateReplacedIsNotSaidButWhatItMetItselfIs) {
    struct Case {
        const char* name;
        json settings;
        std::function<json()> state;
        const char* presetAfter;
        const char* sceneAfter;
        std::vector<std::string> saidParts; // empty: nothing is said
    };
    const Preset split = IntroVerseChorusPreset();
    auto stateOf = [](const Preset& preset, const std::string& sceneId) {
        return json{{"preset", Document(preset)},
                    {"presetId", preset.id},
                    {"sceneId", sceneId},
                    {"mixer", {{"activePresetIds", {preset.id}}, {"currentPresetSlotId", preset.id}}}};
    };
    Preset otherBroken = MakeChainPreset("other", "Other");
    otherBroken.scenes.push_back({.id = "a", .title = "Clean", .graph = otherBroken.graph});
    otherBroken.scenes.push_back({.id = "b", .title = "Lead", .graph = otherBroken.graph});
    otherBroken.scenes.back().graph.edges.push_back({.from = "node1", .to = "ghost"});
    const std::vector<Case> cases = {
        {"the state plays another scene of the same preset",
         {{"lastPresetId", "split"}, {"lastSceneId", "scene-1"}},
         [&] { return stateOf(split, "chorus"); },
         "split",
         "chorus",
         {}},
        {"the state plays another preset",
         {{"lastPresetId", "split"}, {"lastSceneId", "scene-1"}},
         [&] { return stateOf(GainRig(), ""); },
         "rig",
         "scene-1",
         {}},
        {"the state meets the same fallback itself",
         {{"lastPresetId", "split"}, {"lastSceneId", "scene-1"}},
         [&] { return stateOf(split, "scene-1"); },
         "split",
         "scene-2",
         {"\"Intro\"", "\"Verse\""}},
        {"the state meets a fallback of its own",
         {{"lastPresetId", "split"}, {"lastSceneId", "scene-1"}},
         [&] { return stateOf(otherBroken, "b"); },
         "other",
         "a",
         {"\"Lead\"", "\"Clean\""}},
        {"the state replaces a last preset that was missing",
         {{"lastPresetId", "gone"}},
         [&] { return stateOf(GainRig(), ""); },
         "rig",
         "scene-1",
         {}},
        {"a state without a preset replaces nothing",
         {{"lastPresetId", "split"}, {"lastSceneId", "scene-1"}},
         [] { return json{{"uiViewState", {{"page", "rig"}}}}; },
         "split",
         "scene-2",
         {"\"Intro\"", "\"Verse\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerSandbox sandbox;
        InstallDefaultPreset(sandbox);
        WritePresetFile(sandbox.UserPresets(), "split", split);
        sandbox.WriteAppSettings(c.settings);

        NextStartOf next(sandbox.host, c.state().dump());
        ASSERT_TRUE(next.controller.GetCurrentPreset().has_value());
        EXPECT_EQ(next.controller.GetCurrentPreset()->id, c.presetAfter);
        // A preset without scenes plays its one default scene.
        EXPECT_EQ(next.controller.GetActiveSceneId(), c.sceneAfter);
        EXPECT_TRUE(Errors(sandbox.host).empty()) << "posted before the page could hear it";

        PageIsReady(next.controller);
        PageIsReady(next.controller);
        const std::vector<json> errors = Errors(sandbox.host);
        if (c.saidParts.empty()) {
            EXPECT_TRUE(errors.empty()) << json(errors);
            continue;
        }
        ASSERT_EQ(errors.size(), 1u) << json(errors);
        EXPECT_EQ(errors[0]["message"], "Scene could not be restored");
        for (const std::string& part : c.saidParts)
            EXPECT_TRUE(Mentions(errors[0], part)) << part << ": " << errors[0];
    }
}

// The save as new and delete again, now closed with a host state: the state's copy plays and the
// missing file is not mentioned.
TEST(StartupNotices, AStateClosedAfterASaveAsNewAndItsDeleteSaysNothingAtTheNextStart) {
    ControllerSandbox sandbox;
    InstallDefaultPreset(sandbox);
    std::string savedId;
    const std::string stateAtClose = RunUntilClose(sandbox.host, [&](PluginController& first) {
        first.HandleMessage(LoadPresetMessage(GainRig(), "").dump());
        first.HandleMessage(json{{"type", "savePreset"}, {"name", "U1"}}.dump());
        savedId = sandbox.host.MessagesOfType("presetSaved").at(0)["preset"]["id"];
        first.HandleMessage(json{{"type", "deletePreset"}, {"presetId", savedId}}.dump());
    });
    sandbox.host.ClearPostedTexts();

    NextStartOf next(sandbox.host, stateAtClose);
    ASSERT_TRUE(next.controller.GetCurrentPreset().has_value());
    EXPECT_EQ(next.controller.GetCurrentPreset()->id, savedId);
    PageIsReady(next.controller);
    EXPECT_TRUE(Errors(sandbox.host).empty()) << json(Errors(sandbox.host));
}

// Notices held for the page go out in the order they were raised, after the page's own
// "layoutLibraryLoaded"; a reply to a page message before "uiReady" still goes out at once.
TEST(StartupNotices, HeldNoticesGoOutInOrderAndRepliesToThePageAreNotHeld) {
    ControllerSandbox sandbox;
    WritePresetFile(sandbox.UserPresets(), "split", BrokenIntroPreset());
    sandbox.WriteAppSettings({{"lastPresetId", "split"}, {"lastSceneId", "scene-1"}});
    // The state's preset is refused: the last session's preset plays on, and both are said.
    Preset refused = MakeChainPreset("refused", "Refused");
    refused.graph.edges.push_back({.from = "ghost", .to = "node1"});
    NextStartOf next(sandbox.host, json{{"preset", Document(refused)}, {"presetId", "refused"}}.dump());
    EXPECT_EQ(next.controller.GetActiveSceneId(), "scene-2");

    next.controller.HandleMessage(json{{"type", "getPresetById"}, {"presetId", "nowhere"}}.dump());
    std::vector<json> errors = Errors(sandbox.host);
    ASSERT_EQ(errors.size(), 1u) << json(errors);
    EXPECT_EQ(errors[0]["message"], "Preset not found");

    sandbox.host.ClearPostedTexts();
    PageIsReady(next.controller);
    const std::vector<std::string> types = sandbox.host.MessageTypes();
    errors = Errors(sandbox.host);
    ASSERT_EQ(errors.size(), 2u) << json(errors);
    EXPECT_EQ(errors[0]["message"], "Scene could not be restored");
    EXPECT_EQ(errors[1]["message"], "Failed to restore last preset");
    EXPECT_TRUE(Mentions(errors[1], "\"ghost\" to \"node1\"")) << errors[1];
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "layoutLibraryLoaded");
}

} // namespace
} // namespace guitarfx::testing
