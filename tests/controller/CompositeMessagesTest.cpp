/*
 * Sends the page's composite messages to the controller and checks the replies, the definition
 * files, the in-memory library, the registered effect types and the presets that are playing. A
 * saved definition goes to disk and into the library and registry, and running presets that use it
 * are rebuilt; edit mode works on a copy that reaches the library only through an exit with save.
 * Limits on nesting depth and expanded node count are checked before a definition is written and
 * before a preset or edit is taken over. Tests usually clear the posted messages just before the
 * step under test, so the list of message types is the complete answer to it.
 */
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/CompositeEffectDefinition.h"
#include "engine/CompositeEffectLibrary.h"
#include "engine/CompositeEffectProcessor.h"
#include "engine/EffectRegistry.h"
#include "storage/AppPaths.h"
#include "tests/controller/SignalPathEditSupport.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;
using Types_ = std::vector<std::string>;
namespace fs = std::filesystem;

// A composite of one gain stage, "stage", between its input and output.
CompositeEffectDefinition MakeDefinition(const std::string& id, const std::string& name) {
    CompositeEffectDefinition definition;
    definition.id = id;
    definition.name = name;
    definition.category = "drive";
    definition.author = "Tester";
    definition.tags = {"warm"};
    // The graph has three nodes, input, "stage" and output, and two edges. Later checks rely on
    // that count of 3.
    definition.innerGraph = MakeNamedChain("", {"stage"}).graph;
    // The exposed resource "cab" points at "stage" and brings a type and the parameter pair mix =
    // 0.5, which the binding test expects to see copied to the node.
    definition.exposedResources.push_back(
        {.resourceId = "cab", .displayName = "Cabinet", .nodeId = "stage", .resourceType = "ir", .parameterId = "mix",
         .parameterValue = 0.5});
    return definition;
}

// The id becomes the file name unchanged, which is why the error table tries an id containing
// "../".
fs::path DefinitionFile(const std::string& id) { return GetUserCompositesDirectory() / (id + ".json"); }

// Adds to the signal path fixture what composite tests share: saving a definition, reading the
// library's ids in order, and loading a preset that uses a composite.
class CompositeMessages : public SignalPathEditTest {
protected:
    void Save(const CompositeEffectDefinition& definition) { SaveComposite(definition); }
    // The order is the library's own, so a test can see whether an entry was replaced in place or
    // moved to the end.
    std::vector<std::string> LibraryIds() const {
        std::vector<std::string> ids;
        for (const CompositeEffectDefinition& definition : controller.GetCompositeLibrary().GetDefinitions())
            ids.push_back(definition.id);
        return ids;
    }
    // A preset whose node "comp" runs the composite, beside a gain node called "stage" as well.
    void LoadPresetUsing(const std::string& compositeId) {
        Preset preset = MakeNamedChain("rig", {"stage", "comp"});
        // Only the node's type is changed, so the edges of the chain stay as they were built.
        preset.graph.FindNode("comp")->type = kCompositeTypePrefix + compositeId;
        // Set outright so that a later check can read the value with at(), and so that a change
        // which wrongly landed on this node would show against 0.0.
        preset.graph.FindNode("stage")->params["gainDb"] = 0.0;
        Load(preset);
    }
};

TEST_F(CompositeMessages, ErrorTable) {
    // One good definition is saved first. Each refused message must leave the library with exactly
    // this entry, which an empty library could not show as well.
    Save(MakeDefinition("known", "Known"));
    CompositeEffectDefinition empty = MakeDefinition("hollow", "Hollow");
    empty.innerGraph = {};
    // This definition is complete except for its id, so it passes the content checks and is
    // refused only when the file is to be written.
    CompositeEffectDefinition escaping = MakeDefinition("../escape", "Escape");
    // A name of the wrong JSON type makes the parser throw. The text of that exception is passed
    // on in the detail of the error.
    json wrongType = DefinitionJson(MakeDefinition("typed", "Typed"));
    wrongType["name"] = 5;
    struct Case {
        json message;
        const char* error;
        std::string detail;
    };
    // A payload that is missing, empty or not an object gives the same answer. Definitions that
    // parse but lack a name or an inner graph get a different one, as does an id that cannot be
    // used as a file name.
    const Case cases[] = {
        {{{"type", "saveCompositeDefinition"}}, "Composite save failed", "Missing definition payload"},
        {{{"type", "saveCompositeDefinition"}, {"definition", json::object()}}, "Composite save failed",
         "Missing definition payload"},
        {{{"type", "saveCompositeDefinition"}, {"definition", "known"}}, "Composite save failed",
         "Missing definition payload"},
        {{{"type", "saveCompositeDefinition"}, {"definition", wrongType}}, "Composite save failed",
         "Invalid definition: [json.exception.type_error.302] type must be string, but is number"},
        {{{"type", "saveCompositeDefinition"}, {"definition", DefinitionJson(empty)}}, "Composite save failed",
         "Definition is invalid (missing id/name/innerGraph)"},
        {{{"type", "saveCompositeDefinition"}, {"definition", {{"id", "x"}, {"innerGraph", {{"nodes", {{{"id", "n"}}}}}}}}},
         "Composite save failed", "Definition is invalid (missing id/name/innerGraph)"},
        {{{"type", "saveCompositeDefinition"}, {"definition", DefinitionJson(escaping)}}, "Composite save failed",
         "Could not write definition file"},
        {{{"type", "deleteCompositeDefinition"}}, "Composite delete failed", "Missing definition id"},
        {{{"type", "deleteCompositeDefinition"}, {"id", ""}}, "Composite delete failed", "Missing definition id"},
        {{{"type", "enterCompositeEditMode"}}, "Enter composite edit failed", "Missing compositeId"},
        {{{"type", "enterCompositeEditMode"}, {"compositeId", "nope"}}, "Enter composite edit failed",
         "Composite not found: nope"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.dump());
        sandbox.host.ClearPostedTexts();
        Send(c.message);
        EXPECT_EQ(OnlyError(), json({{"message", c.error}, {"detail", c.detail}}));
        // A refusal posts the error and nothing else: the page is sent no new state, library or
        // catalogue, since nothing changed.
        EXPECT_EQ(Types(), Types_{"error"});
        EXPECT_EQ(LibraryIds(), std::vector<std::string>{"known"});
        EXPECT_FALSE(controller.GetCompositeEditState().has_value());
    }
    // The one file is the definition saved at the start. The refused id would have resolved to
    // "escape.json" beside the folder, so that place is looked at too.
    EXPECT_EQ(std::distance(fs::directory_iterator(GetUserCompositesDirectory()), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(GetUserCompositesDirectory().parent_path() / "escape.json"));

    // A save on exit that cannot be written is reported, and the edit mode is left all the same.
    Send({{"type", "enterCompositeEditMode"}, {"compositeId", "known"}});
    // A plain file takes the folder's place, so the definition cannot be written. Edit mode was
    // entered before this, with the definition already in memory.
    fs::remove_all(GetUserCompositesDirectory());
    std::ofstream(GetUserCompositesDirectory()) << "in the way";
    sandbox.host.ClearPostedTexts();
    Send({{"type", "exitCompositeEditMode"}, {"save", true}});
    EXPECT_EQ(OnlyError(), json({{"message", "Composite save failed"}, {"detail", "Could not write definition file on exit"}}));
    // "compositeDefinitionAdded" is missing because nothing was added, but the exit still sends
    // the complete refresh, so the page can leave its editor.
    EXPECT_EQ(Types(), (Types_{"error", "compositeEditModeExited", "state", "compositeLibrary", "effectCatalog"}));
    // "saved" repeats the flag of the request and does not report the outcome. The outcome is told
    // by the error message that comes first.
    EXPECT_EQ(Replies("compositeEditModeExited")[0], json({{"type", "compositeEditModeExited"}, {"compositeId", "known"}, {"saved", true}}));
    EXPECT_FALSE(controller.GetCompositeEditState().has_value());
}

TEST_F(CompositeMessages, ADefinitionPastTheNestingOrSizeBoundIsNotSaved) {
    // Levels are saved from the lowest up, because each one contains the level below it, which
    // must already be in the library when it is measured.
    for (int level = 1; level <= 16; ++level)
        Save(NestedComposite("nest", level));
    for (int level = 0; level <= 4; ++level)
        Save(Fan("fan", level));
    EXPECT_TRUE(Replies("error").empty()) << Replies("error").front().dump();
    struct Case {
        CompositeEffectDefinition definition;
        std::string detail;
    };
    // Each case is the first step past a limit: 16 nested levels were accepted and 17 are refused,
    // and the fan fits at level 4 but not at level 5. The nesting error names the whole chain from
    // the outermost composite inwards.
    const Case cases[] = {
        {NestedComposite("nest", 17), "composite effects nest more than 16 levels deep (nest17 -> nest16 -> nest15 -> nest14 -> "
                             "nest13 -> nest12 -> nest11 -> nest10 -> nest9 -> nest8 -> nest7 -> nest6 -> nest5 -> "
                             "nest4 -> nest3 -> nest2 -> nest1)"},
        {Fan("fan", 5), "the graph expands to more than 2048 nodes across its composite effects"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.definition.id);
        sandbox.host.ClearPostedTexts();
        Save(c.definition);
        EXPECT_EQ(OnlyError(), json({{"message", "Composite save failed"}, {"detail", c.detail}}));
        EXPECT_EQ(Types(), Types_{"error"});
        // Neither the file nor the library entry may exist, as a definition left in one of them
        // would come back at the next start or be offered to the page.
        EXPECT_FALSE(fs::exists(DefinitionFile(c.definition.id)));
        EXPECT_EQ(controller.GetCompositeLibrary().FindDefinition(c.definition.id), nullptr);
    }

    // The edit mode saves under the same bounds: a copy grown past them is not written.
    Send({{"type", "enterCompositeEditMode"}, {"compositeId", "fan4"}});
    // "nest16" alone is at the limit. Inside "fan4" it sits one level lower, which makes 1 + 16 =
    // 17 levels.
    Send({{"type", "addSignalPathNode"}, {"effectType", "composite:nest16"}, {"insertAfter", "a"}});
    // The edit copy itself may grow past a limit; the check is made at the save on exit.
    ASSERT_EQ(controller.GetCompositeEditState()->innerGraph.nodes.size(), 7u);
    sandbox.host.ClearPostedTexts();
    Send({{"type", "exitCompositeEditMode"}, {"save", true}});
    const json error = OnlyError();
    EXPECT_EQ(error["message"], "Composite save failed");
    // rfind with position 0 matches only at the start of the text, so this tests the prefix
    // without spelling out the rest of the chain.
    EXPECT_EQ(error["detail"].get<std::string>().rfind("composite effects nest more than 16 levels deep (fan4 -> nest16 -> ", 0), 0u)
        << error;
    // The file still holds the definition from before the edit, so the refusal came before the
    // file was opened for writing.
    std::ifstream file(DefinitionFile("fan4"));
    EXPECT_EQ(json::parse(file), DefinitionJson(Fan("fan", 4)));
}

// A definition within the bounds may still take a running preset that uses it twice past them:
// it is saved, and that preset plays on as it was built.
TEST_F(CompositeMessages, ARunningPresetThatASaveWouldTakePastTheBoundPlaysOn) {
    PlayThenGrowPastTheBound(MakeNamedChain("rig", {"one", "two"}, "composite:grown"));
    // The definition was accepted, since by itself it is within the limit. The error that follows
    // is about rebuilding the preset, where two uses of it add up.
    EXPECT_EQ(Replies("compositeDefinitionAdded").size(), 1u);
    EXPECT_EQ(OnlyError(), json({{"message", "Failed to rebuild preset rig"},
                                 {"detail", "the graph expands to more than 2048 nodes across its composite effects"}}));
    const auto* slot = controller.GetMixer().FindSlot("rig");
    ASSERT_NE(slot, nullptr);
    // The cast gives access to the definition that the running processor was built from, and
    // yields null if the node is not a composite.
    const auto* running = dynamic_cast<const CompositeEffectProcessor*>(slot->graph.GetNodeProcessor("one"));
    ASSERT_NE(running, nullptr);
    // The running instance keeps the smaller inner type "g2", while the saved definition has moved
    // on to "g3", as the end of the next test shows.
    EXPECT_EQ(running->GetDefinition().innerGraph.FindNode("a")->type, "composite:g2");
}

// Every edit of a preset that a composite save pushed past the node bound is measured before it
// commits: one that leaves it past the bound is refused and changes nothing, one that brings it
// back within plays; and such a preset is not reported saved.
TEST_F(CompositeMessages, EditsOfAPresetPastTheBoundCommitOnlyWithinIt) {
    Preset preset = MakeNamedChain("rig", {"a", "one", "two", "b"});
    // Both middle nodes use the same composite. One use fits and two do not, so an edit helps only
    // if it removes one of them.
    for (const char* id : {"one", "two"})
        preset.graph.FindNode(id)->type = "composite:grown";
    PlayThenGrowPastTheBound(preset);
    const std::string tooWide = "the graph expands to more than 2048 nodes across its composite effects";
    // Two snapshots are needed: the stored graph that edits work on, and the size of the graph
    // that is playing. A refused edit must leave both as they are.
    const GraphDefinition edited = CurrentGraph();
    const std::size_t runningNodes = controller.GetMixer().FindSlot("rig")->graph.GetDefinition().nodes.size();

    struct Case {
        json message;
        const char* failure;
    };
    // Each of these leaves both composite nodes in place. Even the delete is refused, because
    // taking out one plain gain node does not bring the expanded count under the limit.
    const Case cases[] = {
        {{{"type", "reorderSignalPathNode"}, {"nodeId", "a"}, {"targetNodeId", "b"}}, "Reorder node failed"},
        {{{"type", "deleteSignalPathNode"}, {"nodeId", "a"}}, "Delete node failed"},
        {{{"type", "splitSignalPathEdge"}, {"edge", {{"from", "a"}, {"to", "one"}}}}, "Split failed"},
        {{{"type", "addSignalPathNode"}, {"effectType", kGainTypeKey}, {"insertAfter", "a"}}, "Add node failed"},
        {{{"type", "updateNodeResource"}, {"nodeId", "a"}, {"resourceType", "ir"}, {"resourceId", "room"}},
         "Update resource failed"},
        {{{"type", "savePreset"}, {"name", "Too big"}, {"presetId", "too-big"}}, "Failed to save preset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.dump());
        sandbox.host.ClearPostedTexts();
        Send(c.message);
        EXPECT_EQ(OnlyError(), json({{"message", c.failure}, {"detail", tooWide}}));
        EXPECT_TRUE(Replies("state").empty());
        EXPECT_TRUE(Replies("presetSaved").empty());
        EXPECT_EQ(EdgeList(CurrentGraph()), EdgeList(edited));
        EXPECT_EQ(NodeIds(CurrentGraph()), NodeIds(edited));
        // Checked on its own because a resource change touches neither the nodes nor the edges
        // compared above.
        EXPECT_TRUE(CurrentNode("a")->resources.empty());
        EXPECT_EQ(controller.GetMixer().FindSlot("rig")->graph.GetDefinition().nodes.size(), runningNodes);
    }
    // A refused save must not leave a file either, as the preset would then be listed but could
    // not be loaded.
    EXPECT_FALSE(fs::exists(sandbox.UserPresets() / "too-big.json"));

    // Without the second use it fits: the edit plays, with the definition as saved.
    sandbox.host.ClearPostedTexts();
    // This is the same message as the refused delete above, but it takes away one of the two uses.
    Send({{"type", "deleteSignalPathNode"}, {"nodeId", "two"}});
    EXPECT_TRUE(Replies("error").empty());
    const auto* slot = controller.GetMixer().FindSlot("rig");
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->graph.GetDefinition().FindNode("two"), nullptr);
    const auto* running = dynamic_cast<const CompositeEffectProcessor*>(slot->graph.GetNodeProcessor("one"));
    ASSERT_NE(running, nullptr);
    // The accepted edit builds the graph again, and this time "one" gets the current definition,
    // "g3" instead of "g2".
    EXPECT_EQ(running->GetDefinition().innerGraph.FindNode("a")->type, "composite:g3");
}

TEST_F(CompositeMessages, SavingAnIdAgainReplacesItInPlace) {
    Save(MakeDefinition("first", "First"));
    Save(MakeDefinition("second", "Second"));
    sandbox.host.ClearPostedTexts();
    // The id stays and only the name differs. The id alone decides whether a save replaces an
    // entry or adds one.
    CompositeEffectDefinition renamed = MakeDefinition("first", "First Again");
    Save(renamed);
    // The confirmation comes first and the refreshed state, library and catalogue follow, in this
    // fixed order.
    EXPECT_EQ(Types(), (Types_{"compositeDefinitionAdded", "state", "compositeLibrary", "effectCatalog"}));
    EXPECT_EQ(Replies("compositeDefinitionAdded")[0]["definition"], DefinitionJson(renamed));
    EXPECT_EQ(LibraryIds(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(controller.GetCompositeLibrary().FindDefinition("first")->name, "First Again");
    // The registry holds its own definition of the effect type and has to be updated along with
    // the library, or the catalogue would go on showing the old name.
    EXPECT_EQ(EffectRegistry::Instance().GetDefinition("composite:first")->name, "First Again");
    std::ifstream file(DefinitionFile("first"));
    EXPECT_EQ(json::parse(file)["name"], "First Again");
    // Two definitions mean two files: the second save of "first" wrote over the first one.
    EXPECT_EQ(std::distance(fs::directory_iterator(GetUserCompositesDirectory()), fs::directory_iterator()), 2);

    // The library the page sees with "state" is the changed one.
    const json library = Replies("compositeLibrary")[0]["definitions"];
    ASSERT_EQ(library.size(), 2u);
    EXPECT_EQ(library[0]["name"], "First Again");
}

TEST_F(CompositeMessages, DeleteRemovesTheFileTheEntryAndTheTypeAndAlwaysAnswers) {
    Save(MakeDefinition("gone", "Gone"));
    // The second id was not saved at any time. It gets the same four messages as the first, so the
    // page need not treat a repeated delete as a special case.
    for (const char* id : {"gone", "never-was"}) {
        SCOPED_TRACE(id);
        sandbox.host.ClearPostedTexts();
        Send({{"type", "deleteCompositeDefinition"}, {"id", id}});
        EXPECT_EQ(Types(), (Types_{"compositeDefinitionRemoved", "state", "compositeLibrary", "effectCatalog"}));
        EXPECT_EQ(Replies("compositeDefinitionRemoved")[0]["id"], id);
    }
    EXPECT_TRUE(LibraryIds().empty());
    EXPECT_FALSE(fs::exists(DefinitionFile("gone")));
    // The effect type must go as well, otherwise the catalogue would still offer a composite whose
    // definition is gone.
    EXPECT_FALSE(EffectRegistry::Instance().HasType("composite:gone"));
}

TEST_F(CompositeMessages, EnterSendsTheEditCopyAndASecondEnterDropsUnsavedEdits) {
    CompositeEffectDefinition definition = MakeDefinition("stack", "Stack");
    // Nearly every field gets a value that is not its default, so a field dropped or mixed up on
    // its way to the page would show in the comparison below.
    definition.innerGraph.FindNode("stage")->enabled = false;
    definition.innerGraph.FindNode("stage")->label = "Stage";
    definition.innerGraph.FindNode("stage")->params = {{"gainDb", -3.0}};
    definition.innerGraph.FindNode("stage")->config = {{"mode", "soft"}};
    // The first binding has an id but no parameter value, the second a path and a value. In the
    // published form an unset value appears as null, not as 0.
    definition.innerGraph.FindNode("stage")->resources = {{.resourceType = "nam", .resourceId = "m"},
                                                          {.resourceType = "ir", .filePath = "/ir/a.wav", .parameterValue = 0.25}};
    // edges[1] runs from "stage" to the output. The changed gain and port make it differ from
    // edges[0], which keeps its defaults.
    definition.innerGraph.edges[1].gain = 0.5;
    definition.innerGraph.edges[1].toPort = 2;
    Save(definition);
    Save(MakeDefinition("other", "Other"));
    sandbox.host.ClearPostedTexts();

    Send({{"type", "enterCompositeEditMode"}, {"compositeId", "stack"}});
    ASSERT_EQ(Types(), Types_{"compositeEditState"});
    // The published graph uses other names than the definition: the label becomes "displayName",
    // and enabled = false becomes "bypassed": true. Nodes without bindings have no "resources"
    // member.
    const json expected = {
        {"type", "compositeEditState"},
        {"compositeId", "stack"},
        {"name", "Stack"},
        {"category", "drive"},
        {"description", ""},
        {"author", "Tester"},
        {"tags", {"warm"}},
        {"definition", DefinitionJson(definition)},
        {"graph",
         {{"nodes",
           {{{"id", "__input__"}, {"type", "input"}, {"displayName", ""}, {"category", ""}, {"bypassed", false},
             {"params", json::object()}, {"config", json::object()}},
            {{"id", "stage"},
             {"type", kGainTypeKey},
             {"displayName", "Stage"},
             {"category", ""},
             {"bypassed", true},
             {"params", {{"gainDb", -3.0}}},
             {"config", {{"mode", "soft"}}},
             {"resources",
              {{{"resourceType", "nam"}, {"resourceId", "m"}, {"filePath", ""}, {"embeddedId", ""}, {"parameterId", ""},
                {"parameterValue", nullptr}},
               {{"resourceType", "ir"}, {"resourceId", ""}, {"filePath", "/ir/a.wav"}, {"embeddedId", ""},
                {"parameterId", ""}, {"parameterValue", 0.25}}}}},
            {{"id", "__output__"}, {"type", "output"}, {"displayName", ""}, {"category", ""}, {"bypassed", false},
             {"params", json::object()}, {"config", json::object()}}}},
          {"edges",
           {{{"from", "__input__"}, {"to", "stage"}, {"fromPort", 0}, {"toPort", 0}, {"gain", 1.0}},
            {{"from", "stage"}, {"to", "__output__"}, {"fromPort", 0}, {"toPort", 2}, {"gain", 0.5}}}}}},
    };
    const json state = Replies("compositeEditState")[0];
    EXPECT_EQ(state, expected) << state.dump(1);

    // Takes the copy from three nodes to two. The edit is not saved, so the library must still
    // have three when "stack" is entered again.
    Send({{"type", "deleteSignalPathNode"}, {"nodeId", "stage"}});
    ASSERT_EQ(controller.GetCompositeEditState()->innerGraph.nodes.size(), 2u);
    Send({{"type", "enterCompositeEditMode"}, {"compositeId", "other"}});
    // Entering "other" replaces the edit state, and entering "stack" again takes a fresh copy from
    // the library. The three nodes show that the delete is gone.
    Send({{"type", "enterCompositeEditMode"}, {"compositeId", "stack"}});
    EXPECT_EQ(controller.GetCompositeEditState()->innerGraph.nodes.size(), 3u);
    EXPECT_EQ(controller.GetCompositeLibrary().FindDefinition("stack")->innerGraph.nodes.size(), 3u);
}

TEST_F(CompositeMessages, EditsInEditModeChangeOnlyTheCopy) {
    Save(MakeDefinition("stack", "Stack"));
    LoadPresetUsing("stack");
    // The preset text and the count of state change notices are taken before the edits; both must
    // be the same at the end.
    const std::string presetBefore = controller.GetCurrentPresetText();
    Send({{"type", "enterCompositeEditMode"}, {"compositeId", "stack"}});
    const int appliesBefore = sandbox.host.stateChangeNotices.load();

    // A topology edit and a resource edit: the copy changes and is sent back, nothing else.
    sandbox.host.ClearPostedTexts();
    Send({{"type", "splitSignalPathEdge"}, {"edge", {{"from", "stage"}, {"to", "__output__"}}}});
    Send({{"type", "updateNodeResource"}, {"nodeId", "stage"}, {"resourceType", "nam"}, {"resourceId", "m"}});
    // Two edits, two copies sent back. No "state" is among them, since the preset did not change.
    EXPECT_EQ(Types(), (Types_{"compositeEditState", "compositeEditState"}));
    // A reference, so the checks after the next two messages see the copy as it is then.
    const GraphDefinition& copy = controller.GetCompositeEditState()->innerGraph;
    EXPECT_NE(copy.FindNode("split"), nullptr);
    ASSERT_EQ(copy.FindNode("stage")->resources.size(), 1u);
    EXPECT_EQ(Replies("compositeEditState")[1]["graph"]["nodes"][1]["resources"][0]["resourceId"], "m");

    // A parameter and a bypass edit of the inner "stage" must not reach the preset's own "stage".
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "stage"}, {"paramKey", "gainDb"}, {"value", -12}});
    Send({{"type", "updateSignalPathNodeBypass"}, {"nodeId", "stage"}, {"bypassed", true}});
    EXPECT_EQ(copy.FindNode("stage")->params.at("gainDb"), -12.0);
    EXPECT_FALSE(copy.FindNode("stage")->enabled);
    EXPECT_EQ(RunningNode("rig", "stage")->params.at("gainDb"), 0.0);
    // Both the parameter and the bypass of the running node are read from the playing graph,
    // because a change sent straight to it would not show in the preset text.
    EXPECT_TRUE(controller.GetMixer().FindSlot("rig")->graph.GetNodeProcessor("stage")->enabled.load());

    EXPECT_EQ(sandbox.host.stateChangeNotices.load(), appliesBefore);
    EXPECT_EQ(controller.GetCurrentPresetText(), presetBefore);
    EXPECT_EQ(controller.GetCompositeLibrary().FindDefinition("stack")->innerGraph.nodes.size(), 3u);
    EXPECT_TRUE(Replies("state").empty());
}

TEST_F(CompositeMessages, ExitSendsExitedThenStateAndSavesOnlyWhenAsked) {
    Save(MakeDefinition("stack", "Stack"));
    struct Case {
        const char* name;
        bool enter;
        json exit;
        Types_ types;
        std::string exitedId;
        std::size_t savedNodes;
    };
    // The cases run in order and share one definition. The cancelled split leaves 3 nodes, the
    // saved one makes it 5, and the last case, which edits nothing, still finds 5.
    const Case cases[] = {
        {"cancelled", true, json::object(), {"compositeEditModeExited", "state", "compositeLibrary", "effectCatalog"},
         "stack", 3},
        {"saved", true, {{"save", true}},
         {"compositeDefinitionAdded", "compositeEditModeExited", "state", "compositeLibrary", "effectCatalog"}, "stack", 5},
        {"outside edit mode", false, {{"save", true}},
         {"compositeEditModeExited", "state", "compositeLibrary", "effectCatalog"}, "", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.enter) {
            Send({{"type", "enterCompositeEditMode"}, {"compositeId", "stack"}});
            Send({{"type", "splitSignalPathEdge"}, {"edge", {{"from", "stage"}, {"to", "__output__"}}}});
        }
        sandbox.host.ClearPostedTexts();
        // The table is const, so the type is added to a copy of the case's message.
        json exit = c.exit;
        exit["type"] = "exitCompositeEditMode";
        Send(exit);
        EXPECT_EQ(Types(), c.types);
        EXPECT_EQ(Replies("compositeEditModeExited")[0],
                  json({{"type", "compositeEditModeExited"}, {"compositeId", c.exitedId}, {"saved", c.exit.value("save", false)}}));
        EXPECT_FALSE(controller.GetCompositeEditState().has_value());
        EXPECT_EQ(controller.GetCompositeLibrary().FindDefinition("stack")->innerGraph.nodes.size(), c.savedNodes);
        // The file is checked along with the library, because a cancelled edit must touch neither
        // and a saved one must reach both.
        std::ifstream file(DefinitionFile("stack"));
        EXPECT_EQ(json::parse(file)["innerGraph"]["nodes"].size(), c.savedNodes);
    }
}

TEST_F(CompositeMessages, ASavedDefinitionIsHeardAtOnceInEveryRunningPresetThatUsesIt) {
    controller.PrepareToPlay(48000.0, 256);
    // Measures the sum of all slots that are not muted, so a change in one slot shows in the
    // total.
    auto level = [&] { return SteadyOutputPeak(controller, 48000.0, 256); };
    CompositeEffectDefinition definition = MakeDefinition("stack", "Stack");
    Save(definition);
    LoadPresetUsing("stack");
    // A second slot runs the composite too, with its own mix, and a third does not use it.
    Preset other = MakeNamedChain("other", {"comp"});
    other.graph.FindNode("comp")->type = std::string(kCompositeTypePrefix) + "stack";
    ASSERT_TRUE(controller.AddPresetToMixer(other, "other", "Other"));
    // A mix other than the default lets the end of the test see whether the rebuild kept the
    // slot's settings.
    controller.GetMixer().SetPresetMix("other", 0.5);
    const double unity = level();
    ASSERT_GT(unity, 0.1);
    ASSERT_TRUE(controller.AddPresetToMixer(MakeNamedChain("plain", {"gain"}), "plain", "Plain"));
    // Slot outputs add up, so the difference is what "plain" contributes alone. Muting it
    // afterwards leaves only the two slots that use the composite.
    const double plain = level() - unity;
    ASSERT_GT(plain, 0.1);
    controller.GetMixer().SetPresetMute("plain", true);

    definition.innerGraph.FindNode("stage")->params["gainDb"] = -12.0;
    Save(definition);
    // DbToGain(-12) is about 0.251. The ratio can be met only if both slots were rebuilt; had one
    // kept the old definition, its full share would hold the level well above that.
    EXPECT_NEAR(level() / unity, DbToGain(-12.0), 1e-3);

    // Saved from the edit mode: the same.
    Send({{"type", "enterCompositeEditMode"}, {"compositeId", "stack"}});
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "stage"}, {"paramKey", "gainDb"}, {"value", -24}});
    // Still the level for -12 dB: an edit of the copy is not heard until it is saved. After the
    // exit the ratio drops to DbToGain(-24), about 0.063.
    EXPECT_NEAR(level() / unity, DbToGain(-12.0), 1e-3);
    Send({{"type", "exitCompositeEditMode"}, {"save", true}});
    EXPECT_NEAR(level() / unity, DbToGain(-24.0), 1e-3);

    // The slots keep their order and their settings.
    EXPECT_EQ(controller.GetMixer().GetActivePresetIds(), (std::vector<std::string>{"rig", "other", "plain"}));
    EXPECT_EQ(controller.GetMixer().GetPresetSlotInfo("other")->mix, 0.5);
    EXPECT_TRUE(controller.GetMixer().GetPresetSlotInfo("plain")->mute);
    controller.GetMixer().SetPresetMute("plain", false);
    // What remains after taking off the two composite slots has to equal the share measured before
    // the saves, so the slot without the composite was left alone.
    EXPECT_NEAR(level() - unity * DbToGain(-24.0), plain, 1e-3);
}

TEST_F(CompositeMessages, AnExposedResourceCompletesTheBindingOfACompositeNode) {
    Save(MakeDefinition("stack", "Stack"));
    struct Case {
        const char* name;
        json request;
        std::string resourceType;
    };
    // The definition exposes "cab" with the type "ir". That type is a fallback: it is used when
    // the request names none and gives way when it does.
    const Case cases[] = {
        {"the exposed type fills a request without one", json::object(), "ir"},
        {"the request's own type wins", {{"resourceType", "nam"}}, "nam"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Loading the preset again drops the binding of the previous case, which could otherwise
        // supply the expected values.
        LoadPresetUsing("stack");
        json request = c.request;
        // update() adds the members shared by all cases and leaves the case's own "resourceType"
        // in place.
        request.update({{"type", "updateNodeResource"}, {"nodeId", "comp"}, {"exposedResourceId", "cab"}, {"resourceId", "room"}});
        Send(request);
        const std::vector<ResourceBinding>& bindings = CurrentNode("comp")->resources;
        ASSERT_EQ(bindings.size(), 1u);
        EXPECT_EQ(bindings[0].resourceType, c.resourceType);
        EXPECT_EQ(bindings[0].resourceId, "room");
        EXPECT_EQ(bindings[0].parameterId, "mix");
        EXPECT_EQ(bindings[0].parameterValue, 0.5);
        // The parameter pair is stored twice, as a single id and value and as an entry in the map
        // of parameters, and both have to agree.
        EXPECT_EQ(bindings[0].parameters, (std::map<std::string, double>{{"mix", 0.5}}));
    }
    // An id the definition does not list adds nothing.
    LoadPresetUsing("stack");
    Send({{"type", "updateNodeResource"}, {"nodeId", "comp"}, {"exposedResourceId", "other"}, {"resourceId", "room"}});
    // The binding is made all the same, with the resource id from the request, but type and
    // parameter stay empty because there was nothing to fill them from.
    EXPECT_EQ(CurrentNode("comp")->resources[0].resourceType, "");
    EXPECT_EQ(CurrentNode("comp")->resources[0].parameterId, "");
}

} // namespace
} // namespace guitarfx::testing

namespace guitarfx::testing {
namespace {

// Definitions past the bounds can still lie in the user folder (written by hand or by an older
// version); a preset that uses them is refused before it is built, and the playing one plays on.
TEST(CompositeBounds, APresetPastTheNestingOrSizeBoundIsRefusedAndThePlayingPresetPlaysOn) {
    ControllerSandbox sandbox;
    CompositeEffectLibrary writer;
    // Writes straight to the folder through a library object of its own, which does not apply the
    // limits, and does so before the controller starts and reads the folder. Going through the
    // save message would refuse "deep17" and "wide5".
    for (int level = 1; level <= 40; ++level)
        ASSERT_TRUE(writer.SaveDefinitionFile(NestedComposite("deep", level), GetUserCompositesDirectory()));
    for (int level = 0; level <= 8; ++level)
        ASSERT_TRUE(writer.SaveDefinitionFile(Fan("wide", level), GetUserCompositesDirectory()));
    PluginController controller(sandbox.host);
    controller.Initialize();
    controller.PrepareToPlay(48000.0, 64);
    // Loads a preset "rig" with a plain gain stage and one extra node per composite id. Messages
    // are cleared right before the request, so what a test reads afterwards answers this load.
    auto load = [&](std::initializer_list<const char*> compositeIds) {
        Preset preset = MakeNamedChain("rig", {"stage"});
        for (const char* id : compositeIds) {
            // The node count gives each added node its own id even when the same composite is
            // named twice: the chain has three nodes, so the first is "node3" and the next
            // "node4".
            const std::string nodeId = "node" + std::to_string(preset.graph.nodes.size());
            preset.graph.nodes.push_back({.id = nodeId, .type = kCompositeTypePrefix + std::string(id)});
            preset.graph.edges.push_back({.from = nodeId, .to = kOutputNodeId});
        }
        sandbox.host.ClearPostedTexts();
        controller.HandleMessage(json{{"type", "loadPreset"}, {"preset", json::parse(SerializePreset(preset))}}.dump());
    };
    // Both composites are the largest accepted of their kind, and together they still load. This
    // preset is the one that must go on playing through all the refusals below.
    load({"deep16", "wide4"});
    ASSERT_EQ(sandbox.host.MessagesOfType("presetLoaded").size(), 1u);
    const GraphDefinition playing = controller.GetMixer().FindSlot("rig")->graph.GetDefinition();

    struct Case {
        std::initializer_list<const char*> composites;
        std::string detail;
    };
    const std::string tooWide = "the graph expands to more than 2048 nodes across its composite effects";
    // The last case uses two composites that each fit alone, so the node limit holds for the whole
    // graph and not for each composite. The nesting details are given as prefixes, as the full
    // chain for "deep40" would be long.
    const Case cases[] = {
        {{"deep17"}, "composite effects nest more than 16 levels deep (deep17 -> deep16 -> "},
        {{"deep40"}, "composite effects nest more than 16 levels deep (deep40 -> deep39 -> "},
        {{"wide5"}, tooWide},
        {{"wide8"}, tooWide},
        {{"wide4", "wide4"}, tooWide},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        load(c.composites);
        EXPECT_TRUE(sandbox.host.MessagesOfType("presetLoaded").empty());
        const std::vector<json> errors = sandbox.host.MessagesOfType("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["message"], "Failed to load preset");
        EXPECT_EQ(errors[0]["detail"].get<std::string>().rfind(c.detail, 0), 0u) << errors[0];
        EXPECT_EQ(controller.GetMixer().GetActivePresetIds(), std::vector<std::string>{"rig"});
        // The refused preset has the same id as the playing one, so the id alone would not show a
        // replacement. The node count does where the two differ in size.
        EXPECT_EQ(controller.GetMixer().FindSlot("rig")->graph.GetDefinition().nodes.size(), playing.nodes.size());
    }

    // An edit that would take the playing graph past a bound is refused and leaves it as it was.
    const std::size_t nodesBefore = controller.GetCurrentPreset()->graph.nodes.size();
    // The playing graph already contains "wide4", so a second one goes past the node limit, though
    // the same composite was accepted when the preset was loaded.
    const std::pair<const char*, std::string> edits[] = {
        {"composite:wide4", tooWide},
        {"composite:deep17", "composite effects nest more than 16 levels deep (deep17 -> "},
    };
    for (const auto& [type, detail] : edits) {
        SCOPED_TRACE(type);
        sandbox.host.ClearPostedTexts();
        controller.HandleMessage(json{{"type", "addSignalPathNode"}, {"effectType", type}, {"insertAfter", "stage"}}.dump());
        const std::vector<json> errors = sandbox.host.MessagesOfType("error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["message"], "Add node failed");
        EXPECT_EQ(errors[0]["detail"].get<std::string>().rfind(detail, 0), 0u) << errors[0];
        EXPECT_EQ(controller.GetCurrentPreset()->graph.nodes.size(), nodesBefore);
        EXPECT_EQ(controller.GetMixer().FindSlot("rig")->graph.GetDefinition().nodes.size(), playing.nodes.size());
    }
}

} // namespace
} // namespace guitarfx::testing
