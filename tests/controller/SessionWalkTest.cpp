/*
 * Draws steps from a seed, runs them one at a time on a SessionWalk and stops at the first step
 * after which a check returns a Fault. SessionWalk owns the sandbox, the controller and a model of
 * what the page knows. Run observes the state, performs the step, updates the model and lets the
 * checks compare. Draw builds the next message from the present state and writes it with
 * placeholders, so the same steps can run in another sandbox. The test groups the broken walks by
 * fault signature, has Shrink replay them with steps left out and fails once with a single report.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/PathText.h"
#include "engine/PresetFile.h"
#include "library/ResourceData.h"
#include "storage/AppPaths.h"
#include "storage/FileUtilities.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/StoredFileCheck.h"
#include "tests/support/FileText.h"
#include "tests/support/WavBytes.h"

// Seeded random walks through the real controller, drawn from the messages the page sends, with
// restarts in between. After every step: the current preset plays in the slot the controller names
// and is what the page was last shown; nothing stored names a missing or preview file; a restart
// plays what played at the close.
//
// GUITARFX_WALKS, GUITARFX_WALK_STEPS and GUITARFX_WALK_SEED (the first seed) set the walks; a seed
// alone replays that one walk. GUITARFX_WALK_IGNORE ("text|text") skips faults whose kind contains
// one of the texts, so that a walk can look past a fault already known. GUITARFX_WALK_SHRINK=0
// prints failing walks as drawn instead of cut down to the steps the fault needs.

namespace guitarfx::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Not a message of the page: Run recognises this type and replaces the controller instead of
// sending the step.
constexpr const char* kRestart = "(restart)";
// An absolute difference for gains, mix and pan; NearlyEqual scales it up for numbers above 1.
constexpr double kTolerance = 1e-9;

// The fallback also answers for an empty, negative or partly numeric text: "12x" leaves end at the
// x, so the whole value is dropped and not read as 12.
long EnvNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value >= 0 ? value : fallback;
}

std::vector<std::string> EnvList(const char* name) {
    std::vector<std::string> items;
    const char* text = std::getenv(name);
    std::stringstream stream(text != nullptr ? text : "");
    for (std::string item; std::getline(stream, item, '|');) {
        // A text like "a||b" yields an empty item in the middle. It must go, because an empty text
        // is found in any signature and would make Ignored skip every fault.
        if (!item.empty())
            items.push_back(item);
    }
    return items;
}

// The same draws on every platform: no distribution whose output the library chooses.
struct Rng {
    explicit Rng(std::uint64_t seed) : engine(seed) {}
    // A plain remainder of the engine's output, whose sequence the standard fixes. A count of 0 or
    // less gives 0 and takes nothing from the engine. Taking one number more or less anywhere
    // shifts all later draws, so it changes what an existing seed stands for.
    int Below(int count) { return count <= 0 ? 0 : static_cast<int>(engine() % static_cast<std::uint64_t>(count)); }
    // Below gives 0 to 99, so a chance of 0 never holds and one of 100 always does.
    bool Percent(int chance) { return Below(100) < chance; }
    // The list must hold at least one item: for an empty one Below gives 0, which is already past
    // its end. The result refers into the list and lives no longer than it does.
    template <typename T>
    const T& Pick(const std::vector<T>& items) {
        return items[static_cast<std::size_t>(Below(static_cast<int>(items.size())))];
    }
    std::mt19937_64 engine;
};

// One rule found broken after a step. `kind` names the fault without the walk's particulars, so
// that walks which found the same fault count together.
struct Fault {
    std::string rule;
    std::string kind;
    std::string detail;
    // The key under which faults are grouped, matched against the ignore texts and looked for
    // while shrinking. The detail stays out of it, because it carries slot ids and values that
    // differ from walk to walk.
    std::string Signature() const { return rule + ": " + kind; }
};

// ---- What plays ----

// What a graph makes heard, as far as the walk tells presets and edits apart: its nodes, the gain
// of each gain node, the file of each cabinet.
struct Play {
    // Sorted by id once filled, so the order of nodes in a graph does not count. Edges are not
    // recorded, so two graphs that differ only in their wiring compare as the same.
    std::vector<std::string> nodes;
    std::map<std::string, double> gains;
    std::map<std::string, std::string> cabinets;

    // A gain node g1 at 2 dB reads g1=2.0, and a cabinet shows only the name of its file, as in
    // cab=a.wav.
    std::string Describe() const {
        std::string text = "[";
        for (const std::string& node : nodes) {
            if (text.size() > 1)
                text += ", ";
            text += node;
            // A gain that is not a number, as PlayOfSlot gives for a missing processor, is dumped
            // as null.
            if (const auto gain = gains.find(node); gain != gains.end())
                text += "=" + json(gain->second).dump();
            if (const auto cabinet = cabinets.find(node); cabinet != cabinets.end())
                text += "=" + fs::path(cabinet->second).filename().string();
        }
        return text + "]";
    }
};

// An empty path means that no file is bound, so it is ruled out before the folder is looked at.
bool IsPreviewFile(const std::string& path) {
    return !path.empty() && IsInPreviewFolder(GetPreviewFolder(GetUserDataRoot()), PathFromUtf8(path));
}

// Whether two plays sound alike; a cabinet that played a preview in `before` is not compared (a
// restart plays what the preview replaced).
bool SamePlay(const Play& before, const Play& after, bool previewsAside = false) {
    // With equal counts, finding each gain of before in after also rules out an additional one in
    // after.
    if (before.nodes != after.nodes || before.gains.size() != after.gains.size())
        return false;
    for (const auto& [node, gain] : before.gains) {
        const auto other = after.gains.find(node);
        // Written as a negated <= so that a NaN counts as different. With a plain > the comparison
        // would be false for NaN, and a node without a processor would pass as playing.
        if (other == after.gains.end() || !(std::abs(other->second - gain) <= kTolerance))
            return false;
    }
    for (const auto& [node, file] : before.cabinets) {
        const auto other = after.cabinets.find(node);
        // What a preview replaced is not known here, so neither another file nor a missing cabinet
        // counts against after.
        if (previewsAside && IsPreviewFile(file))
            continue;
        if (other == after.cabinets.end() || other->second != file)
            return false;
    }
    // The loop looks only at the cabinets of before; the equal count catches one that only after
    // has. With previews set aside that is accepted.
    return previewsAside || before.cabinets.size() == after.cabinets.size();
}

// Only the first resource counts. A node without one gives an empty text, which is compared like
// any other file.
std::string FirstFile(const GraphNode& node) {
    return node.resources.empty() ? std::string() : PathToUtf8(node.resources.front().filePath);
}

// Reads a definition as it is stored, with the gains from the node parameters. PlayOfSlot is the
// counterpart for a running graph, and CheckCurrentSlot holds the two against each other.
Play PlayOfGraph(const GraphDefinition& graph) {
    Play play;
    for (const GraphNode& node : graph.nodes) {
        play.nodes.push_back(node.id);
        if (node.type == kGainTypeKey) {
            const auto gain = node.params.find("gainDb");
            // A gain node that does not carry the parameter counts as 0 dB.
            play.gains[node.id] = gain != node.params.end() ? gain->second : 0.0;
        } else if (node.type == kIrCabTypeKey) {
            play.cabinets[node.id] = FirstFile(node);
        }
    }
    std::sort(play.nodes.begin(), play.nodes.end());
    return play;
}

// The running graph: its gains as its processors hold them, live edits included.
Play PlayOfSlot(const MultiPresetMixer::PresetSlot& slot) {
    Play play;
    for (const GraphNode& node : slot.graph.GetDefinition().nodes) {
        play.nodes.push_back(node.id);
        if (node.type == kGainTypeKey) {
            // The value comes from the processor and not from the definition beside it, so an edit
            // that reached the stored graph but not the sound shows up. A node without a processor
            // gives NaN, which SamePlay matches with nothing.
            const EffectProcessor* processor = slot.graph.GetNodeProcessor(node.id);
            play.gains[node.id] = processor != nullptr ? processor->GetParameter("gainDb") : std::nan("");
        } else if (node.type == kIrCabTypeKey) {
            play.cabinets[node.id] = FirstFile(node);
        }
    }
    std::sort(play.nodes.begin(), play.nodes.end());
    return play;
}

// What one mixer slot plays, with its mixer settings. ReadSlots fills the fields by position, so
// their order must not change without it.
struct SlotState {
    Play play;
    double mix = 1.0;
    double pan = 0.0;
    bool mute = false;
    bool solo = false;

    std::string Describe() const {
        return play.Describe() + " mix " + json(mix).dump() + " pan " + json(pan).dump() + (mute ? " muted" : "") +
               (solo ? " solo" : "");
    }
};

// Equal documents, numbers within a rounding step: the master gain is kept linear, its decibels
// come back through a logarithm.
bool NearlyEqual(const json& a, const json& b) {
    // Numbers come before the comparison of types, because 0 and 0.0 are different JSON types and
    // would fail there. The allowed difference grows with a: it is 1e-9 up to a value of 1 and
    // 2e-7 at 200.
    if (a.is_number() && b.is_number())
        return std::abs(a.get<double>() - b.get<double>()) <= kTolerance * std::max(1.0, std::abs(a.get<double>()));
    // Once the sizes agree it is enough to look up each key of a in b, and each index of a exists
    // in b.
    if (a.type() != b.type() || a.size() != b.size())
        return false;
    if (a.is_object()) {
        for (const auto& [key, value] : a.items()) {
            if (!b.contains(key) || !NearlyEqual(value, b.at(key)))
                return false;
        }
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!NearlyEqual(a[i], b[i]))
                return false;
        }
        return true;
    }
    return a == b;
}

// previewsAside reaches only the cabinets. Mix and pan must agree within the tolerance and the two
// switches exactly, either way.
bool SameSlot(const SlotState& before, const SlotState& after, bool previewsAside = false) {
    return SamePlay(before.play, after.play, previewsAside) && std::abs(before.mix - after.mix) <= kTolerance &&
           std::abs(before.pan - after.pan) <= kTolerance && before.mute == after.mute && before.solo == after.solo;
}

// Asks the mixer for its slots and not the controller for its current preset, so the result is
// what could be heard.
std::map<std::string, SlotState> ReadSlots(const PluginController& controller) {
    std::map<std::string, SlotState> slots;
    const MultiPresetMixer& mixer = controller.GetMixer();
    for (const std::string& id : mixer.GetActivePresetIds()) {
        const MultiPresetMixer::PresetSlot* slot = mixer.FindSlot(id);
        const auto info = mixer.GetPresetSlotInfo(id);
        // An id that the mixer lists but cannot resolve is left out, and then looks like a missing
        // slot to the checks.
        if (slot == nullptr || !info)
            continue;
        slots[id] = {PlayOfSlot(*slot), info->mix, info->pan, info->mute, info->solo};
    }
    return slots;
}

// The map is sorted by id, so two of these texts are equal exactly when the same slots exist.
// CheckRestart compares them that way.
std::string SlotIds(const std::map<std::string, SlotState>& slots) {
    json ids = json::array();
    for (const auto& [id, slot] : slots)
        ids.push_back(id);
    return ids.dump();
}

// Needs a current preset, which the callers check first. If no scene has the active id, the
// preset's working graph stands in. The result refers to the controller's preset, so it should not
// be kept beyond the next step.
const GraphDefinition& ActiveSceneGraph(const PluginController& controller) {
    const Preset& preset = *controller.GetCurrentPreset();
    const PresetScene* scene = preset.FindScene(controller.GetActiveSceneId());
    return scene != nullptr ? scene->graph : preset.graph;
}

// A preset document in one line: its id, each scene's play, the working graph's.
std::string Summary(const json& document) {
    // Anything that is not an object, or that cannot be read as a preset, is printed as "<no
    // preset>", so a report can hold whatever the page was last shown.
    const std::optional<Preset> preset = document.is_object() ? DeserializePreset(document.dump()) : std::nullopt;
    if (!preset)
        return "<no preset>";
    std::string text = "<preset " + preset->id;
    for (const PresetScene& scene : preset->scenes)
        text += " " + scene.id + PlayOfGraph(scene.graph).Describe();
    return text + " graph" + PlayOfGraph(preset->graph).Describe() + ">";
}

// ---- The fixture: presets the page lists, files they bind ----

std::string Impulse(std::uint16_t level) {
    // A mono 16-bit PCM file with a single sample: the data chunk announces two bytes and U16
    // supplies them. Another level gives a file with other bytes.
    WavBytes wav;
    wav.Riff().Fmt(1, 1, 48000, 16).Data(2).U16(level);
    return {wav.bytes.begin(), wav.bytes.end()};
}

// Builds a straight chain from the input through the given nodes, in their order, to the output.
// previous holds the id to connect from, so an empty list joins the input directly to the output.
GraphDefinition Row(std::vector<GraphNode> nodes) {
    GraphDefinition graph;
    graph.nodes.push_back({.id = kInputNodeId, .type = kInputNodeType});
    std::string previous = kInputNodeId;
    for (GraphNode& node : nodes) {
        graph.edges.push_back({.from = previous, .to = node.id});
        // The id has to be copied before the next line moves the node away.
        previous = node.id;
        graph.nodes.push_back(std::move(node));
    }
    graph.nodes.push_back({.id = kOutputNodeId, .type = kOutputNodeType});
    graph.edges.push_back({.from = previous, .to = kOutputNodeId});
    return graph;
}

GraphNode Gain(const std::string& id, double gainDb) {
    GraphNode node{.id = id, .type = kGainTypeKey};
    node.params["gainDb"] = gainDb;
    return node;
}

// The id is fixed, because the drawn preview and resource steps name the node "cab".
GraphNode Cabinet(const fs::path& file) {
    GraphNode node{.id = "cab", .type = kIrCabTypeKey};
    node.resources = {{.resourceType = "ir", .filePath = file}};
    return node;
}

// There must be at least one scene, as the working graph is a copy of the first. The id serves as
// the name too.
Preset Scenes(const std::string& id, std::vector<PresetScene> scenes) {
    Preset preset;
    preset.id = id;
    preset.name = id;
    preset.scenes = std::move(scenes);
    preset.graph = preset.scenes.front().graph;
    return preset;
}

// Goes through the serializer's text, so that a preset from the pool, from disk or from the
// controller can be compared with a page document as JSON.
json Document(const Preset& preset) { return json::parse(SerializePreset(preset)); }

// ---- One walk ----

class SessionWalk {
public:
    SessionWalk() {
        // The order matters: the impulse files come first, then the presets that bind them, and
        // last the controller, which finds both in place when it starts.
        for (const auto& [name, level] : {std::pair{"a.wav", 1000}, {"b.wav", 2000}, {"c.wav", 3000}})
            WriteFileText(Ir(name), Impulse(static_cast<std::uint16_t>(level)));
        // g1's value (within the gain's range) tells the presets apart; R and rig have two scenes,
        // rig a cabinet.
        pool["A"] = Scenes("A", {{.id = "scene-1", .title = "Main", .graph = Row({Gain("g1", 1)})}});
        pool["B"] = Scenes("B", {{.id = "scene-1", .title = "Main", .graph = Row({Gain("g1", 2)})}});
        pool["C"] = Scenes("C", {{.id = "scene-1", .title = "Main", .graph = Row({Gain("g1", 3)})}});
        pool["R"] = Scenes("R", {{.id = "S1", .title = "Verse", .graph = Row({Gain("g1", 11)})},
                                 {.id = "S2", .title = "Chorus", .graph = Row({Gain("g1", 12), Gain("g2", 13)})}});
        pool["rig"] = Scenes("rig", {{.id = "A", .title = "A", .graph = Row({Cabinet(Ir("a.wav")), Gain("g1", 21)})},
                                     {.id = "B", .title = "B", .graph = Row({Cabinet(Ir("b.wav")), Gain("g1", 22)})}});
        // C is known to the page only.
        for (const char* id : {"A", "B", "R", "rig"})
            WritePresetFile(sandbox.UserPresets(), id, pool[id]);
        // An empty state makes Start skip SetState, as for a first run with nothing to restore.
        Start("");
    }

    // Sends the step (or restarts) as the page and the application would, then checks every rule.
    // Steps name the walk's folder "$SANDBOX" and the ids saves as new made "$NEW1$", "$NEW2$", ...
    // so that a walk replays in another folder at another time.
    std::vector<Fault> Run(const json& step);

    // A step the page could send now, in the form Run takes.
    json Draw(Rng& rng, bool first) { return Portable(DrawHere(rng, first)); }

private:
    // The state just before a step, against which the checks judge what the step changed.
    struct Observed {
        std::map<std::string, SlotState> slots;
        std::string currentSlot;
        bool slotPlaysCurrent = false;
        json currentDocument;
        std::string sceneId;
    };
    // What played at a close.
    struct Closing {
        std::map<std::string, SlotState> slots;
        // Empty when no preset was current or its slot had been removed. The preset and scene ids
        // are then empty as well, and CheckRestart does not judge the current preset.
        std::optional<std::string> currentSlot;
        // False when a fault that the walk looks past had already left the slot playing something
        // else.
        bool slotPlayedCurrent = true;
        std::string presetId;
        std::string sceneId;
        json chain;
    };

    static constexpr const char* kSandbox = "$SANDBOX";
    // Works on the dumped text, so it reaches strings at any depth, those in a preset document
    // included. An empty from would be found at every position, so the step is returned unchanged.
    static json Replaced(const json& step, const std::string& from, const std::string& to) {
        std::string text = step.dump();
        if (from.empty())
            return step;
        // The search goes on behind the inserted text; otherwise a replacement that contains the
        // searched text would be replaced again without end.
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return json::parse(text);
    }
    // The closing $ keeps the first name apart from the twelfth: $NEW1$ is not the beginning of
    // $NEW12$. Numbers start at 1, positions in newIds at 0.
    static std::string NewIdName(std::size_t index) { return "$NEW" + std::to_string(index + 1) + "$"; }
    json Portable(json step) const {
        step = Replaced(step, PathToUtf8(sandbox.temp.Path()), kSandbox);
        // Longest first: an id with a suffix holds the one without.
        std::vector<std::size_t> order(newIds.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        // With the new ids p and p-2, replacing p first would turn p-2 into $NEW1$-2, and a replay
        // would build the second id from the first instead of using the one its own save made.
        std::sort(order.begin(), order.end(),
                  [this](std::size_t a, std::size_t b) { return newIds[a].size() > newIds[b].size(); });
        for (std::size_t i : order)
            step = Replaced(step, newIds[i], NewIdName(i));
        return step;
    }
    // The reverse of Portable, with the folder and the ids of this walk. A name whose save has not
    // happened, for instance because Shrink left it out, stays in the step as plain text.
    json Local(json step) const {
        step = Replaced(step, kSandbox, PathToUtf8(sandbox.temp.Path()));
        for (std::size_t i = 0; i < newIds.size(); ++i)
            step = Replaced(step, NewIdName(i), newIds[i]);
        return step;
    }
    json DrawHere(Rng& rng, bool first);

    fs::path Ir(const std::string& name) const { return sandbox.temp.Path() / "irs" / name; }
    PluginController& Live() { return *controller; }

    // Initialize comes first, then the saved state, then the audio set-up, and at last the page
    // reports that it is ready. StepText prints this sequence in the report, so a change here
    // needs one there.
    void Start(const std::string& state) {
        controller = std::make_unique<PluginController>(sandbox.host);
        controller->Initialize();
        if (!state.empty())
            controller->SetState(state);
        controller->PrepareToPlay(48000.0, 256);
        controller->HandleMessage(json{{"type", "uiReady"}}.dump());
    }
    Observed Observe() const;
    Closing TakeClosing() const;
    void Restart() {
        const std::string state = controller->GetState();
        // The state has to be taken while the old controller still lives. That one is gone before
        // Start makes the next, so two controllers never work on the same sandbox at once.
        controller.reset();
        Start(state);
    }
    void FollowSlotModel(const json& step, const Observed& before, std::vector<Fault>& faults);
    bool AddsCurrentId(const json& step) const;
    void CheckCurrentSlot(const json& step, const Observed& before, std::vector<Fault>& faults);
    void CheckSave(const json& step, std::vector<Fault>& faults);
    void CheckOtherSlots(const json& step, const Observed& before, std::vector<Fault>& faults);
    void CheckPage(const json& step, std::vector<Fault>& faults);
    void CheckStoredFiles(std::vector<Fault>& faults);
    void CheckRestart(const Closing& closing, std::vector<Fault>& faults);
    // The step's messages to the page, read once: a "state" carries the whole effect catalogue.
    std::vector<json> PostedOfType(const std::string& type) const {
        std::vector<json> found;
        std::copy_if(posted.begin(), posted.end(), std::back_inserter(found),
                     [&type](const json& message) { return message.value("type", "") == type; });
        return found;
    }
    bool Posted(const std::string& type) const { return !PostedOfType(type).empty(); }

    // Drawing.
    std::vector<std::string> StoredIds() const;
    json ListedDocument(const std::string& id) const;
    std::vector<std::string> ActiveNodes(const std::string& type) const;
    std::vector<std::string> SceneIdsOf(const json& document) const;
    // Counts up, so that an edit gives a gain unlike the one before: a count of 1 gives -19.95,
    // 399 gives 19.85, and 400 starts over at -20.05. The odd 0.05 keeps the values apart from the
    // whole numbers used in the pool.
    double NextGain() { return -20.05 + 0.1 * static_cast<double>(++drawn % 400); }

    ControllerSandbox sandbox;
    // Declared after the sandbox and so destroyed before it, while the host it was given still
    // exists.
    std::unique_ptr<PluginController> controller;
    // The presets by id as the page first knew them. Only the constructor fills it, so it goes on
    // holding the old content after a save has changed a file.
    std::map<std::string, Preset> pool;
    // The page's copies of the current preset from the "state" messages it got, oldest first.
    std::vector<json> pageCopies;
    // Everything the last step posted. Run fills it before the checks, which read it through
    // PostedOfType.
    std::vector<json> posted;
    // In the order the saves made them. The position decides the placeholder, so entries must not
    // be removed or reordered during a walk.
    std::vector<std::string> newIds;
    // Whether the page removed the current preset's slot since it last played.
    bool currentRemoved = false;
    // Whether the page was told that an edit is not heard since the current slot was removed.
    bool unheardEditSaid = false;
    // Whether the current slot played the current preset after the last step.
    bool slotPlayedCurrent = true;
    // The faults present after the previous step, so that only the step which brings one about
    // reports it.
    std::set<std::string> knownStoredFileFaults;
    // The preset and scene the page shows.
    json pageShows;
    std::string pageScene;
    // One counter for the gains, the names of presets saved as new and the levels of preview
    // files.
    int drawn = 0;
};

SessionWalk::Observed SessionWalk::Observe() const {
    Observed observed{.slots = ReadSlots(*controller), .currentSlot = controller->GetCurrentPresetSlotId()};
    // A slot of that name is not enough. currentRemoved remembers that the page took the slot
    // away, and another preset may play under the same id since.
    observed.slotPlaysCurrent = controller->GetCurrentPreset() && !currentRemoved &&
                                controller->GetMixer().FindSlot(observed.currentSlot) != nullptr;
    if (controller->GetCurrentPreset()) {
        observed.currentDocument = Document(*controller->GetCurrentPreset());
        observed.sceneId = controller->GetActiveSceneId();
    }
    return observed;
}

SessionWalk::Closing SessionWalk::TakeClosing() const {
    Closing closing;
    closing.slots = ReadSlots(*controller);
    closing.slotPlayedCurrent = slotPlayedCurrent;
    if (controller->GetCurrentPreset() && !currentRemoved) {
        closing.currentSlot = controller->GetCurrentPresetSlotId();
        closing.presetId = controller->GetCurrentPreset()->id;
        closing.sceneId = controller->GetActiveSceneId();
    }
    // Kept as JSON so that CheckRestart can compare the chain value by value with a tolerance.
    to_json(closing.chain, controller->GetMixer().GetGlobalChainConfig());
    return closing;
}

std::vector<Fault> SessionWalk::Run(const json& portableStep) {
    // Steps come in with placeholders, whether drawn or replayed. Only this local form may reach
    // the controller and the checks.
    const json step = Local(portableStep);
    std::vector<Fault> faults;
    const Observed before = Observe();
    std::optional<Closing> closing;
    sandbox.host.ClearPostedTexts();
    const std::string type = step.value("type", "");
    try {
        if (type == kRestart) {
            // Has to be read before Restart destroys the controller it describes.
            closing = TakeClosing();
            Restart();
        } else {
            controller->HandleMessage(step.dump());
        }
        // Work left for the message thread and for the timer gets its turn now, so that what it
        // posts counts for this step and not for the next.
        sandbox.host.PumpMessageThread();
        controller->ProcessTimerTick();
    } catch (const std::exception& error) {
        // Nothing more is checked after an exception, since the step may have stopped halfway and
        // the other rules need not hold then.
        return {{"crash", "a step threw", error.what()}};
    }
    posted = sandbox.host.Messages();
    // A save without a presetId gets a new id, known only from the reply. It is recorded at once
    // so that later steps can name it; in a replay the same save fills the same position with
    // another id.
    if (type == "savePreset" && !step.contains("presetId")) {
        for (const json& saved : PostedOfType("presetSaved"))
            newIds.push_back(saved.value("preset", json::object()).value("id", ""));
    }
    // Comes first among the checks, because it brings currentRemoved up to date, which
    // CheckCurrentSlot and CheckOtherSlots read.
    FollowSlotModel(step, before, faults);
    CheckCurrentSlot(step, before, faults);
    CheckSave(step, faults);
    CheckOtherSlots(step, before, faults);
    CheckPage(step, faults);
    CheckStoredFiles(faults);
    if (closing)
        CheckRestart(*closing, faults);
    for (const json& state : PostedOfType("state")) {
        if (state.contains("preset"))
            pageCopies.push_back(state["preset"]);
    }
    // Keeps the newest eight, which limits how old a copy a drawn load or save can send back.
    if (pageCopies.size() > 8)
        pageCopies.erase(pageCopies.begin(), pageCopies.end() - 8);
    return faults;
}

// A removed current slot plays again after a load, a signal-path edit (which makes the current
// preset the only slot) or an add of the current preset's id.
void SessionWalk::FollowSlotModel(const json& step, const Observed& before, std::vector<Fault>& faults) {
    const std::string type = step.value("type", "");
    const bool refused = Posted("error");
    // Counts only a removal of the very slot the current preset played in. The note that the page
    // was told starts afresh with it.
    if (type == "removeActivePreset" && before.slotPlaysCurrent && step.value("presetId", "") == before.currentSlot) {
        currentRemoved = true;
        unheardEditSaid = false;
        return;
    }
    if (!currentRemoved)
        return;
    // Tells only whether the slot the controller names exists. What it plays is judged by
    // CheckCurrentSlot as soon as currentRemoved is false.
    const bool slotNamed = controller->GetMixer().FindSlot(controller->GetCurrentPresetSlotId()) != nullptr;
    // A load counts only if presetLoaded was posted, so a refused one leaves the preset without
    // its slot.
    if (type == "loadPreset" && Posted("presetLoaded"))
        currentRemoved = false;
    else if (type == "addSignalPathNode" && !refused)
        currentRemoved = false;
    else if (type == "addActivePreset" && !step.contains("preset") && controller->GetCurrentPreset() &&
             step.value("presetId", "") == controller->GetCurrentPreset()->id) {
        // Refused (with a word to the page) only where another preset plays under that id.
        currentRemoved = !slotNamed;
        // No slot and no error either: the page would go on as if the add had worked. An add
        // refused with an error is accepted.
        if (currentRemoved && !refused)
            faults.push_back({"current slot", "an add of the current preset's id leaves it playing nowhere in silence",
                              "slots " + SlotIds(ReadSlots(*controller))});
    }
    // Where the rules leave it open, whatever the controller chose, which it is then held to: a
    // save, an add of a page document under the current preset's id, a resource edit that
    // re-applies the preset.
    else if (type == "savePreset" || type == "previewRemoteResource" || type == "cancelPreviewResource" ||
             type == "updateNodeResource" || (type == "addActivePreset" && AddsCurrentId(step)))
        currentRemoved = !slotNamed;
}

bool SessionWalk::AddsCurrentId(const json& step) const {
    if (!controller->GetCurrentPreset())
        return false;
    // The step may name the id itself or leave it to its document; presetId wins when both are
    // there.
    const json document = step.value("preset", json::object());
    return step.value("presetId", document.value("id", "")) == controller->GetCurrentPreset()->id;
}

// The step as a fault's kind names it: a save by what it saves.
std::string StepKind(const json& step, const json& currentDocument, const std::string& sceneId) {
    const std::string type = step.value("type", "");
    if (type != "savePreset")
        return type;
    // Puts together a phrase without ids, so that the same mistake under different ids ends up in
    // one signature. A save of the latest copy under its own id reads "a save under the current id
    // of the page's copy of what plays".
    std::string kind = "a save";
    if (!step.contains("presetId"))
        kind += " as new";
    else
        kind += step["presetId"] == currentDocument.value("id", "") ? " under the current id" : " under another id";
    // The comparison is with the document from before the step, since the save itself can change
    // which preset is current.
    if (step.contains("preset"))
        kind += step["preset"] == currentDocument ? " of the page's copy of what plays" : " of a page document unlike what plays";
    if (step.contains("sceneId") && step["sceneId"] != sceneId)
        kind += " naming another scene";
    return kind;
}

void SessionWalk::CheckCurrentSlot(const json& step, const Observed& before, std::vector<Fault>& faults) {
    if (!controller->GetCurrentPreset())
        return;
    const bool edit = step.value("type", "") == "updateSignalPathNodeParam";
    if (currentRemoved) {
        // Nothing is compared while the slot is gone. Set to true, so that a mismatch once a slot
        // plays the preset again is reported as a new one.
        slotPlayedCurrent = true;
        // Said once until a slot plays it again: a knob turn sends many edits.
        if (edit && Posted("error"))
            unheardEditSaid = true;
        else if (edit && !unheardEditSaid)
            faults.push_back({"current slot", "an edit of a current preset that no slot plays is not answered with an error",
                              "slots " + SlotIds(ReadSlots(*controller))});
        return;
    }
    const std::string slotId = controller->GetCurrentPresetSlotId();
    const MultiPresetMixer::PresetSlot* slot = controller->GetMixer().FindSlot(slotId);
    if (slot == nullptr) {
        slotPlayedCurrent = true;
        faults.push_back({"current slot", "the current preset's slot does not exist",
                          "current slot \"" + slotId + "\", slots " + SlotIds(ReadSlots(*controller))});
        return;
    }
    // meant is what the preset stores for the active scene, heard is what the processors in the
    // slot run with. The text in where is built for both faults below.
    const Play meant = PlayOfGraph(ActiveSceneGraph(*controller));
    const Play heard = PlayOfSlot(*slot);
    const std::string where = "slot \"" + slotId + "\" plays " + heard.Describe() + "; preset \"" +
                              controller->GetCurrentPreset()->id + "\" scene \"" + controller->GetActiveSceneId() +
                              "\" holds " + meant.Describe();
    if (edit) {
        const std::string nodeId = step.value("nodeId", "");
        const auto running = heard.gains.find(nodeId);
        const auto stored = meant.gains.find(nodeId);
        const double value = step.value("value", 0.0);
        // The new value must be in the stored preset and in the running processor alike, so one of
        // them being off is enough for a fault. An edit of a node that is no gain node of the
        // active scene is not judged.
        if (stored != meant.gains.end() &&
            (running == heard.gains.end() || std::abs(running->second - value) > kTolerance ||
             std::abs(stored->second - value) > kTolerance))
            faults.push_back({"current slot", "an edit of the current preset is not heard in its slot", where});
    }
    // exchange stores the new answer and hands back that of the previous step. A fault is pushed
    // only when it turns from true to false, so a mismatch that lasts over many steps is told
    // once.
    const bool playedBefore = std::exchange(slotPlayedCurrent, SamePlay(meant, heard));
    // A fault a walk looks past (GUITARFX_WALK_IGNORE) is reported by the step that made it only.
    if (!slotPlayedCurrent && playedBefore)
        faults.push_back({"what plays",
                          "the current slot does not play the current preset's active scene (after " +
                              StepKind(step, before.currentDocument, before.sceneId) + ")",
                          where});
}

void SessionWalk::CheckSave(const json& step, std::vector<Fault>& faults) {
    if (step.value("type", "") != "savePreset")
        return;
    const std::vector<json> saved = PostedOfType("presetSaved");
    // Without presetSaved the save was refused, and there is nothing to hold the controller to.
    if (saved.empty() || !controller->GetCurrentPreset())
        return;
    const json& document = saved.back().value("preset", json::object());
    const std::string savedId = document.value("id", "");
    if (controller->GetCurrentPreset()->id != savedId)
        faults.push_back({"what plays", "a save does not make the saved preset current",
                          "saved \"" + savedId + "\", current \"" + controller->GetCurrentPreset()->id + "\""});
    // The named scene is expected to be active only if the saved document has it. A save of R
    // naming S2 must leave S2 active, while one naming a scene that the document lacks is not
    // judged.
    const std::string sceneId = step.value("sceneId", "");
    const std::vector<std::string> scenes = SceneIdsOf(document);
    if (!sceneId.empty() && std::find(scenes.begin(), scenes.end(), sceneId) != scenes.end() &&
        controller->GetActiveSceneId() != sceneId)
        faults.push_back({"what plays", "a save does not make its scene current",
                          "saved scene \"" + sceneId + "\", active \"" + controller->GetActiveSceneId() + "\""});
}

// A save, an edit of the current preset, a mixer setting of one slot, a chain edit: every other
// slot plays on as it did. (Loads and signal-path edits replace the slots by design.)
void SessionWalk::CheckOtherSlots(const json& step, const Observed& before, std::vector<Fault>& faults) {
    const std::string type = step.value("type", "");
    static const std::vector<std::string> keeping = {
        "savePreset",    "updateSignalPathNodeParam", "setGlobalChainParam", "deletePreset", "addActivePreset",
        "removeActivePreset", "setPresetMix",        "setPresetPan",        "setPresetMute", "requestState"};
    // Types not listed, such as loadPreset, addSignalPathNode and the resource steps, are left
    // unchecked here.
    if (std::find(keeping.begin(), keeping.end(), type) == keeping.end())
        return;
    const std::map<std::string, SlotState> after = ReadSlots(*controller);
    // The one slot that the message itself may change or remove. A message without a presetId
    // counts as meant for p1, and types that have no such slot get an empty text.
    const std::string target = type.starts_with("setPreset") || type == "removeActivePreset"
                                   ? step.value("presetId", "p1")
                                   : std::string();
    // Goes through the slots from before the step, so one that the step added is no fault. Left
    // out are the target and the current slot both before and after, since a save can move the
    // current preset from one slot to another.
    for (const auto& [id, slot] : before.slots) {
        if (id == target || (before.slotPlaysCurrent && id == before.currentSlot) ||
            (!currentRemoved && id == controller->GetCurrentPresetSlotId()))
            continue;
        const auto now = after.find(id);
        if (now == after.end())
            faults.push_back({type == "savePreset" ? "what plays" : "current slot", "a " + type + " removes another slot",
                              "slot \"" + id + "\" is gone; slots " + SlotIds(after)});
        else if (!SameSlot(slot, now->second))
            faults.push_back({type == "savePreset" ? "what plays" : "current slot", "a " + type + " changes another slot",
                              "slot \"" + id + "\" played " + slot.Describe() + ", now " + now->second.Describe()});
    }
}

// The page's last "state" of the step shows the current preset in its scene.
// What the page shows: the preset and scene of its last "state", with the node edits it made itself
// since; it shows the current preset in its scene after every step.
void SessionWalk::CheckPage(const json& step, std::vector<Fault>& faults) {
    if (!controller->GetCurrentPreset())
        return;
    const std::vector<json> states = PostedOfType("state");
    // When a step posts several states, the last one is what stays on the page.
    if (!states.empty() && states.back().contains("preset")) {
        pageShows = states.back()["preset"];
        pageScene = states.back().value("activeSceneId", "");
    } else if (step.value("type", "") == "updateSignalPathNodeParam" && pageShows.is_object()) {
        // Repeats on the model's copy what the page does to its own display when a knob is turned.
        // A node id that the scene does not have changes nothing.
        auto edit = [&step](json& graph) {
            for (json& node : graph["nodes"]) {
                if (node.value("id", "") == step.value("nodeId", ""))
                    node["params"][step.value("paramKey", "")] = step["value"];
            }
        };
        // A document holds its scenes; the working graph is the active scene's copy.
        for (json& scene : pageShows["scenes"]) {
            if (scene.value("id", "") == pageScene)
                edit(scene["graph"]);
        }
    }
    if (!pageShows.is_object())
        return;
    const json meant = Document(*controller->GetCurrentPreset());
    // Compared exactly, without a tolerance: a value the page entered itself must stand in the
    // preset as the same number.
    if (pageShows != meant) {
        std::string paths;
        // diff gives one entry for each difference, with a path such as /scenes/0/graph. Paths are
        // added only while the text is shorter than 200 characters, so an entirely different
        // preset does not flood the report.
        for (const json& change : json::diff(pageShows, meant)) {
            if (paths.size() < 200)
                paths += " " + change.value("path", "");
        }
        faults.push_back({"page", "the page does not show the current preset (after " + step.value("type", "") + ")",
                          "shown " + Summary(pageShows) + ", current " + Summary(meant) + "; differs at" + paths});
        // Said once: the page is shown the preset again by the next "state".
        pageShows = meant;
    }
    if (pageScene != controller->GetActiveSceneId()) {
        faults.push_back({"page", "the page shows another scene (after " + step.value("type", "") + ")",
                          "shown \"" + pageScene + "\", active \"" + controller->GetActiveSceneId() + "\""});
        // The model takes over the real scene, so the same mismatch is not reported again after
        // the next step.
        pageScene = controller->GetActiveSceneId();
    }
}

void SessionWalk::CheckStoredFiles(std::vector<Fault>& faults) {
    std::set<std::string> found;
    for (const StoredFileFault& fault : FindStoredFileFaults(*controller, sandbox.UserPresets())) {
        // The insert turns away a fault met twice in this pass, and the count one that was there
        // after the previous step already.
        if (found.insert(fault.Describe()).second && knownStoredFileFaults.count(fault.Describe()) == 0)
            faults.push_back({"stored files", "the " + fault.store + " names a file " + fault.problem, fault.Describe()});
    }
    // Replaced and not added to: a fault that goes away and returns later is reported again.
    knownStoredFileFaults = std::move(found);
}

void SessionWalk::CheckRestart(const Closing& closing, std::vector<Fault>& faults) {
    const std::map<std::string, SlotState> after = ReadSlots(*controller);
    // Only the ids are compared here; what each slot plays follows in the loop.
    if (SlotIds(after) != SlotIds(closing.slots))
        faults.push_back({"restart", "a restart plays other slots",
                          "at the close " + SlotIds(closing.slots) + ", after " + SlotIds(after)});
    for (const auto& [id, slot] : closing.slots) {
        const auto now = after.find(id);
        // A slot that is gone was already reported by the comparison of ids. The last argument
        // leaves out cabinets that played a preview at the close.
        if (now == after.end() || SameSlot(slot, now->second, true))
            continue;
        const bool current = closing.currentSlot && *closing.currentSlot == id;
        // What a fault looked past left playing is not what the rules ask a restart to keep.
        if (current && !closing.slotPlayedCurrent)
            continue;
        faults.push_back({"restart",
                          current ? "a restart plays something else in the current slot"
                                  : "a restart plays something else in another slot",
                          "slot \"" + id + "\" played " + slot.Describe() + ", now " + now->second.Describe()});
    }
    // Judged only if a slot played the current preset at the close. After a removal the rules do
    // not say which slot a restart should name.
    if (closing.currentSlot && controller->GetCurrentPreset()) {
        if (controller->GetCurrentPresetSlotId() != *closing.currentSlot)
            faults.push_back({"restart", "a restart names another slot for the current preset",
                              "at the close \"" + *closing.currentSlot + "\", after \"" +
                                  controller->GetCurrentPresetSlotId() + "\""});
        if (controller->GetCurrentPreset()->id != closing.presetId)
            faults.push_back({"restart", "a restart brings back another current preset",
                              "at the close \"" + closing.presetId + "\", after \"" +
                                  controller->GetCurrentPreset()->id + "\""});
        if (controller->GetActiveSceneId() != closing.sceneId)
            faults.push_back({"restart", "a restart plays another scene",
                              "at the close \"" + closing.sceneId + "\", after \"" + controller->GetActiveSceneId() +
                                  "\""});
    }
    json chain;
    to_json(chain, controller->GetMixer().GetGlobalChainConfig());
    // The diff leads from the chain at the close to the present one, so the values it prints are
    // those after the restart.
    if (!NearlyEqual(chain, closing.chain))
        faults.push_back({"restart", "a restart plays another global chain", json::diff(closing.chain, chain).dump()});
}

// ---- Drawing steps ----

std::vector<std::string> SessionWalk::StoredIds() const {
    std::vector<std::string> ids;
    // With an error code passed in, a folder that cannot be opened gives an empty list and no
    // exception.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(sandbox.UserPresets(), ignored)) {
        if (entry.path().extension() == ".json")
            ids.push_back(entry.path().stem().string());
    }
    // File systems list a folder in different orders. Sorting lets the same seed pick the same ids
    // everywhere.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The page's list entry for the id: the stored file, else what it knew before.
json SessionWalk::ListedDocument(const std::string& id) const {
    // The file wins, because a save may have changed it since the pool was filled. An id that
    // neither the files nor the pool can supply gets the document of A, and the drawn load then
    // names A as well.
    if (const std::optional<Preset> stored = LoadPresetFile(sandbox.UserPresets() / (id + ".json")))
        return Document(*stored);
    const auto known = pool.find(id);
    return known != pool.end() ? Document(known->second) : Document(pool.at("A"));
}

std::vector<std::string> SessionWalk::ActiveNodes(const std::string& type) const {
    std::vector<std::string> ids;
    if (!controller->GetCurrentPreset())
        return ids;
    for (const GraphNode& node : ActiveSceneGraph(*controller).nodes) {
        // An empty type asks for the places where a node can be inserted, which is behind every
        // node but the output. Otherwise only nodes of that type are listed.
        if (type.empty() ? node.id != kOutputNodeId : node.type == type)
            ids.push_back(node.id);
    }
    return ids;
}

std::vector<std::string> SessionWalk::SceneIdsOf(const json& document) const {
    std::vector<std::string> ids;
    // A document without a scenes array, or a null one, gives no ids, and the drawn message then
    // goes without a sceneId.
    if (const auto scenes = document.find("scenes"); scenes != document.end() && scenes->is_array()) {
        for (const json& scene : *scenes)
            ids.push_back(scene.value("id", ""));
    }
    return ids;
}

// Picks a kind of step by weight and lets its drawer build the message from the walk's present
// state. A drawer returns nothing when its step is not possible now, such as a gain edit in a
// scene without a gain node.
json SessionWalk::DrawHere(Rng& rng, bool first) {
    using Drawer = std::function<std::optional<json>(SessionWalk&, Rng&)>;
    struct Kind {
        // Relative to the sum of all weights, which is 39 here: a weight of 5 wins for the draws 0
        // to 4.
        int weight;
        Drawer draw;
    };
    auto sceneOf = [](SessionWalk& walk, Rng& r, const json& document, json& message) {
        const std::vector<std::string> scenes = walk.SceneIdsOf(document);
        if (!scenes.empty())
            message["sceneId"] = r.Pick(scenes);
    };
    auto current = [](SessionWalk& walk) {
        return walk.controller->GetCurrentPreset() ? Document(*walk.controller->GetCurrentPreset()) : json();
    };
    static const std::vector<std::string> listed = {"A", "B", "C", "R", "rig"};
    const Drawer load = [&](SessionWalk& walk, Rng& r) -> std::optional<json> {
        std::vector<std::string> ids = walk.StoredIds();
        // An id that is stored and also listed stands in the list twice, so it is picked more
        // often than C is before a save has given C a file.
        ids.insert(ids.end(), listed.begin(), listed.end());
        const std::string id = r.Pick(ids);
        // Now and then the page's list is older than the files.
        const json document = r.Percent(20) && walk.pool.count(id) ? Document(walk.pool.at(id)) : walk.ListedDocument(id);
        json message = {{"type", "loadPreset"}, {"presetId", document.value("id", id)}, {"preset", document}};
        if (r.Percent(60))
            sceneOf(walk, r, document, message);
        return message;
    };
    // Order and weights are part of what a seed means. Adding a kind, moving one or changing a
    // weight gives every seed another walk.
    const std::vector<Kind> kinds = {
        {5, load},
        // The page switches scenes by loading its own copy, fresh or an older one.
        {3, [&](SessionWalk& walk, Rng& r) -> std::optional<json> {
             if (walk.pageCopies.empty())
                 return std::nullopt;
             // Three loads in four take the newest copy; the others pick among all kept copies,
             // the newest included.
             const json copy = r.Percent(75) ? walk.pageCopies.back() : r.Pick(walk.pageCopies);
             json message = {{"type", "loadPreset"}, {"presetId", copy.value("id", "")}, {"preset", copy}};
             sceneOf(walk, r, copy, message);
             return message;
         }},
        {2, [&](SessionWalk& walk, Rng& r) -> std::optional<json> {
             // Leaves out the presetId, which is what makes Run record the id in the reply as a
             // new one. The counter gives each of these presets a name of its own.
             json message = {{"type", "savePreset"}, {"name", "New " + std::to_string(++walk.drawn)}};
             if (r.Percent(30) && !walk.pageCopies.empty())
                 message["preset"] = walk.pageCopies.back();
             // Without a document in the message the scenes are those of the current preset. If
             // there is none, current gives null and no scene is named.
             if (r.Percent(30))
                 sceneOf(walk, r, message.contains("preset") ? message["preset"] : current(walk), message);
             return message;
         }},
        {4, [&](SessionWalk& walk, Rng& r) -> std::optional<json> {
             if (!walk.controller->GetCurrentPreset())
                 return std::nullopt;
             // 0 to 54 saves under the current id, 55 to 84 under a listed one, which may be the
             // current one too, and 85 to 99 under O, an id that the pool does not have.
             const int target = r.Below(100);
             std::string id = walk.controller->GetCurrentPreset()->id;
             if (target >= 85)
                 id = "O";
             else if (target >= 55)
                 id = r.Pick(listed);
             json message = {{"type", "savePreset"}, {"name", "Saved " + id}, {"presetId", id}};
             // 0 to 34 sends the newest page copy, 35 to 49 one of the kept copies, 50 to 59 a
             // foreign document, and from 60 on the message has no document. As long as there are
             // no copies, the first two ranges fall through to the foreign document.
             const int document = r.Below(100);
             if (document < 35 && !walk.pageCopies.empty()) {
                 message["preset"] = walk.pageCopies.back();
             } else if (document < 50 && !walk.pageCopies.empty()) {
                 message["preset"] = r.Pick(walk.pageCopies);
             } else if (document < 60) {
                 // A document whose content is not what plays.
                 Preset foreign = walk.pool.at(r.Pick(listed));
                 // Given the id it is saved under, so that only its content is foreign.
                 foreign.id = id;
                 // Relies on each scene in the pool having a node g1. A preset added there without
                 // one would break this line.
                 for (PresetScene& scene : foreign.scenes)
                     scene.graph.FindNode("g1")->params["gainDb"] = walk.NextGain();
                 // The working graph has to follow the changed first scene, as it does in the
                 // presets that Scenes builds.
                 foreign.graph = foreign.scenes.front().graph;
                 message["preset"] = Document(foreign);
             }
             if (r.Percent(35))
                 sceneOf(walk, r, message.contains("preset") ? message["preset"] : current(walk), message);
             return message;
         }},
        {1, [&](SessionWalk& walk, Rng& r) -> std::optional<json> {
             const std::vector<std::string> ids = walk.StoredIds();
             if (ids.empty())
                 return std::nullopt;
             return json{{"type", "deletePreset"}, {"presetId", r.Pick(ids)}};
         }},
        {2, [&](SessionWalk& walk, Rng& r) -> std::optional<json> {
             std::vector<std::string> ids = walk.StoredIds();
             ids.push_back("C");
             // The current id goes in twice to be drawn more often, since adding it is one of the
             // ways in which a removed current preset gets a slot again.
             if (walk.controller->GetCurrentPreset())
                 ids.insert(ids.end(), 2, walk.controller->GetCurrentPreset()->id);
             return json{{"type", "addActivePreset"}, {"presetId", r.Pick(ids)}};
         }},
        {1, [&](SessionWalk& walk, Rng& r) -> std::optional<json> {
             Preset preset = walk.pool.at(r.Pick(std::vector<std::string>{"A", "B", "C"}));
             if (r.Percent(50))
                 preset.scenes.front().graph.FindNode("g1")->params["gainDb"] = walk.NextGain();
             preset.graph = preset.scenes.front().graph;
             // Carries no presetId, so AddsCurrentId has to take the id from the document.
             return json{{"type", "addActivePreset"}, {"preset", Document(preset)}};
         }},
        {2, [&](SessionWalk& walk, Rng& r) -> std::optional<json> {
             const std::vector<std::string> ids = walk.controller->GetMixer().GetActivePresetIds();
             if (ids.empty())
                 return std::nullopt;
             // Half of the draws name the current slot, even when it was removed before; the
             // others take any slot the mixer lists.
             const std::string id = r.Percent(50) ? walk.controller->GetCurrentPresetSlotId() : r.Pick(ids);
             return json{{"type", "removeActivePreset"}, {"presetId", id}};
         }},
        {3, [&](SessionWalk& walk, Rng& r) -> std::optional<json> {
             const std::vector<std::string> ids = walk.controller->GetMixer().GetActivePresetIds();
             if (ids.empty())
                 return std::nullopt;
             json message = {{"presetId", r.Pick(ids)}};
             switch (r.Below(3)) {
             case 0:
                 message["type"] = "setPresetMix";
                 // Below gives 0 to 20, so the mix runs from 0 to 1 in steps of 0.05.
                 message["value"] = 0.05 * r.Below(21);
                 break;
             case 1:
                 message["type"] = "setPresetPan";
                 // From -1 to 1 in steps of 0.1; a draw of 10 is the centre.
                 message["value"] = -1.0 + 0.1 * r.Below(21);
                 break;
             default:
                 message["type"] = "setPresetMute";
                 message["value"] = r.Percent(50);
             }
             return message;
         }},
        {5, [&](SessionWalk& walk, Rng& r) -> std::optional<json> {
             const std::vector<std::string> gains = walk.ActiveNodes(kGainTypeKey);
             if (gains.empty())
                 return std::nullopt;
             json message = {{"type", "updateSignalPathNodeParam"}, {"nodeId", r.Pick(gains)},
                             {"paramKey", "gainDb"}, {"value", walk.NextGain()}};
             // The page may name the preset it shows.
             if (r.Percent(25))
                 message["presetId"] = walk.controller->GetActivePresetId();
             return message;
         }},
        {1, [&](SessionWalk& walk, Rng& r) -> std::optional<json> {
             // The empty type leaves out the output node, behind which nothing can be inserted.
             const std::vector<std::string> nodes = walk.ActiveNodes("");
             if (nodes.empty())
                 return std::nullopt;
             return json{{"type", "addSignalPathNode"}, {"effectType", kGainTypeKey}, {"insertAfter", r.Pick(nodes)}};
         }},
        {1, [&](SessionWalk&, Rng& r) -> std::optional<json> {
             static const std::vector<std::pair<const char*, double>> paths = {
                 {"eq.highGain", -6.0}, {"gate.threshold", -70.0}, {"doubler.mix", 0.0}, {"output.gain", -6.0}};
             const auto& [path, low] = r.Pick(paths);
             // Adds 0 to 6 in half steps to the low end, so gate.threshold runs from -70 to -64.
             return json{{"type", "setGlobalChainParam"}, {"path", path}, {"value", low + 0.5 * r.Below(13)}};
         }},
        {3, [&](SessionWalk& walk, Rng& r) -> std::optional<json> {
             if (walk.ActiveNodes(kIrCabTypeKey).empty())
                 return std::nullopt;
             // The counter goes into the sample level, so one preview's bytes differ from those of
             // the one before and the two can be told apart as files.
             const std::string bytes = Impulse(static_cast<std::uint16_t>(5000 + ++walk.drawn));
             return json{{"type", "previewRemoteResource"}, {"resourceType", "ir"},
                         {"tempResourceId", r.Pick(std::vector<std::string>{"t1", "t2", ""})},
                         {"nodeId", "cab"}, {"resourceIndex", 0},
                         {"data", EncodeBase64({bytes.begin(), bytes.end()})}};
         }},
        {2, [&](SessionWalk&, Rng&) -> std::optional<json> { return json{{"type", "cancelPreviewResource"}}; }},
        {1, [&](SessionWalk& walk, Rng& r) -> std::optional<json> {
             if (walk.ActiveNodes(kIrCabTypeKey).empty())
                 return std::nullopt;
             // c.wav is bound by no preset in the pool, so choosing it changes what the cabinet
             // plays; a.wav is what the first scene of rig binds.
             return json{{"type", "updateNodeResource"}, {"nodeId", "cab"}, {"resourceIndex", 0},
                         {"resourceType", "ir"},
                         {"filePath", PathToUtf8(walk.Ir(r.Percent(50) ? "c.wav" : "a.wav"))}};
         }},
        {2, [&](SessionWalk&, Rng&) -> std::optional<json> { return json{{"type", kRestart}}; }},
        {1, [&](SessionWalk&, Rng&) -> std::optional<json> { return json{{"type", "requestState"}}; }},
    };
    // A walk begins with a load so that the later steps have a preset to work on. Shrink counts on
    // this when it leaves the first step in place.
    if (first)
        return *load(*this, rng);
    int total = 0;
    for (const Kind& kind : kinds)
        total += kind.weight;
    // A kind that cannot be used now costs one draw, and the choice starts over with all kinds.
    // The loop ends because some kinds, such as load and restart, give a step in any state.
    for (;;) {
        int draw = rng.Below(total);
        for (const Kind& kind : kinds) {
            // Takes the weights off in turn until the draw falls below zero. A draw of 6 leaves 1
            // after the first kind with its 5 and -2 after the second with its 3, so the second is
            // chosen.
            if ((draw -= kind.weight) >= 0)
                continue;
            if (std::optional<json> step = kind.draw(*this, rng))
                return *step;
            break;
        }
    }
}

// ---- Walks, their faults and their report ----

struct Outcome {
    // In the form with placeholders, up to and including the step that broke a rule, so the list
    // can be handed to Walk again.
    std::vector<json> steps;
    // The step that broke a rule (0-based), and how; none when every step held.
    std::optional<std::size_t> brokenAt;
    std::vector<Fault> faults;
};

bool Ignored(const Fault& fault, const std::vector<std::string>& ignore) {
    return std::any_of(ignore.begin(), ignore.end(),
                       [&](const std::string& text) { return fault.Signature().find(text) != std::string::npos; });
}

// Runs the steps (drawn from the seed when `steps` is empty) until one breaks a rule.
Outcome Walk(std::uint64_t seed, long length, const std::vector<json>& steps, const std::vector<std::string>& ignore) {
    Outcome outcome;
    SessionWalk walk;
    Rng rng(seed);
    const std::size_t count = steps.empty() ? static_cast<std::size_t>(length) : steps.size();
    for (std::size_t i = 0; i < count; ++i) {
        // In a replay nothing is drawn and the random numbers go unused, which is why Shrink can
        // pass 0 for both the seed and the length.
        json step = steps.empty() ? walk.Draw(rng, i == 0) : steps[i];
        std::vector<Fault> faults = walk.Run(step);
        outcome.steps.push_back(std::move(step));
        // Ignored faults go before the test for an end, so the walk continues past them with its
        // state as they left it.
        std::erase_if(faults, [&](const Fault& fault) { return Ignored(fault, ignore); });
        if (!faults.empty()) {
            outcome.brokenAt = i;
            outcome.faults = std::move(faults);
            break;
        }
    }
    return outcome;
}

// One fault with that signature is enough; others found by the same step do not matter to Shrink.
bool HasSignature(const Outcome& outcome, const std::string& signature) {
    return std::any_of(outcome.faults.begin(), outcome.faults.end(),
                       [&](const Fault& fault) { return fault.Signature() == signature; });
}

// Leaves out one step at a time while the walk still breaks the same way.
Outcome Shrink(Outcome found, const std::string& signature, const std::vector<std::string>& ignore) {
    // Each try starts a new controller in a new sandbox and replays nearly the whole walk, so the
    // number of tries is limited over all passes.
    int budget = 300;
    for (bool shorter = true; shorter && budget > 0;) {
        // Passes repeat until one leaves out nothing. A save that a later load needs can go only
        // after that load has gone, so a single pass would not be enough.
        shorter = false;
        // The first step, the load every walk begins with, stays.
        for (std::size_t i = found.steps.size(); i-- > 1 && budget > 0;) {
            // A preview stays: without it a page copy that names its file names a file no preview
            // of the run wrote, another fault.
            if (found.steps[i].value("type", "") == "previewRemoteResource")
                continue;
            std::vector<json> fewer = found.steps;
            fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
            --budget;
            // The shorter walk must break with the signature looked for; one that breaks in
            // another way, or not at all, is thrown away.
            Outcome tried = Walk(0, 0, fewer, ignore);
            if (tried.brokenAt && HasSignature(tried, signature)) {
                found = std::move(tried);
                shorter = true;
                // The replay may have stopped earlier than the walk before it, so more than one
                // step can be gone. Pulling the index back to the new length makes the next round
                // start at an existing step.
                i = std::min(i, found.steps.size());
            }
        }
    }
    return found;
}

// A step as the report prints it: page documents summarised, file bytes counted.
std::string StepText(const json& step) {
    if (step.value("type", "") == kRestart)
        return "(restart: GetState, a new controller's Initialize, SetState, PrepareToPlay, \"uiReady\")";
    // Works on a copy, as the steps in the outcome must stay complete to be replayed.
    json shown = step;
    if (shown.contains("preset"))
        shown["preset"] = Summary(shown["preset"]);
    if (shown.contains("data") && shown["data"].is_string())
        shown["data"] = "<" + std::to_string(shown["data"].get<std::string>().size()) + " base64 characters>";
    return shown.dump();
}

std::string Report(std::uint64_t seed, const Outcome& outcome, const std::string& heading) {
    std::ostringstream out;
    // Needs an outcome that broke. The report counts steps from 1, brokenAt from 0.
    out << heading << " (seed " << seed << ", broke at step " << (*outcome.brokenAt + 1) << ")\n";
    for (const Fault& fault : outcome.faults)
        out << "  " << fault.Signature() << "\n      " << fault.detail << "\n";
    out << "  steps:\n";
    for (std::size_t i = 0; i < outcome.steps.size(); ++i)
        out << "  " << (i + 1) << ". " << StepText(outcome.steps[i]) << "\n";
    return out.str();
}

// The sanitizers run every step several times slower: fewer walks keep the test well inside its
// time on a busy machine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kDefaultWalks = 100;
#else
constexpr long kDefaultWalks = 300;
#endif

TEST(SessionWalk, WhatPlaysWhatIsShownAndWhatIsStoredAgreeAfterEveryStep) {
    // Naming a seed changes the default to one walk. GUITARFX_WALKS can still ask for more, which
    // then use the seeds that follow.
    const bool oneSeed = std::getenv("GUITARFX_WALK_SEED") != nullptr;
    const long walks = EnvNumber("GUITARFX_WALKS", oneSeed ? 1 : kDefaultWalks);
    const long fixedLength = EnvNumber("GUITARFX_WALK_STEPS", 0);
    const auto firstSeed = static_cast<std::uint64_t>(EnvNumber("GUITARFX_WALK_SEED", 1));
    const bool shrink = EnvNumber("GUITARFX_WALK_SHRINK", 1) != 0;
    const std::vector<std::string> ignore = EnvList("GUITARFX_WALK_IGNORE");

    // The first walk that broke in this way, and the number of walks that did.
    struct Found {
        std::uint64_t seed;
        Outcome outcome;
        int walks = 0;
    };
    std::map<std::string, Found> bySignature;
    for (long n = 0; n < walks; ++n) {
        const std::uint64_t seed = firstSeed + static_cast<std::uint64_t>(n);
        // With no fixed length the seed decides it, from 20 to 30 steps: seed 1 gives 21 and seed
        // 10 gives 30. A seed alone is therefore enough to repeat a walk in full.
        const long length = fixedLength > 0 ? fixedLength : 20 + static_cast<long>(seed % 11);
        const Outcome outcome = Walk(seed, length, {}, ignore);
        // One step can give several faults with the same signature. The set makes each walk count
        // once for each kind.
        std::set<std::string> signatures;
        for (const Fault& fault : outcome.faults)
            signatures.insert(fault.Signature());
        for (const std::string& signature : signatures) {
            // try_emplace leaves an entry that exists as it is, so the seed and outcome of the
            // first walk stay, while the count goes up either way.
            auto [entry, added] = bySignature.try_emplace(signature, Found{seed, outcome});
            ++entry->second.walks;
        }
    }
    if (bySignature.empty())
        return;
    std::ostringstream report;
    report << bySignature.size() << " kinds of fault in " << walks << " walks:\n";
    for (const auto& [signature, found] : bySignature)
        report << "  " << found.walks << " x " << signature << " (first: seed " << found.seed << ")\n";
    // Each walk that found a kind first, once, cut down for the first kind it found.
    std::set<std::uint64_t> shown;
    for (const auto& [signature, found] : bySignature) {
        // One walk can be the first for several kinds. It is printed only under the one that sorts
        // first, and its faults of the other kinds may be missing once it is cut down.
        if (!shown.insert(found.seed).second)
            continue;
        const Outcome cut = shrink ? Shrink(found.outcome, signature, ignore) : found.outcome;
        const std::string drawn = " (" + std::to_string(*found.outcome.brokenAt + 1) + " steps as drawn)";
        report << "\n" << Report(found.seed, cut, signature + (shrink ? ", cut down" + drawn : ""));
    }
    // Fails once, after all walks have run, so that the report can tell how common each kind of
    // fault is.
    ADD_FAILURE() << report.str();
}

} // namespace
} // namespace guitarfx::testing
