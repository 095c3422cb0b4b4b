#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/CompositeEffectLibrary.h"
#include "engine/GlobalChainConfig.h"
#include "engine/PresetJson.h"
#include "storage/AppPaths.h"
#include "tests/controller/SignalPathEditSupport.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;

constexpr const char* kNestTooDeep = "composite effects nest more than 16 levels deep (deep17 -> deep16 -> ";
constexpr const char* kFallbackMessage = "Global chain replaced by its default";

// One more node, "extra", of `type` before the chain's output.
void AddExtra(GraphDefinition& chain, const std::string& type) {
    for (GraphEdge& edge : chain.edges) {
        if (edge.to == kOutputNodeId)
            edge.to = "extra";
    }
    chain.nodes.push_back({.id = "extra", .type = type});
    chain.edges.push_back({.from = "extra", .to = kOutputNodeId});
}

// The default chains with one more node, "extra", of `type` after the post chain's stages.
GlobalChainConfig ChainWithExtra(const std::string& type) {
    GlobalChainConfig config;
    config.preChainGraph = MakeDefaultPreChain();
    config.postChainGraph = MakeDefaultPostChain();
    AddExtra(config.postChainGraph, type);
    return config;
}

json ChainJson(const GlobalChainConfig& config) {
    json document;
    to_json(document, config);
    return document;
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Composites "deep1" .. "deep17" in the user folder (written by hand, by an older version or from a
// shared pack); the page's own save refuses the 17th, the folder can still hold it.
class GlobalChainBounds : public ::testing::Test {
protected:
    GlobalChainBounds() {
        CompositeEffectLibrary writer;
        for (int level = 1; level <= 17; ++level)
            EXPECT_TRUE(writer.SaveDefinitionFile(NestedComposite("deep", level), GetUserCompositesDirectory()));
    }

    void Start(PluginController& started, int blockSize = 64) {
        started.Initialize();
        started.PrepareToPlay(48000.0, blockSize);
    }
    void Send(PluginController& to, const json& message) { to.HandleMessage(message.dump()); }

    std::vector<json> ErrorsWith(const std::string& message) const {
        std::vector<json> found;
        for (const json& error : sandbox.host.MessagesOfType("error")) {
            if (error.value("message", "") == message)
                found.push_back(error);
        }
        return found;
    }
    std::vector<std::string> StartupLinesWith(const std::string& part) const {
        std::vector<std::string> found;
        for (const std::string& line : sandbox.host.StartupLines()) {
            if (line.find(part) != std::string::npos)
                found.push_back(line);
        }
        return found;
    }

    static bool PostChainHasExtra(const PluginController& of) {
        return of.GetMixer().GetPostChain().GetNodeProcessor("extra") != nullptr ||
               of.GetMixer().GetGlobalChainConfig().postChainGraph.FindNode("extra") != nullptr;
    }
    static bool PlaysExtra(const SignalGraph& chain) { return chain.GetNodeProcessor("extra") != nullptr; }
    static json StoredChain(const PluginController& of) { return json::parse(of.GetState())["globalSignalChain"]; }

    // "deep1" saved again holding "deep0" (one level more below every "deepK"), or mended.
    static void SaveDeep1(bool deeper) {
        CompositeEffectDefinition deep1 = NestedComposite("deep", 1);
        CompositeEffectDefinition deep0 = deep1;
        deep0.id = "deep0";
        if (deeper)
            deep1.innerGraph.FindNode("stage")->type = kCompositeTypePrefix + std::string("deep0");
        CompositeEffectLibrary writer;
        for (const CompositeEffectDefinition& definition : {deep0, deep1})
            EXPECT_TRUE(writer.SaveDefinitionFile(definition, GetUserCompositesDirectory()));
    }

    static bool BlockRuns(PluginController& on, int blockSize) { return BlockRunsOn(on, blockSize, 0.25f); }

    ControllerSandbox sandbox;
};

// A chain the page asks for is measured and built before it is stored: one that cannot be built is
// answered with the bound or defect named, and the playing chain and the stored one stay.
TEST_F(GlobalChainBounds, AChainThatCannotBeBuiltIsRefusedAndThePlayingChainStays) {
    PluginController controller(sandbox.host);
    Start(controller);
    Send(controller, {{"type", "uiReady"}});
    GlobalChainConfig broken = ChainWithExtra(kGainTypeKey);
    broken.postChainGraph.edges.push_back({.from = "extra", .to = "nowhere"});
    struct Case {
        const char* name;
        GlobalChainConfig config;
        std::string detail;
    };
    const Case cases[] = {
        {"nested too deep", ChainWithExtra(kCompositeTypePrefix + std::string("deep17")),
         std::string("the global post chain cannot be built: ") + kNestTooDeep},
        {"an edge to no node", broken,
         "the global post chain cannot be built: the edge from \"extra\" to \"nowhere\" names no node \"nowhere\""},
    };
    const json stored = ChainJson(controller.GetMixer().GetGlobalChainConfig());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox.host.ClearPostedTexts();
        Send(controller, {{"type", "setGlobalChain"}, {"config", ChainJson(c.config)}});
        const std::vector<json> errors = sandbox.host.MessagesOfType("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["message"], "Global chain not applied");
        EXPECT_TRUE(StartsWith(errors[0]["detail"], c.detail)) << errors[0];
        // The page is answered with the chain that plays.
        const std::vector<json> chains = sandbox.host.MessagesOfType("globalChain");
        ASSERT_EQ(chains.size(), 1u);
        EXPECT_EQ(chains[0]["config"], stored);
        EXPECT_EQ(ChainJson(controller.GetMixer().GetGlobalChainConfig()), stored);
        EXPECT_FALSE(PostChainHasExtra(controller));
        EXPECT_EQ(json::parse(controller.GetState())["globalSignalChain"], stored);
    }

    // Sixteen levels are within the bound: stored and played.
    sandbox.host.ClearPostedTexts();
    Send(controller, {{"type", "setGlobalChain"}, {"config", ChainJson(ChainWithExtra(kCompositeTypePrefix + std::string("deep16")))}});
    EXPECT_TRUE(sandbox.host.MessagesOfType("error").empty());
    EXPECT_NE(controller.GetMixer().GetPostChain().GetNodeProcessor("extra"), nullptr);
    EXPECT_TRUE(BlockRuns(controller, 64));
}

// A stored host state whose chain cannot be built used to end every start; the side falls back to
// its default chain and the program plays. It is said once in the start-up log and to the page,
// though the host state and the preset it restores carry the same chain. The chain stays stored as
// the user left it: in the host state, in the preset and in a preset saved meanwhile.
TEST_F(GlobalChainBounds, AStoredChainThatCannotBeBuiltFallsBackAtStartAndIsKept) {
    GlobalChainConfig user = ChainWithExtra(kCompositeTypePrefix + std::string("deep17"));
    user.inputGain = 3.0;
    const json stored = ChainJson(user);
    Preset rig = MakeNamedChain("rig", {"stage", "second"});
    rig.globalSignalChain = user;
    json state;
    {
        PluginController first(sandbox.host);
        Start(first);
        state = json::parse(first.GetState());
    }
    state["globalSignalChain"] = stored;
    state["preset"] = json::parse(SerializePreset(rig));
    state["presetId"] = "rig";
    state["mixer"]["activePresetIds"] = {"rig"};

    PluginController controller(sandbox.host);
    controller.Initialize();
    ASSERT_NO_THROW(controller.SetState(state.dump()));
    ASSERT_NO_THROW(controller.PrepareToPlay(48000.0, 64));
    for (int tick = 0; tick < 3; ++tick)
        controller.ProcessTimerTick();
    EXPECT_TRUE(BlockRuns(controller, 64));
    EXPECT_FALSE(PlaysExtra(controller.GetMixer().GetPostChain()));
    EXPECT_NE(controller.GetMixer().GetPostChain().GetNodeProcessor(kGlobalEqNodeId), nullptr);
    EXPECT_EQ(controller.GetMixer().GetActivePresetIds(), std::vector<std::string>{"rig"});
    // The rest of the stored configuration plays.
    EXPECT_EQ(controller.GetMixer().GetPreChain().inputTrimDb.load(), 3.0);

    const std::vector<std::string> lines = StartupLinesWith("the global post chain cannot be built");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(kNestTooDeep), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("its default chain plays instead"), std::string::npos) << lines[0];
    // Told to the page once it is there, and once only.
    EXPECT_TRUE(ErrorsWith(kFallbackMessage).empty());
    Send(controller, {{"type", "uiReady"}});
    controller.ProcessTimerTick();
    Send(controller, {{"type", "uiReady"}});
    const std::vector<json> told = ErrorsWith(kFallbackMessage);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0]["detail"].get<std::string>().find(kNestTooDeep), std::string::npos) << told[0];

    sandbox.host.ClearPostedTexts();
    Send(controller, {{"type", "getGlobalChain"}});
    Send(controller, {{"type", "deleteSignalPathNode"}, {"nodeId", "second"}});
    Send(controller, {{"type", "savePreset"}, {"name", "Kept"}, {"includeGlobalSignalChain", true}});
    EXPECT_TRUE(sandbox.host.MessagesOfType("error").empty());
    const std::vector<json> shown = sandbox.host.MessagesOfType("globalChain");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["config"], stored);
    const std::vector<json> saved = sandbox.host.MessagesOfType("presetSaved");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["preset"]["globalSignalChain"], stored);
    const json closing = json::parse(controller.GetState());
    EXPECT_EQ(closing["globalSignalChain"], stored);
    EXPECT_EQ(closing["preset"]["globalSignalChain"], stored);
    EXPECT_EQ(StartupLinesWith("the global post chain cannot be built").size(), 1u);
}

// While a side plays its default, the host parameters of the chain show what plays and a setting
// reaches the default and the stored chain alike; the host state keeps what the user set. Once the
// composite is mended, the next start plays the user's chain with that setting.
TEST_F(GlobalChainBounds, AChainKeptWhileItCannotBeBuiltPlaysAgainOnceMended) {
    constexpr int kTranspose = 9;
    constexpr int kEqHighGain = 20;
    GlobalChainConfig user = ChainWithExtra(kCompositeTypePrefix + std::string("deep16"));
    AddExtra(user.preChainGraph, kCompositeTypePrefix + std::string("deep16"));
    json state;
    {
        PluginController first(sandbox.host);
        Start(first);
        Send(first, {{"type", "setGlobalChain"}, {"config", ChainJson(user)}});
        first.SetHostParameter(kTranspose, -2.0);
        ASSERT_TRUE(PlaysExtra(first.GetMixer().GetPreChain()));
        state = json::parse(first.GetState());
    }
    json stored = state["globalSignalChain"];
    ASSERT_EQ(stored["preChainGraph"]["nodes"].size(), 5u) << stored;
    const auto transposeStage = [](const PluginController& of) {
        return *of.GetMixer().GetPreChain().GetDefinition().FindNode(kGlobalTransposeNodeId);
    };

    SaveDeep1(true);
    {
        PluginController second(sandbox.host);
        second.Initialize();
        second.SetState(state.dump());
        second.PrepareToPlay(48000.0, 64);
        second.ProcessTimerTick();
        EXPECT_TRUE(BlockRuns(second, 64));
        EXPECT_FALSE(PlaysExtra(second.GetMixer().GetPreChain()));
        EXPECT_FALSE(PlaysExtra(second.GetMixer().GetPostChain()));
        EXPECT_FALSE(transposeStage(second).enabled);
        EXPECT_EQ(second.GetHostParameter(kTranspose), 0.0);
        EXPECT_EQ(StoredChain(second), stored);
        EXPECT_EQ(json::parse(second.GetState())["parameters"][kTranspose], -2.0);
        EXPECT_EQ(StartupLinesWith("chain cannot be built").size(), 2u);

        // A preset without a chain of its own plays on with it, nothing said again.
        Send(second, {{"type", "loadPreset"}, {"preset", json::parse(SerializePreset(MakeNamedChain("rig", {"stage"})))}});
        EXPECT_EQ(StartupLinesWith("chain cannot be built").size(), 2u);
        EXPECT_EQ(StoredChain(second), stored);
        Send(second, {{"type", "setGlobalChainParam"}, {"path", "eq.highGain"}, {"value", -4.0}});
        EXPECT_EQ(second.GetHostParameter(kEqHighGain), -4.0);
        EXPECT_EQ(second.GetMixer().GetPostChain().GetDefinition().FindNode(kGlobalEqNodeId)->params.at("highGain"),
                  -4.0);
        for (json& node : stored["postChainGraph"]["nodes"]) {
            if (node["id"] == kGlobalEqNodeId)
                node["params"]["highGain"] = -4.0;
        }
        EXPECT_EQ(StoredChain(second), stored);
        sandbox.host.ClearPostedTexts();
        Send(second, {{"type", "savePreset"}, {"name", "Kept"}, {"includeGlobalSignalChain", true}});
        const std::vector<json> saved = sandbox.host.MessagesOfType("presetSaved");
        ASSERT_EQ(saved.size(), 1u) << json(sandbox.host.MessagesOfType("error"));
        EXPECT_EQ(saved[0]["preset"]["globalSignalChain"], stored);
        state = json::parse(second.GetState());
    }

    SaveDeep1(false);
    sandbox.host.ClearPostedTexts();
    PluginController third(sandbox.host);
    third.Initialize();
    third.SetState(state.dump());
    third.PrepareToPlay(48000.0, 64);
    Send(third, {{"type", "uiReady"}});
    third.ProcessTimerTick();
    EXPECT_TRUE(PlaysExtra(third.GetMixer().GetPreChain()));
    EXPECT_TRUE(PlaysExtra(third.GetMixer().GetPostChain()));
    EXPECT_TRUE(transposeStage(third).enabled);
    EXPECT_EQ(transposeStage(third).params.at("semitones"), -2.0);
    EXPECT_EQ(third.GetHostParameter(kTranspose), -2.0);
    EXPECT_EQ(third.GetMixer().GetPostChain().GetDefinition().FindNode(kGlobalEqNodeId)->params.at("highGain"), -4.0);
    EXPECT_EQ(StoredChain(third), stored);
    EXPECT_TRUE(ErrorsWith(kFallbackMessage).empty());
    EXPECT_EQ(StartupLinesWith("chain cannot be built").size(), 2u);
    EXPECT_TRUE(BlockRuns(third, 64));
}

// A composite re-saved under a chain in use: the chain plays on as built, and the next preparation
// for a new block size falls back instead of stopping half-way with the slots at the old size.
TEST_F(GlobalChainBounds, AReprepareWithAChainThatNoLongerBuildsCompletesForTheNewSize) {
    PluginController controller(sandbox.host);
    Start(controller, 64);
    Send(controller, {{"type", "uiReady"}});
    Send(controller, {{"type", "loadPreset"}, {"preset", json::parse(SerializePreset(MakeNamedChain("rig", {"stage"})))}});
    Send(controller, {{"type", "setGlobalChain"}, {"config", ChainJson(ChainWithExtra(kCompositeTypePrefix + std::string("deep16")))}});
    ASSERT_NE(controller.GetMixer().GetPostChain().GetNodeProcessor("extra"), nullptr);

    // "deep1" now holds one more level, which its own save allows.
    CompositeEffectDefinition deeper = NestedComposite("deep", 1);
    deeper.innerGraph.FindNode("stage")->type = kCompositeTypePrefix + std::string("deep0");
    CompositeEffectDefinition bottom = NestedComposite("deep", 1);
    bottom.id = "deep0";
    for (const CompositeEffectDefinition& definition : {bottom, deeper}) {
        json document;
        to_json(document, definition);
        Send(controller, {{"type", "saveCompositeDefinition"}, {"definition", document}});
    }
    sandbox.host.ClearPostedTexts();

    ASSERT_NO_THROW(controller.PrepareToPlay(48000.0, 256));
    controller.ProcessTimerTick();
    EXPECT_EQ(controller.GetMixer().GetBlockSize(), 256);
    EXPECT_EQ(controller.GetMixer().FindSlot("rig")->graph.GetBlockSize(), 256);
    EXPECT_EQ(controller.GetMixer().GetPostChain().GetBlockSize(), 256);
    EXPECT_EQ(controller.GetMixer().GetPreChain().GetBlockSize(), 256);
    EXPECT_TRUE(BlockRuns(controller, 256));
    EXPECT_FALSE(PlaysExtra(controller.GetMixer().GetPostChain()));
    EXPECT_NE(controller.GetMixer().GetGlobalChainConfig().postChainGraph.FindNode("extra"), nullptr);
    const std::vector<json> told = ErrorsWith(kFallbackMessage);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0]["detail"].get<std::string>().find("composite effects nest more than 16 levels deep (deep16 -> "),
              std::string::npos)
        << told[0];
    EXPECT_EQ(StartupLinesWith("the global post chain cannot be built").size(), 1u);
}

// A preset that carries a chain that cannot be built still loads; its chain side plays the default,
// the page hears why once, and later edits of the preset do not repeat it.
TEST_F(GlobalChainBounds, APresetCarryingAChainThatCannotBeBuiltLoadsWithTheDefaultChain) {
    PluginController controller(sandbox.host);
    Start(controller);
    Send(controller, {{"type", "uiReady"}});
    Preset preset = MakeNamedChain("rig", {"stage", "second"});
    preset.globalSignalChain = ChainWithExtra(kCompositeTypePrefix + std::string("deep17"));
    sandbox.host.ClearPostedTexts();
    Send(controller, {{"type", "loadPreset"}, {"preset", json::parse(SerializePreset(preset))}});
    EXPECT_EQ(sandbox.host.MessagesOfType("presetLoaded").size(), 1u);
    const std::vector<json> told = ErrorsWith(kFallbackMessage);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0]["detail"].get<std::string>().find(kNestTooDeep), std::string::npos) << told[0];
    EXPECT_EQ(controller.GetMixer().GetActivePresetIds(), std::vector<std::string>{"rig"});
    EXPECT_FALSE(PlaysExtra(controller.GetMixer().GetPostChain()));
    EXPECT_TRUE(BlockRuns(controller, 64));

    sandbox.host.ClearPostedTexts();
    Send(controller, {{"type", "deleteSignalPathNode"}, {"nodeId", "second"}});
    EXPECT_TRUE(sandbox.host.MessagesOfType("error").empty());
    EXPECT_EQ(controller.GetCurrentPreset()->graph.FindNode("second"), nullptr);
    // The preset keeps the chain it was loaded with.
    EXPECT_EQ(json::parse(controller.GetState())["preset"]["globalSignalChain"], ChainJson(*preset.globalSignalChain));
}

// An edit while a side plays its default goes into the chain the preset carries as the user stored
// it, not into the default: a re-apply plays the edit on the default again, says nothing new, and
// the preset still holds the chain that cannot be built.
TEST_F(GlobalChainBounds, AnEditWhileTheDefaultPlaysGoesIntoThePresetsStoredChain) {
    PluginController controller(sandbox.host);
    Start(controller);
    Send(controller, {{"type", "uiReady"}});
    Preset preset = MakeNamedChain("rig", {"stage", "second"});
    preset.globalSignalChain = ChainWithExtra(kCompositeTypePrefix + std::string("deep17"));
    Send(controller, {{"type", "loadPreset"}, {"preset", json::parse(SerializePreset(preset))}});
    ASSERT_EQ(ErrorsWith(kFallbackMessage).size(), 1u);

    Send(controller, {{"type", "setGlobalChainParam"}, {"path", "eq.highGain"}, {"value", -4.0}});
    json stored = ChainJson(*preset.globalSignalChain);
    for (json& node : stored["postChainGraph"]["nodes"]) {
        if (node["id"] == kGlobalEqNodeId)
            node["params"]["highGain"] = -4.0;
    }
    EXPECT_EQ(StoredChain(controller), stored);
    EXPECT_EQ(json::parse(controller.GetState())["preset"]["globalSignalChain"], stored);

    Send(controller, {{"type", "deleteSignalPathNode"}, {"nodeId", "second"}});
    EXPECT_EQ(controller.GetCurrentPreset()->graph.FindNode("second"), nullptr);
    EXPECT_FALSE(PlaysExtra(controller.GetMixer().GetPostChain()));
    EXPECT_EQ(controller.GetMixer().GetPostChain().GetDefinition().FindNode(kGlobalEqNodeId)->params.at("highGain"),
              -4.0);
    EXPECT_EQ(json::parse(controller.GetState())["preset"]["globalSignalChain"], stored);
    EXPECT_EQ(ErrorsWith(kFallbackMessage).size(), 1u);
    EXPECT_TRUE(BlockRuns(controller, 64));
}

} // namespace
} // namespace guitarfx::testing
