/*
 * Checks the page messages that add, remove and adjust single mixer slots, and those that edit the
 * nodes inside a slot. The first fixture starts with an empty mixer and cleared posts, so a test
 * sees only the slots and replies it caused. Many tests are tables of messages run in order on one
 * controller, where a later row depends on what earlier rows left behind. The second fixture
 * registers a probe effect whose hook runs in the middle of a node change, which shows whether
 * audio could run at that moment.
 */
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/PluginController.h"
#include "engine/EffectRegistry.h"
#include "engine/PresetJson.h"
#include "tests/controller/ControllerTestSupport.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using Ids = std::vector<std::string>;

// Parsed back from text so that it goes into a message as an object, not as a quoted string.
json PresetDocument(const Preset& preset) { return json::parse(SerializePreset(preset)); }

class MixerSlotMessages : public ControllerMessageTest {
protected:
    // The posts caused by starting up and by uiReady are cleared, as they would otherwise be
    // counted among a test's replies.
    MixerSlotMessages() {
        controller.Initialize();
        Send({{"type", "uiReady"}});
        sandbox.host.ClearPostedTexts();
    }

    // Files may be put here after Initialize: the tests do so and expect an add by id to find
    // them.
    fs::path FactoryPresets() const { return sandbox.temp.Path() / "resource-root" / "ui" / "presets" / "factory"; }
    Ids Slots() const { return controller.GetMixer().GetActivePresetIds(); }
    // A missing slot gives a text no preset here is named, so a comparison fails readably and a
    // test can also ask for absence.
    std::string SlotName(const std::string& id) const {
        const auto info = controller.GetMixer().GetPresetSlotInfo(id);
        return info ? info->name : std::string("<none>");
    }
    // A missing slot records a failure and yields default values, so the test goes on without
    // reading an empty optional.
    MultiPresetMixer::PresetSlotInfo Slot(const std::string& id) const {
        const auto info = controller.GetMixer().GetPresetSlotInfo(id);
        EXPECT_TRUE(info.has_value()) << id;
        return info.value_or(MultiPresetMixer::PresetSlotInfo{});
    }
    void AddById(const std::string& id) { Send({{"type", "addActivePreset"}, {"presetId", id}}); }
    // Keeps only message and detail, so comparisons do not depend on other members of the reply.
    // An absent one becomes an empty text.
    std::vector<json> Errors() const {
        std::vector<json> errors;
        for (const json& error : Replies("error"))
            errors.push_back({{"message", error.value("message", "")}, {"detail", error.value("detail", "")}});
        return errors;
    }
    // The pageId travels beside the document and may differ from the id inside it; when empty it
    // is left out. The replies are dropped, so call this before the step whose posts are checked.
    void LoadPreset(const Preset& preset, const std::string& pageId = "") {
        json message = {{"type", "loadPreset"}, {"preset", PresetDocument(preset)}};
        if (!pageId.empty())
            message["presetId"] = pageId;
        Send(message);
        sandbox.host.ClearPostedTexts();
    }
};

// Every copy of a preset carries another name, so the name of the resulting slot tells which place
// it was taken from.
TEST_F(MixerSlotMessages, PresetIdsResolveInOrder) {
    // The same id in several places: the first place in the order wins, and the slot's name shows which.
    WritePresetFile(sandbox.UserPresets(), "shared", MakeChainPreset("shared", "User Shared"));
    WritePresetFile(FactoryPresets(), "shared", MakeChainPreset("shared", "Factory Shared"));
    WritePresetFile(FactoryPresets(), "factory-only", MakeChainPreset("factory-only", "Factory Only"));
    controller.AddFactoryArchivePreset("Pack__shared", MakeChainPreset("Pack__shared", "Archive Shared"));
    controller.AddFactoryArchivePreset("Pack__lead", MakeChainPreset("Pack__lead", "Archive Lead"));
    WritePresetFile(FactoryPresets(), "Pack__shared", MakeChainPreset("Pack__shared", "Factory File First"));
    controller.AddFactoryPresetIdMapping("old-lead", "Pack__lead");
    // The current preset as played, with a change not saved to its file.
    WritePresetFile(sandbox.UserPresets(), "current", MakeChainPreset("current", "Saved Name"));
    // Makes the preset current under a name its file does not have, so that taking the file
    // instead would show.
    LoadPreset(MakeChainPreset("current", "Unsaved Name"));
    // Only the slot goes; the preset stays current. While its slot was active, adding the id again
    // would change nothing.
    controller.GetMixer().RemoveActivePreset("current");

    struct Case {
        const char* requested;
        const char* slotId;
        const char* name;
    };
    const Case cases[] = {
        {"current", "current", "Unsaved Name"},
        {"shared", "shared", "User Shared"},
        {"factory-only", "factory-only", "Factory Only"},
        {"Pack__shared", "Pack__shared", "Factory File First"},
        {"old-lead", "Pack__lead", "Archive Lead"},
    };
    // The slots pile up from case to case, which the order check after the loop relies on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        sandbox.host.ClearPostedTexts();
        AddById(c.requested);
        EXPECT_EQ(SlotName(c.slotId), c.name);
        EXPECT_TRUE(Replies("error").empty());
        EXPECT_EQ(OnlyReply("state")["activePresetIds"], json(Slots()));
    }
    // Slots stand in the order they were added, and the mapped id appears as its target, not as
    // "old-lead".
    EXPECT_EQ(Slots(), (Ids{"current", "shared", "factory-only", "Pack__shared", "Pack__lead"}));
}

// A failed add still answers with one state besides the error, and the mixer stays empty.
TEST_F(MixerSlotMessages, UnresolvedIdsAreReportedAndStateFollows) {
    fs::create_directories(sandbox.UserPresets().parent_path());
    // A real file one folder above the user presets, so "../outside" would find something if the
    // path were followed.
    WritePresetFile(sandbox.UserPresets().parent_path(), "outside", MakeChainPreset("outside", "Outside"));
    // The mapping itself exists but its target does not, so the lookup fails only after the id was
    // mapped.
    controller.AddFactoryPresetIdMapping("gone", "missing-target");
    const std::pair<const char*, const char*> cases[] = {
        {"nowhere", "Preset 'nowhere' not found"},
        // The detail names the id as the page sent it, not what it maps to.
        {"gone", "Preset 'gone' not found"},
        // Only plain names are files: a parent-folder step finds nothing.
        {"../outside", "Preset '../outside' not found"},
        {"sub/outside", "Preset 'sub/outside' not found"},
    };
    for (const auto& [id, detail] : cases) {
        SCOPED_TRACE(id);
        sandbox.host.ClearPostedTexts();
        AddById(id);
        // Comparing the whole list also rules out a second error for the same id.
        EXPECT_EQ(Errors(), (std::vector<json>{{{"message", "Cannot add preset to mixer"}, {"detail", detail}}}));
        EXPECT_EQ(Replies("state").size(), 1u);
        EXPECT_TRUE(Slots().empty());
    }
}

TEST_F(MixerSlotMessages, ABrokenGraphJoinsNothingAndIsReported) {
    Preset twins = MakeChainPreset("twins", "Twins");
    // The chain already has a "node1", so this second one makes the ids in the graph clash.
    twins.graph.nodes.push_back({.id = "node1", .type = kGainTypeKey});
    WritePresetFile(sandbox.UserPresets(), "twins", twins);
    // A sound slot goes in first, to show that a refused add leaves the others alone.
    Send({{"type", "addActivePreset"}, {"preset", PresetDocument(MakeChainPreset("a", "A"))}});
    // The same graph comes once inside the message and once from its file; both ways must end in
    // the same error.
    for (const json& message : {json{{"type", "addActivePreset"}, {"preset", PresetDocument(twins)}},
                                json{{"type", "addActivePreset"}, {"presetId", "twins"}}}) {
        sandbox.host.ClearPostedTexts();
        Send(message);
        EXPECT_EQ(Errors(), (std::vector<json>{{{"message", "Cannot add preset to mixer"},
                                                {"detail", "two nodes have the id \"node1\""}}}));
        EXPECT_EQ(Slots(), Ids{"a"});
        EXPECT_EQ(Replies("state").size(), 1u);
    }
}

TEST_F(MixerSlotMessages, ArchivePresetsAreRefusedWhileArchiveLoadingIsOff) {
    controller.AddFactoryArchivePreset("Pack__lead", MakeChainPreset("Pack__lead", "Archive Lead"));
    controller.AddFactoryPresetIdMapping("old-lead", "Pack__lead");
    // Makes the archive preset the current one, which is the first place ids are looked up in. The
    // refusal must hold even then.
    LoadPreset(MakeChainPreset("Pack__lead", "Archive Lead"));
    // Frees the id, so that the refusal cannot come from a slot that is already active.
    controller.GetMixer().RemoveActivePreset("Pack__lead");
    Send({{"type", "setSetting"}, {"key", "factoryPresets.archiveLoadingEnabled"}, {"value", false}});
    // The mapped id is tried too, since it leads to the same archive preset.
    for (const char* id : {"Pack__lead", "old-lead"}) {
        SCOPED_TRACE(id);
        sandbox.host.ClearPostedTexts();
        AddById(id);
        EXPECT_EQ(Errors(), (std::vector<json>{{{"message", "Cannot add preset to mixer"},
                                                {"detail", "Factory preset archive loading is disabled in Advanced settings"}}}));
        EXPECT_TRUE(Slots().empty());
        EXPECT_EQ(Replies("state").size(), 1u);
    }
}

// Unusable adds and removes are answered with a state and no error here, unlike an id that cannot
// be found.
TEST_F(MixerSlotMessages, AddingFromADocumentAndRemovingAlwaysAnswerWithState) {
    struct Step {
        const char* name;
        json message;
        Ids slots;
    };
    // Each row lists the slots expected after it, with all rows before it applied. The first two
    // rows give a and b-slot, the unusable ones keep both, and the two removals leave b-slot and
    // then nothing. Moving a row changes what the following rows must expect.
    const Step steps[] = {
        {"own id and name", {{"type", "addActivePreset"}, {"preset", PresetDocument(MakeChainPreset("a", "A"))}}, {"a"}},
        {"the page's id and name",
         {{"type", "addActivePreset"}, {"presetId", "b-slot"}, {"name", "B Slot"}, {"preset", PresetDocument(MakeChainPreset("b", "B"))}},
         {"a", "b-slot"}},
        {"an active id again", {{"type", "addActivePreset"}, {"preset", PresetDocument(MakeChainPreset("a", "Other"))}}, {"a", "b-slot"}},
        {"a document that is no preset", {{"type", "addActivePreset"}, {"preset", {{"name", 5}}}}, {"a", "b-slot"}},
        {"no id at all", {{"type", "addActivePreset"}, {"preset", PresetDocument(MakeChainPreset("", "Nameless"))}}, {"a", "b-slot"}},
        {"wrong member types", {{"type", "addActivePreset"}, {"presetId", 5}}, {"a", "b-slot"}},
        {"nothing", {{"type", "addActivePreset"}}, {"a", "b-slot"}},
        {"remove nothing", {{"type", "removeActivePreset"}}, {"a", "b-slot"}},
        {"remove an unknown slot", {{"type", "removePreset"}, {"presetId", "zzz"}}, {"a", "b-slot"}},
        {"remove", {{"type", "removePreset"}, {"presetId", "a"}}, {"b-slot"}},
        {"remove the other way", {{"type", "removeActivePreset"}, {"presetId", "b-slot"}}, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        sandbox.host.ClearPostedTexts();
        Send(step.message);
        EXPECT_EQ(Slots(), step.slots);
        const json state = OnlyReply("state");
        // The state must hold one graph for each slot; together with the loop below this rules out
        // a leftover graph of a removed slot.
        EXPECT_EQ(state["activePresetIds"], json(step.slots));
        // Every slot shows its preset document, and only active slots do.
        EXPECT_EQ(state["mixer"]["presetGraphs"].size(), step.slots.size());
        for (const std::string& id : step.slots)
            EXPECT_TRUE(state["mixer"]["presetGraphs"].contains(id)) << id;
        EXPECT_TRUE(Replies("error").empty());
    }
    // The name sent with the second row has gone together with its slot.
    EXPECT_EQ(SlotName("b-slot"), "<none>");
}

// Calls the controller directly, so the result is the returned bool and nothing is posted to the
// page.
TEST_F(MixerSlotMessages, AddPresetToMixerRefusesEmptyAndActiveIdsAndReportsLatency) {
    // Notices are counted from here, because starting up may already have sent some.
    const int before = sandbox.host.latencyNotices.load();
    EXPECT_TRUE(controller.AddPresetToMixer(MakeChainPreset("x", "X"), "x", "X"));
    EXPECT_EQ(sandbox.host.latencyNotices.load() - before, 1);
    // Refused because "x" is active; the name check further down shows that the first preset
    // stayed in place.
    EXPECT_FALSE(controller.AddPresetToMixer(MakeChainPreset("x", "Other"), "x", "Other"));
    // A slot without an id could never be removed again.
    EXPECT_FALSE(controller.AddPresetToMixer(MakeChainPreset("y", "Y"), "", "Y"));
    // Still one: the two refused calls changed no slot and so gave no latency notice.
    EXPECT_EQ(sandbox.host.latencyNotices.load() - before, 1);
    EXPECT_EQ(Slots(), Ids{"x"});
    EXPECT_EQ(SlotName("x"), "X");
    EXPECT_TRUE(sandbox.host.PostedTexts().empty());
    // Audio must be able to run again once the adds are done.
    EXPECT_TRUE(BlockRuns());
}

// Covers limits, defaults for left-out values, which of two members wins, and wrong kinds.
TEST_F(MixerSlotMessages, SlotValuesTakeValueFirstAndAreLimited) {
    // The messages below that name no preset are expected to reach the slot "p1".
    controller.AddPresetToMixer(MakeChainPreset("p1", "One"), "p1", "One");
    controller.AddPresetToMixer(MakeChainPreset("b", "B"), "b", "B");
    // The check is a function because it must read the mixer after the message was handled, not
    // when the table is built.
    struct Case {
        json message;
        std::function<bool()> holds;
    };
    // Fetches the slot anew on every call, so no check sees values from before its message.
    auto slot = [&](const char* id) { return Slot(id); };
    // Rows build on each other: b's mix of 0.2 from the third row is what the wrong kinds and the
    // unknown slot must leave. Mix is held to 0 to 1, so 2 becomes 1, and pan to -1 to 1, so -3
    // becomes -1. A message without a value puts the default back: mix 1, pan 0, mute and limiter
    // off, gain 1. For slots "value" wins over the named member, but for the master gain "gain"
    // wins over "value".
    const Case cases[] = {
        {{{"type", "setPresetMix"}, {"presetId", "b"}, {"value", 2}}, [&] { return slot("b").mix == 1.0; }},
        {{{"type", "setPresetMix"}, {"presetId", "b"}, {"mix", -0.5}}, [&] { return slot("b").mix == 0.0; }},
        {{{"type", "setPresetMix"}, {"presetId", "b"}, {"value", 0.2}, {"mix", 0.9}}, [&] { return slot("b").mix == 0.2; }},
        {{{"type", "setPresetMix"}, {"value", 0.3}}, [&] { return slot("p1").mix == 0.3; }},
        {{{"type", "setPresetMix"}}, [&] { return slot("p1").mix == 1.0; }},
        {{{"type", "setPresetPan"}, {"presetId", "b"}, {"pan", -3}}, [&] { return slot("b").pan == -1.0; }},
        {{{"type", "setPresetPan"}, {"presetId", "b"}, {"value", 0.25}, {"pan", 1}}, [&] { return slot("b").pan == 0.25; }},
        {{{"type", "setPresetPan"}, {"presetId", "b"}}, [&] { return slot("b").pan == 0.0; }},
        {{{"type", "setPresetMute"}, {"presetId", "b"}, {"value", true}, {"mute", false}}, [&] { return slot("b").mute; }},
        {{{"type", "setPresetMute"}, {"presetId", "b"}}, [&] { return !slot("b").mute; }},
        {{{"type", "setPresetSolo"}, {"solo", true}}, [&] { return slot("p1").solo; }},
        {{{"type", "setPresetSolo"}, {"presetId", "b"}, {"value", true}}, [&] { return slot("b").solo; }},
        // Wrong kinds change nothing.
        {{{"type", "setPresetSolo"}, {"presetId", "b"}, {"value", 0}}, [&] { return slot("b").solo; }},
        {{{"type", "setPresetMix"}, {"presetId", "b"}, {"value", "0.1"}}, [&] { return slot("b").mix == 0.2; }},
        {{{"type", "setPresetMix"}, {"presetId", "b"}, {"mix", true}}, [&] { return slot("b").mix == 0.2; }},
        {{{"type", "setMasterGain"}, {"gain", 0.5}, {"value", 2}}, [&] { return controller.GetMixer().masterGain == 0.5; }},
        {{{"type", "setMasterGain"}, {"value", 3.5}}, [&] { return controller.GetMixer().masterGain == 3.5; }},
        {{{"type", "setMasterGain"}}, [&] { return controller.GetMixer().masterGain == 1.0; }},
        {{{"type", "setMasterGain"}, {"gain", "loud"}}, [&] { return controller.GetMixer().masterGain == 1.0; }},
        {{{"type", "setLimiterEnabled"}, {"enabled", true}}, [&] { return controller.GetMixer().limiterEnabled.load(); }},
        {{{"type", "setLimiterEnabled"}}, [&] { return !controller.GetMixer().limiterEnabled.load(); }},
        // An unknown slot changes nothing and answers nothing.
        {{{"type", "setPresetMix"}, {"presetId", "zzz"}, {"value", 0.1}},
         [&] { return slot("b").mix == 0.2 && slot("p1").mix == 1.0; }},
    };
    // Only the wrong kinds are answered, each with one error that names the message.
    int failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.dump());
        sandbox.host.ClearPostedTexts();
        Send(c.message);
        EXPECT_TRUE(c.holds());
        const std::vector<json> replies = sandbox.host.Messages();
        // Accepted changes and the unknown slot give no reply at all, so an empty list is a normal
        // result.
        ASSERT_LE(replies.size(), 1u);
        if (!replies.empty()) {
            EXPECT_TRUE(IsFailureOf(replies[0], c.message["type"])) << replies[0];
            ++failures;
        }
    }
    // The four are solo with the number 0, mix with a text, mix with a bool, and gain with a text.
    EXPECT_EQ(failures, 4);
}

// Both settings belong to the mixer as a whole, so neither replacing the preset nor preparing for
// playback may reset them.
TEST_F(MixerSlotMessages, MasterGainAndLimiterSurviveAPresetLoadAndAPrepare) {
    Send({{"type", "setMasterGain"}, {"gain", 0.5}});
    Send({{"type", "setLimiterEnabled"}, {"enabled", true}});
    LoadPreset(MakeChainPreset("next", "Next"));
    EXPECT_NEAR(controller.GetMixer().masterGain.load(), 0.5, 1e-9);
    EXPECT_TRUE(controller.GetMixer().limiterEnabled.load());
    controller.PrepareToPlay(kRate, kBlock);
    EXPECT_NEAR(controller.GetMixer().masterGain.load(), 0.5, 1e-9);

    // Silence stays silence.
    Send({{"type", "setMasterGain"}, {"gain", 0.0}});
    LoadPreset(MakeChainPreset("again", "Again"));
    // Zero has no finite decibel value, so a gain that went through decibels could come back as
    // something other than silence.
    EXPECT_LT(controller.GetMixer().masterGain.load(), 1e-9);
}

// Gains at or below zero cannot be written in decibels, so they must survive a load as the linear
// number itself, hence the exact comparisons.
TEST_F(MixerSlotMessages, AMasterGainOfZeroOrBelowIsKeptAcrossPresetLoads) {
    LoadPreset(MakeChainPreset("first", "First"));
    // The peak of one slot before any gain was sent, which the later peaks are measured against.
    const double unity = SteadyOutputPeak(controller, kRate, kBlock);
    // Without a clear signal the peak checks below would hold for any gain.
    ASSERT_GT(unity, 0.1);
    // A non-zero gain after zero shows that silence does not stick.
    for (const double gain : {-1.0, 0.0, -0.25}) {
        SCOPED_TRACE(gain);
        Send({{"type", "setMasterGain"}, {"gain", gain}});
        LoadPreset(MakeChainPreset("next", "Next"));
        Send({{"type", "requestState"}});
        // The requested state is read only after a timer tick. The last one is taken, as an
        // earlier one may be among the posts.
        controller.ProcessTimerTick();
        EXPECT_EQ(Replies("state").back()["mixer"]["masterGain"], gain);
        EXPECT_EQ(controller.GetMixer().masterGain.load(), gain);
        // A negative gain turns the signal over without changing its height: -0.25 gives a quarter
        // of the unity peak.
        EXPECT_NEAR(SteadyOutputPeak(controller, kRate, kBlock), unity * std::abs(gain), 1e-3);
    }
    // A positive gain is kept as the page set it too.
    Send({{"type", "setMasterGain"}, {"gain", 0.3}});
    LoadPreset(MakeChainPreset("again", "Again"));
    EXPECT_EQ(controller.GetMixer().masterGain.load(), 0.3);
    // A global chain that sets another output gain takes over.
    GlobalChainConfig chain = controller.GetMixer().GetGlobalChainConfig();
    chain.outputGain = -6.0;
    json config;
    to_json(config, chain);
    Send({{"type", "setGlobalChain"}, {"config", config}});
    // -6 dB is a factor of about 0.501, which replaces the 0.3 set before.
    EXPECT_NEAR(controller.GetMixer().masterGain.load(), DbToGain(-6.0), 1e-12);
}

// A stand-in node effect that tells whether the audio block could run while it was being changed.
class ProbeEffect : public EffectProcessor {
public:
    // Static because the registry's factory creates the effects, so a test has no instance to
    // attach a hook to beforehand. It is shared by all probes and has to be emptied before
    // anything it captured goes out of scope.
    static inline std::function<void()> onChange;

    void Prepare(double rate, int block) override { AcceptPreparation(rate, block); }
    // Passes both channels through unchanged.
    void Process(const ChannelPair* input, ChannelPair* output, int n) override {
        std::copy_n(input->left, n, output->left);
        std::copy_n(input->right, n, output->right);
    }
    // Only the two keys used by the tests are stored, but the hook runs for any key. It runs
    // inside the call, so it sees whether audio is held off at the very moment of the change.
    void SetParameter(const std::string& key, double value) override {
        if (key == "known" || key == "fresh")
            lastValue = value;
        if (onChange)
            onChange();
    }
    // Gives the last stored value whatever key is asked for.
    double GetParameter(const std::string&) const override { return lastValue; }
    // Keeps the path without opening it, so the tests can name a file that need not exist.
    // Returning true makes the load count as done.
    bool LoadResource(const std::filesystem::path& path) override {
        loadedPath = path;
        if (onChange)
            onChange();
        return true;
    }
    std::string GetTypeId() const override { return "probe"; }
    std::string GetCategory() const override { return "utility"; }

    double lastValue = 0.0;
    std::filesystem::path loadedPath;
};

// Registration, removal and the test presets must all use this same key.
constexpr const char* kProbeTypeKey = "5a1f7c3e-0000-4000-8000-00000000beef";

class SlotNodeMessages : public MixerSlotMessages {
protected:
    // The base fixture has already started the controller by now. Registering here is early enough
    // because no preset with a probe is loaded before the test body.
    SlotNodeMessages() {
        EffectDefinition definition;
        definition.type = kProbeTypeKey;
        definition.name = "Probe";
        definition.category = "utility";
        EffectRegistry::Instance().Register(kProbeTypeKey, definition, [] { return std::make_unique<ProbeEffect>(); });
    }
    // Runs before the base fixture is torn down, while the controller may still hold probes. The
    // registry is shared by the whole process, so the type is taken out again for the tests that
    // follow.
    ~SlotNodeMessages() override {
        ProbeEffect::onChange = nullptr;
        EffectRegistry::Instance().Unregister(kProbeTypeKey);
    }

    // Writing "known" into the document makes it a key the node already has. "fresh" is left out,
    // so that setting it counts as adding a key.
    static Preset ProbePreset(const std::string& id) {
        Preset preset = MakeChainPreset(id, "Probe", {kProbeTypeKey});
        preset.graph.FindNode("node1")->params["known"] = 1.0;
        return preset;
    }
    // Null when the slot is missing or its node is no probe. Fetch it again after a load, since
    // the slot may then hold another processor.
    ProbeEffect* Probe(const std::string& slotId) {
        const MultiPresetMixer::PresetSlot* slot = controller.GetMixer().FindSlot(slotId);
        return slot != nullptr ? dynamic_cast<ProbeEffect*>(slot->graph.GetNodeProcessor("node1")) : nullptr;
    }
    // Runs the message and reports whether an audio block could run at the moment the node changed.
    std::optional<bool> BlockRanDuring(const json& message) {
        // Stays empty if the hook never ran, which equals neither true nor false, so a change that
        // missed the node fails both kinds of check.
        std::optional<bool> ran;
        // The hook refers to a local variable and is therefore cleared before this function
        // returns.
        ProbeEffect::onChange = [&] { ran = BlockRuns(); };
        Send(message);
        ProbeEffect::onChange = nullptr;
        return ran;
    }
};

TEST_F(SlotNodeMessages, EditsGoToTheSlotThatPlaysTheCurrentPreset) {
    // The page publishes its own id for the preset; the slot runs under the preset's id.
    LoadPreset(ProbePreset("own"), "page-id");
    // Two ids are now in play: the one the page knows and the one of the slot. Edits without a
    // presetId must follow the second.
    ASSERT_EQ(controller.GetActivePresetId(), "page-id");
    EXPECT_EQ(controller.GetCurrentPresetSlotId(), "own");
    ASSERT_NE(Probe("own"), nullptr);

    Send({{"type", "setNodeEnabled"}, {"nodeId", "node1"}, {"enabled", false}});
    EXPECT_FALSE(Probe("own")->enabled.load());
    // Leaving out "enabled" means true, so this turns the node back on.
    Send({{"type", "setNodeEnabled"}, {"nodeId", "node1"}});
    EXPECT_TRUE(Probe("own")->enabled.load());
    Send({{"type", "setNodeParam"}, {"nodeId", "node1"}, {"key", "known"}, {"value", 0.25}});
    EXPECT_EQ(Probe("own")->lastValue, 0.25);

    // Saved under a new id, the preset still plays in its old slot.
    Send({{"type", "savePreset"}, {"name", "Renamed"}});
    // The save changed the active id but moved nothing in the mixer, so the slot id is still the
    // old one.
    ASSERT_NE(controller.GetActivePresetId(), "own");
    EXPECT_EQ(controller.GetCurrentPresetSlotId(), "own");
    Send({{"type", "setNodeEnabled"}, {"nodeId", "node1"}, {"enabled", false}});
    EXPECT_FALSE(Probe("own")->enabled.load());

    // A preset without an id plays in "p1".
    LoadPreset(ProbePreset(""), "page-id");
    EXPECT_EQ(controller.GetCurrentPresetSlotId(), "p1");
    Send({{"type", "setNodeParam"}, {"nodeId", "node1"}, {"key", "known"}, {"value", 0.75}});
    EXPECT_EQ(Probe("p1")->lastValue, 0.75);

    // An explicit slot id is taken as given; unknown slots and nodes change nothing.
    controller.AddPresetToMixer(ProbePreset("second"), "second", "Second");
    Send({{"type", "setNodeParam"}, {"presetId", "second"}, {"nodeId", "node1"}, {"key", "known"}, {"value", 0.5}});
    EXPECT_EQ(Probe("second")->lastValue, 0.5);
    // The current preset's slot keeps its 0.75, so the edit went only to the slot that was named.
    EXPECT_EQ(Probe("p1")->lastValue, 0.75);
    sandbox.host.ClearPostedTexts();
    Send({{"type", "setNodeEnabled"}, {"presetId", "zzz"}, {"nodeId", "node1"}, {"enabled", false}});
    Send({{"type", "setNodeEnabled"}, {"nodeId", "zzz"}, {"enabled", false}});
    EXPECT_TRUE(Probe("p1")->enabled.load());
    // Neither message gets any reply, not even an error.
    EXPECT_TRUE(sandbox.host.PostedTexts().empty());
}

// A key the node already has may change while audio runs. Adding a key or loading a resource has
// to keep the block out.
TEST_F(SlotNodeMessages, NewKeysAndResourcesChangeOnlyWhileTheBlockIsHeldOff) {
    LoadPreset(ProbePreset("rig"));
    // The document before any edit, kept to show at the end that the edits reached the current
    // preset.
    const json storedText = PresetDocument(*controller.GetCurrentPreset());
    EXPECT_EQ(BlockRanDuring({{"type", "setNodeParam"}, {"nodeId", "node1"}, {"key", "known"}, {"value", 0.5}}), true);
    // The same message type as before, but the node has no "fresh" yet, so no block may run during
    // the change.
    EXPECT_EQ(BlockRanDuring({{"type", "setNodeParam"}, {"nodeId", "node1"}, {"key", "fresh"}, {"value", 0.6}}), false);
    EXPECT_EQ(Probe("rig")->lastValue, 0.6);
    // Once the node has the key, it changes live.
    EXPECT_EQ(BlockRanDuring({{"type", "setNodeParam"}, {"nodeId", "node1"}, {"key", "fresh"}, {"value", 0.7}}), true);

    const int latencyBefore = sandbox.host.latencyNotices.load();
    EXPECT_EQ(BlockRanDuring({{"type", "loadNodeResource"}, {"nodeId", "node1"}, {"filePath", "/tmp/model.nam"}}), false);
    EXPECT_EQ(Probe("rig")->loadedPath, fs::path("/tmp/model.nam"));
    // Loading a resource can change the delay, so the host is told exactly once.
    EXPECT_EQ(sandbox.host.latencyNotices.load() - latencyBefore, 1);
    // The block is held off only for the change itself and must run again afterwards.
    EXPECT_TRUE(BlockRuns());

    // In the current preset's slot a live edit is an edit of the current preset, which the page is
    // shown as that slot's document.
    Send({{"type", "requestState"}});
    // The state asked for is read after this tick.
    controller.ProcessTimerTick();
    const json shown = sandbox.host.MessagesOfType("state").back()["mixer"]["presetGraphs"]["rig"];
    EXPECT_EQ(shown, PresetDocument(*controller.GetCurrentPreset()));
    // Without this, the equality above would also hold if neither document had taken the edits.
    EXPECT_NE(shown, storedText);
    // The last value of each key remains: "fresh" was set to 0.6 and then to 0.7.
    EXPECT_EQ(controller.GetCurrentPreset()->graph.FindNode("node1")->params,
              (std::map<std::string, double>{{"known", 0.5}, {"fresh", 0.7}}));
}

} // namespace
} // namespace guitarfx::testing
