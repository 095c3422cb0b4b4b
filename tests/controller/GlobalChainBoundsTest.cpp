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

// The default chains with one more node, "extra", of `type` after the post chain's stages.
GlobalChainConfig ChainWithExtra(const std::string& type) {
    GlobalChainConfig config;
    config.preChainGraph = MakeDefaultPreChain();
    config.postChainGraph = MakeDefaultPostChain();
    GraphDefinition& post = config.postChainGraph;
    for (GraphEdge& edge : post.edges) {
        if (edge.to == kOutputNodeId)
            edge.to = "extra";
    }
    post.nodes.push_back({.id = "extra", .type = type});
    post.edges.push_back({.from = "extra", .to = kOutputNodeId});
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

// A stored host state whose chain cannot be built used to end every start; the stage falls back to
// its default chain, said once in the start-up log and to the page, and the program plays.
TEST_F(GlobalChainBounds, AStoredChainThatCannotBeBuiltFallsBackAtStart) {
    json state;
    {
        PluginController first(sandbox.host);
        Start(first);
        state = json::parse(first.GetState());
    }
    state["globalSignalChain"] = ChainJson(ChainWithExtra(kCompositeTypePrefix + std::string("deep17")));
    state["globalSignalChain"]["inputGain"] = 3.0;

    PluginController controller(sandbox.host);
    controller.Initialize();
    ASSERT_NO_THROW(controller.SetState(state.dump()));
    ASSERT_NO_THROW(controller.PrepareToPlay(48000.0, 64));
    for (int tick = 0; tick < 3; ++tick)
        controller.ProcessTimerTick();
    EXPECT_TRUE(BlockRuns(controller, 64));
    EXPECT_FALSE(PostChainHasExtra(controller));
    EXPECT_NE(controller.GetMixer().GetPostChain().GetNodeProcessor(kGlobalEqNodeId), nullptr);
    // The rest of the stored configuration holds.
    EXPECT_EQ(controller.GetMixer().GetGlobalChainConfig().inputGain, 3.0);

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
    EXPECT_FALSE(PostChainHasExtra(controller));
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
    EXPECT_FALSE(PostChainHasExtra(controller));
    EXPECT_TRUE(BlockRuns(controller, 64));

    sandbox.host.ClearPostedTexts();
    Send(controller, {{"type", "deleteSignalPathNode"}, {"nodeId", "second"}});
    EXPECT_TRUE(sandbox.host.MessagesOfType("error").empty());
    EXPECT_EQ(controller.GetCurrentPreset()->graph.FindNode("second"), nullptr);
}

} // namespace
} // namespace guitarfx::testing
