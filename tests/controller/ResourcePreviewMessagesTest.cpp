/*
 * Drives a PluginController with the JSON messages a page sends, and checks what remains once a
 * resource preview has been cancelled, chosen over, saved around or cut off by a restart.
 * PreviewSequences supplies the rig, four impulse files and readers for three separate views: the
 * current preset, the graph the mixer runs and the preset file on disk. Rows of kSequences share
 * one parameterised test, which loads the rig in scene A, runs the row's steps, makes the common
 * checks and then the row's own. StartPreview leaves the latest preview's file in the fixture for
 * those checks. Three further tests cover oversize data, refused requests and a file name already
 * taken.
 */
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/PathText.h"
#include "engine/PresetFile.h"
#include "library/ResourceData.h"
#include "storage/AppPaths.h"
#include "storage/FileUtilities.h"
#include "storage/SessionLog.h"
#include "tests/controller/SignalPathEditSupport.h"
#include "tests/controller/StoredFileCheck.h"
#include "tests/support/FileText.h"
#include "tests/support/WavBytes.h"

// A preview of a page resource is temporary: whatever the guitarist does around it, nothing stored
// names its file, the binding it replaced comes back where it began, and a choice made meanwhile
// stands.

namespace guitarfx::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The effect type that NodeReplacedByOneThatTakesNoFile swaps in for the cabinet; a node of this
// type is expected to end with an empty resource list.
constexpr const char* kSimpleCabTypeKey = "27e0eaa3-b023-4b5a-b783-cce65254c0d3";

// A one-sample impulse response; `level` tells the files apart.
std::string Impulse(std::uint16_t level) {
    WavBytes wav;
    // The data chunk is declared as 2 bytes and exactly one 16-bit sample follows, so the two
    // calls have to change together.
    wav.Riff().Fmt(1, 1, 48000, 16).Data(2).U16(level);
    return {wav.bytes.begin(), wav.bytes.end()};
}

std::string Base64(const std::string& bytes) { return EncodeBase64({bytes.begin(), bytes.end()}); }

// __input__ -> cab -> __output__, cab an impulse-response cabinet on `file` (none when empty).
GraphDefinition CabGraph(const fs::path& file) {
    GraphDefinition graph = MakeNamedChain("", {"cab"}, kIrCabTypeKey).graph;
    // An empty `file` leaves the resource list empty instead of adding a binding with an empty
    // path. A preview at index 0 then adds a binding where otherwise it would replace one.
    if (!file.empty())
        graph.FindNode("cab")->resources = {{.resourceType = "ir", .filePath = file}};
    return graph;
}

// Fixture for the table and for the single tests. The helpers and recorded state that the
// sequences use are public because the sequences are free lambdas that get the fixture by
// reference, not members of it.
class PreviewSequences : public SignalPathEditTest {
public:
    using SignalPathEditTest::Load;

protected:
    void SetUp() override {
        SignalPathEditTest::SetUp();
        controller.PrepareToPlay(48000.0, 256);
        fs::create_directories(sandbox.temp.Path() / "irs");
        // The levels differ so that file contents can be compared as well as paths. They also stay
        // below the levels Preview uses, which start at 5000, so a preview's bytes never equal
        // those of a fixture file.
        for (const auto& [name, level] : {std::pair{"a.wav", 1000}, {"b.wav", 2000}, {"c.wav", 3000}, {"d.wav", 4000}})
            WriteFileText(Ir(name), Impulse(static_cast<std::uint16_t>(level)));
    }

public:
    fs::path Ir(const std::string& name) const { return sandbox.temp.Path() / "irs" / name; }

    // "rig": scene A binds a.wav on cab, scene B b.wav.
    Preset Rig() const {
        Preset rig;
        rig.id = "rig";
        rig.name = "Rig";
        rig.scenes = {{.id = "scene-1", .title = "A", .graph = CabGraph(Ir("a.wav"))},
                      {.id = "scene-2", .title = "B", .graph = CabGraph(Ir("b.wav"))}};
        // A preset carries a graph beside its scenes, here a copy of the first scene's. Tests that
        // change scenes[0].graph assign it again so that the two agree.
        rig.graph = rig.scenes[0].graph;
        return rig;
    }

    // A composite whose inner node has the preset node's id: "cab", on d.wav.
    void SaveBox() {
        CompositeEffectDefinition box;
        box.id = "box";
        box.name = "Box";
        box.category = "cab";
        // No other preset or scene binds d.wav, so finding it, or missing it, shows whether the
        // composite's inner node or the preset's node of the same id was touched.
        box.innerGraph = CabGraph(Ir("d.wav"));
        SaveComposite(box);
    }

    // The controller under test: the fixture's own until Restart has run, the new one afterwards.
    // Helpers go through this, because `controller` still exists after a restart but is no longer
    // the one being tested.
    PluginController& Live() { return restarted ? *restarted : controller; }
    void SendTo(const json& message) { Live().HandleMessage(message.dump()); }

    json Preview(const std::string& tempId = "page-ir", const std::string& node = "cab") {
        // Building a request also records its bytes. The level depends on the length of the id:
        // "page-ir" has 7 characters and gives 5007, while "t1" and "t2" both give 5002, so ids of
        // equal length carry equal contents.
        previewBytes = Impulse(static_cast<std::uint16_t>(5000 + tempId.size()));
        return {{"type", "previewRemoteResource"}, {"resourceType", "ir"}, {"tempResourceId", tempId},
                {"nodeId", node}, {"resourceIndex", 0}, {"data", Base64(previewBytes)}};
    }
    // Sends the request and records the file the controller chose. A second call overwrites
    // previewFile, so a test that needs the earlier path copies it first. A failed ASSERT leaves
    // just this helper; the caller goes on unless it looks at HasFatalFailure.
    void StartPreview(const std::string& tempId = "page-ir") {
        SendTo(Preview(tempId));
        ASSERT_TRUE(Live().GetRemoteResourcePreview().IsActive());
        previewFile = Live().GetRemoteResourcePreview().File();
        ASSERT_TRUE(fs::exists(previewFile));
    }
    // The message names no node and no id: the controller has to know by itself which preview to
    // end and what to put back.
    void Cancel() { SendTo({{"type", "cancelPreviewResource"}}); }

    // The page's own copy of the current preset, as "state" publishes it.
    json PageCopy() { return json::parse(Live().GetCurrentPresetText()); }

    // A close and a start on the same user folder, with the state the close wrote.
    void Restart() {
        // The state is read while a preview may still be active, so it shows what a close in the
        // middle of one writes.
        const std::string state = Live().GetState();
        restarted = std::make_unique<PluginController>(sandbox.host);
        restarted->Initialize();
        restarted->SetState(state);
        restarted->PrepareToPlay(48000.0, 256);
        restarted->HandleMessage(json{{"type", "uiReady"}}.dump());
        // Drops what the start itself posted, so that Errors() afterwards holds just the replies
        // to messages sent after the restart.
        sandbox.host.ClearPostedTexts();
    }

    std::vector<json> Errors() const { return Replies("error"); }
    void ClearReplies() { sandbox.host.ClearPostedTexts(); }

    // Gives the path of the node's first binding. A missing node and a node without bindings both
    // give an empty path, so tests that must tell them apart look at the node itself.
    static fs::path CabFile(const GraphDefinition& graph, const char* nodeId = "cab") {
        const GraphNode* cab = graph.FindNode(nodeId);
        return cab != nullptr && !cab->resources.empty() ? cab->resources.front().filePath : fs::path();
    }
    fs::path SceneCab(const std::string& sceneId, const char* nodeId = "cab") {
        const PresetScene* scene = Live().GetCurrentPreset()->FindScene(sceneId);
        // The placeholder is not an empty path, so a missing scene cannot pass for a scene whose
        // cabinet has no file. RunningCab and SavedCab do the same for a missing slot or file.
        return scene != nullptr ? CabFile(scene->graph, nodeId) : fs::path("<no scene>");
    }
    // An empty id means the slot of the current preset. The slot is looked up on each call because
    // a save under a new id builds it again, so a pointer kept across messages may not hold.
    const MultiPresetMixer::PresetSlot* RunningSlot(const std::string& slotId = {}) {
        return Live().GetMixer().FindSlot(slotId.empty() ? Live().GetCurrentPresetSlotId() : slotId);
    }
    // Reads the graph the mixer runs, which can differ from the scene SceneCab reads: after a
    // switch to scene B this gives b.wav while scene A still binds a.wav.
    fs::path RunningCab(const char* nodeId = "cab") {
        const auto* slot = RunningSlot();
        return slot != nullptr ? CabFile(slot->graph.GetDefinition(), nodeId) : fs::path("<no slot>");
    }
    // Reads the preset back from disk, independent of what the controller holds in memory. The
    // file name is the preset id, so a save under the id "kept" is looked for in kept.json.
    std::optional<Preset> Saved(const std::string& presetId) {
        return LoadPresetFile(sandbox.UserPresets() / (presetId + ".json"));
    }
    fs::path SavedCab(const std::string& presetId, const std::string& sceneId, const char* nodeId = "cab") {
        const std::optional<Preset> saved = Saved(presetId);
        const PresetScene* scene = saved ? saved->FindScene(sceneId) : nullptr;
        return scene != nullptr ? CabFile(scene->graph, nodeId) : fs::path("<not saved>");
    }

    // "rig" with a second cabinet, cab2, on c.wav in both scenes.
    Preset RigWithTwoCabs() const {
        Preset rig = Rig();
        for (PresetScene& scene : rig.scenes) {
            // The new graph is built aside and takes cab's binding from the old one before
            // replacing it; assigning scene.graph first would lose the binding. Scene A ends with
            // a.wav and c.wav, scene B with b.wav and c.wav.
            GraphDefinition graph = MakeNamedChain("", {"cab", "cab2"}, kIrCabTypeKey).graph;
            graph.FindNode("cab")->resources = scene.graph.FindNode("cab")->resources;
            graph.FindNode("cab2")->resources = {{.resourceType = "ir", .filePath = Ir("c.wav")}};
            scene.graph = graph;
        }
        rig.graph = rig.scenes[0].graph;
        return rig;
    }

    // Every file that anything stored names exists and is no preview's.
    void ExpectEveryStoredFileExists() {
        // Reports one failure per fault, so a sequence that leaves several bad bindings shows them
        // all in one run.
        for (const StoredFileFault& fault : FindStoredFileFaults(Live(), sandbox.UserPresets()))
            ADD_FAILURE() << fault.Describe();
    }

    // Null until Restart is called, which is how Live tells which controller to use.
    std::unique_ptr<PluginController> restarted;
    std::string previewBytes;
    // Empty as long as no preview has started. The table's shared check fails on an empty path, so
    // a sequence that never starts a preview cannot pass by accident.
    fs::path previewFile;
};

// One row of the table. `run` and `expect` are separate so that the test can make its shared
// checks between them, before `expect` has a chance to change anything, such as preparing the
// engine again.
struct PreviewSequence {
    const char* name;
    std::function<void(PreviewSequences&)> run;
    // What the sequence leaves: checked after it, beside the stored files.
    std::function<void(PreviewSequences&)> expect;

    // GoogleTest finds this by argument-dependent lookup and prints the row's name in place of the
    // raw bytes of the struct.
    friend void PrintTo(const PreviewSequence& s, std::ostream* out) { *out << s.name; }
};

// Adds the parameter to the fixture in a class of its own, so that plain TEST_F cases can use
// PreviewSequences without one.
class PreviewSequenceTable : public PreviewSequences, public ::testing::WithParamInterface<PreviewSequence> {};

// The preview began on cab in scene A, which bound a.wav: that is back there and plays again.
void ExpectABackInSceneA(PreviewSequences& t) {
    // Reads the scenes of the current preset. The running slot is checked by the sequences
    // themselves, since its cabinet depends on which scene plays at the end. Scene B is included
    // to show that the restore did not land there.
    EXPECT_EQ(t.SceneCab("scene-1"), t.Ir("a.wav"));
    EXPECT_EQ(t.SceneCab("scene-2"), t.Ir("b.wav"));
}

// A choice made during the preview stands over the cancel.
std::function<void(PreviewSequences&)> ExpectChoice(const std::function<bool(const GraphNode*)>& chosen) {
    // `chosen` is captured by copy because the returned function is stored in the table and
    // outlives the argument. The predicate gets a null pointer when cab is gone and has to handle
    // that. It must hold for the scene and for the running graph alike.
    return [chosen](PreviewSequences& t) {
        const GraphDefinition* scene = &t.Live().GetCurrentPreset()->FindScene("scene-1")->graph;
        EXPECT_TRUE(chosen(scene->FindNode("cab"))) << SerializePreset(*t.Live().GetCurrentPreset());
        const auto* slot = t.Live().GetMixer().FindSlot(t.Live().GetCurrentPresetSlotId());
        ASSERT_NE(slot, nullptr);
        EXPECT_TRUE(chosen(slot->graph.GetDefinition().FindNode("cab")));
        EXPECT_EQ(t.SceneCab("scene-2"), t.Ir("b.wav"));
    };
}

// The document with every "filePath" that names `file` spelled another way.
json Respelled(json document, const fs::path& file, const std::string& spelling) {
    // Walks the document recursively and returns a changed copy. Only a "filePath" whose text
    // equals the file's UTF-8 path exactly is replaced; other strings and numbers come back as
    // they were.
    if (document.is_object()) {
        for (auto& [key, value] : document.items()) {
            if (key == "filePath" && value == PathToUtf8(file))
                value = spelling;
            else
                value = Respelled(value, file, spelling);
        }
    } else if (document.is_array()) {
        for (json& element : document)
            element = Respelled(element, file, spelling);
    }
    return document;
}

// The file relative to the working folder, with a doubled separator: the engine opens it so too.
std::string RelativeSpelling(const fs::path& file) {
    // The parts are joined as text because joining them as paths would not keep the doubled
    // separator. For /tmp/x/p.wav with /tmp/build as working folder the result is "../x//p.wav".
    return PathToUtf8(fs::relative(file.parent_path(), fs::current_path())) + "//" + PathToUtf8(file.filename());
}

// Asks for exactly one binding, so a choice that was added beside the preview's binding instead of
// replacing it does not pass.
bool BindsFileNamed(const GraphNode* node, const char* name) {
    return node != nullptr && node->resources.size() == 1 && node->resources[0].filePath.filename() == name;
}

// A row's name becomes part of the test name, so it must be unique and made of letters and digits.
// The lambdas take their paths from `t` when they run, because the sandbox folder belongs to a
// single test. A row may leave out the cancel, but by its end the preview must be over.
const PreviewSequence kSequences[] = {
    {"SaveThenCancel",
     [](PreviewSequences& t) {
         t.StartPreview();
         // The save happens while cab is bound to the preview file, so a.wav in kept.json shows
         // that the replaced binding was written and not the one playing.
         t.SendTo({{"type", "savePreset"}, {"name", "Kept"}, {"presetId", "kept"}});
         t.Cancel();
     },
     [](PreviewSequences& t) {
         ExpectABackInSceneA(t);
         EXPECT_EQ(t.RunningCab(), t.Ir("a.wav"));
         EXPECT_EQ(t.SavedCab("kept", "scene-1"), t.Ir("a.wav"));
         EXPECT_EQ(t.SavedCab("kept", "scene-2"), t.Ir("b.wav"));
     }},
    {"SaveAsNewThenNodeAddedThenCancel",
     [](PreviewSequences& t) {
         t.StartPreview();
         // The slot that plays the preview is built again under the new id: the preview follows it.
         t.SendTo({{"type", "savePreset"}, {"name", "Kept"}});
         // Changes the graph between start and cancel, so the restore has to find cab in a graph
         // that is no longer the one the preview began on.
         t.SendTo({{"type", "addSignalPathNode"}, {"effectType", kGainTypeKey}, {"insertAfter", "cab"}});
         t.Cancel();
     },
     [](PreviewSequences& t) {
         ExpectABackInSceneA(t);
         EXPECT_EQ(t.RunningCab(), t.Ir("a.wav"));
         // Prepares the engine with another sample rate and block size, to show that the restored
         // binding also survives a new preparation.
         t.Live().PrepareToPlay(44100.0, 128);
         EXPECT_EQ(t.RunningCab(), t.Ir("a.wav"));
     }},
    {"SaveThenPlayOnThenCancel",
     [](PreviewSequences& t) {
         t.StartPreview();
         t.SendTo({{"type", "savePreset"}, {"name", "Kept"}, {"presetId", "kept"}});
         // The save does not end the preview: it still plays.
         EXPECT_EQ(t.RunningCab(), t.previewFile);
         EXPECT_TRUE(fs::exists(t.previewFile));
         t.Cancel();
     },
     [](PreviewSequences& t) { EXPECT_EQ(t.RunningCab(), t.Ir("a.wav")); }},
    {"SceneSwitchByThePageThenCancelThenSave",
     [](PreviewSequences& t) {
         t.StartPreview();
         // PageCopy is taken during the preview, so its scene A names the preview file. With scene
         // B loaded, a.wav has to come back in a scene that is not the one playing.
         t.SendTo({{"type", "loadPreset"}, {"preset", t.PageCopy()}, {"sceneId", "scene-2"}});
         t.Cancel();
         t.SendTo({{"type", "savePreset"}, {"name", "Rig"}, {"presetId", "rig"}});
     },
     [](PreviewSequences& t) {
         ExpectABackInSceneA(t);
         EXPECT_EQ(t.RunningCab(), t.Ir("b.wav"));
         EXPECT_EQ(t.SavedCab("rig", "scene-1"), t.Ir("a.wav"));
         EXPECT_EQ(t.SavedCab("rig", "scene-2"), t.Ir("b.wav"));
     }},
    {"SaveOfAnotherSceneThenCancelThenSave",
     [](PreviewSequences& t) {
         t.StartPreview();
         // The save names scene B while the preview sits in scene A, so the binding to be kept out
         // of the file is outside the scene the message asks for.
         t.SendTo({{"type", "savePreset"}, {"name", "Rig"}, {"presetId", "rig"}, {"sceneId", "scene-2"}});
         t.Cancel();
         t.SendTo({{"type", "savePreset"}, {"name", "Rig"}, {"presetId", "rig"}});
     },
     [](PreviewSequences& t) {
         ExpectABackInSceneA(t);
         EXPECT_EQ(t.SavedCab("rig", "scene-1"), t.Ir("a.wav"));
         EXPECT_EQ(t.SavedCab("rig", "scene-2"), t.Ir("b.wav"));
     }},
    {"CompositeEditModeEnteredThenCancelThenLeft",
     [](PreviewSequences& t) {
         t.SaveBox();
         t.StartPreview();
         t.SendTo({{"type", "enterCompositeEditMode"}, {"compositeId", "box"}});
         // The cancel arrives while the box is open, whose inner node is also called cab. A
         // restore that went by node id alone would put a.wav into the box and leave the preset's
         // node on the preview.
         t.Cancel();
         t.SendTo({{"type", "exitCompositeEditMode"}, {"save", false}});
     },
     [](PreviewSequences& t) {
         ExpectABackInSceneA(t);
         EXPECT_EQ(t.RunningCab(), t.Ir("a.wav"));
     }},
    {"InnerNodeOfACompositeThenSavedOnExitThenCancel",
     [](PreviewSequences& t) {
         t.SaveBox();
         t.SendTo({{"type", "enterCompositeEditMode"}, {"compositeId", "box"}});
         t.StartPreview();
         // Leaving with save set writes the inner graph while its cab still plays the preview, so
         // d.wav has to be put in its place for the library.
         t.SendTo({{"type", "exitCompositeEditMode"}, {"save", true}});
         t.Cancel();
     },
     [](PreviewSequences& t) {
         // The composite keeps its own file, and the preset's node of the same id its own.
         const CompositeEffectDefinition* box = t.Live().GetCompositeLibrary().FindDefinition("box");
         ASSERT_NE(box, nullptr);
         EXPECT_EQ(PreviewSequences::CabFile(box->innerGraph), t.Ir("d.wav"));
         ExpectABackInSceneA(t);
         EXPECT_EQ(t.RunningCab(), t.Ir("a.wav"));
     }},
    {"CloseDuringThePreviewThenTheSameIdAgain",
     [](PreviewSequences& t) {
         t.StartPreview("again");
         t.Restart();
         EXPECT_FALSE(t.Live().GetRemoteResourcePreview().IsActive());
         EXPECT_EQ(t.SceneCab("scene-1"), t.Ir("a.wav"));
         // The same id and the same bytes as before the restart. The new controller must start
         // this preview afresh, with a.wav as the binding to restore and not the earlier run's
         // file.
         t.StartPreview("again");
         t.Cancel();
     },
     [](PreviewSequences& t) {
         ExpectABackInSceneA(t);
         EXPECT_EQ(t.RunningCab(), t.Ir("a.wav"));
         EXPECT_EQ(ReadFileText(t.Ir("a.wav")), Impulse(1000));
     }},
    {"ChoiceOfAnotherFile",
     [](PreviewSequences& t) {
         t.StartPreview();
         // The choice goes to the very node and index the preview holds, so it takes over from the
         // preview. The cancel that follows must not bring a.wav back over it.
         t.SendTo({{"type", "updateNodeResource"}, {"nodeId", "cab"}, {"resourceType", "ir"},
                   {"filePath", PathToUtf8(t.Ir("c.wav"))}, {"resourceIndex", 0}});
         t.Cancel();
     },
     ExpectChoice([](const GraphNode* cab) { return BindsFileNamed(cab, "c.wav"); })},
    {"ChoiceOfAnImportedResource",
     [](PreviewSequences& t) {
         t.StartPreview();
         t.SendTo({{"type", "importRemoteResource"}, {"resourceType", "ir"}, {"resourceId", "remote-c"},
                   {"fileName", "c.wav"}, {"data", Base64(ReadFileText(t.Ir("c.wav")))}});
         // The import brings in the id "remote-c" and this message then binds it, so the choice is
         // checked by resource id and not by file name.
         t.SendTo({{"type", "updateNodeResource"}, {"nodeId", "cab"}, {"resourceType", "ir"},
                   {"resourceId", "remote-c"}, {"resourceIndex", 0}});
         t.Cancel();
     },
     ExpectChoice([](const GraphNode* cab) {
         return cab != nullptr && cab->resources.size() == 1 && cab->resources[0].resourceId == "remote-c";
     })},
    {"ChoiceSavedToTheLibraryWithTheNode",
     [](PreviewSequences& t) {
         t.StartPreview();
         // With a node id and an index, this message both records the resource and binds it on
         // cab. LibraryRecordOfThePreviewFile sends neither, and there the preview's own cancel
         // still restores a.wav.
         t.SendTo({{"type", "saveLocalLibraryResource"}, {"resourceType", "ir"}, {"resourceId", "local-c"},
                   {"filePath", PathToUtf8(t.Ir("c.wav"))}, {"nodeId", "cab"}, {"resourceIndex", 0}});
         t.Cancel();
     },
     ExpectChoice([](const GraphNode* cab) {
         return cab != nullptr && cab->resources.size() == 1 && cab->resources[0].resourceId == "local-c";
     })},
    {"ChoiceOfLoadIR",
     [](PreviewSequences& t) {
         t.StartPreview();
         t.SendTo({{"type", "loadIR"}, {"path", PathToUtf8(t.Ir("c.wav"))}});
         t.Cancel();
     },
     ExpectChoice([](const GraphNode* cab) { return BindsFileNamed(cab, "c.wav"); })},
    {"HostStateRestored",
     [](PreviewSequences& t) {
         // The state is read before the preview starts, then its preset is exchanged for one on
         // c.wav. Restoring it in the middle of the preview counts as a choice, so c.wav must
         // stay.
         json state = json::parse(t.Live().GetState());
         Preset chosen = t.Rig();
         chosen.scenes[0].graph = CabGraph(t.Ir("c.wav"));
         chosen.graph = chosen.scenes[0].graph;
         state["preset"] = json::parse(SerializePreset(chosen));
         t.StartPreview();
         t.Live().SetState(state.dump());
         t.Cancel();
     },
     ExpectChoice([](const GraphNode* cab) { return BindsFileNamed(cab, "c.wav"); })},
    {"NodeReplacedByOneThatTakesNoFile",
     [](PreviewSequences& t) {
         t.StartPreview();
         t.SendTo({{"type", "replaceSignalPathNode"}, {"nodeId", "cab"}, {"newEffectType", kSimpleCabTypeKey}});
         t.Cancel();
     },
     ExpectChoice([](const GraphNode* cab) {
         return cab != nullptr && cab->type == kSimpleCabTypeKey && cab->resources.empty();
     })},
    {"NodeRemoved",
     [](PreviewSequences& t) {
         t.StartPreview();
         // The cancel must not bring back the node in order to restore its binding: the predicate
         // holds only when cab is absent from both the scene and the running graph.
         t.SendTo({{"type", "deleteSignalPathNode"}, {"nodeId", "cab"}});
         t.Cancel();
     },
     ExpectChoice([](const GraphNode* cab) { return cab == nullptr; })},
    {"LibraryRecordOfThePreviewFile",
     [](PreviewSequences& t) {
         t.StartPreview();
         t.SendTo({{"type", "saveLocalLibraryResource"}, {"resourceType", "ir"}, {"resourceId", "kept-preview"},
                   {"filePath", PathToUtf8(t.previewFile)}});
         t.Cancel();
     },
     [](PreviewSequences& t) {
         const std::optional<ResourceLibraryEntry> kept = t.Live().GetResourceLibraryIndex().Find("ir", "kept-preview");
         ASSERT_TRUE(kept.has_value());
         // The preview file is already gone here, so reading the same bytes through the record's
         // path shows that the library does not depend on that file.
         EXPECT_EQ(ReadFileText(kept->filePath), t.previewBytes) << "the library keeps a copy of its own";
         ExpectABackInSceneA(t);
     }},
    {"LibraryRecordUpdatedToThePreviewFile",
     [](PreviewSequences& t) {
         t.SendTo({{"type", "saveLocalLibraryResource"}, {"resourceType", "ir"}, {"resourceId", "local-u"},
                   {"filePath", PathToUtf8(t.Ir("c.wav"))}});
         t.StartPreview();
         // As for a new record, but an existing one is pointed at the preview file. The
         // expectations also check c.wav's contents, since an update could otherwise write the new
         // bytes into the file the record had before.
         t.SendTo({{"type", "updateLibraryResource"}, {"resourceType", "ir"}, {"resourceId", "local-u"},
                   {"filePath", PathToUtf8(t.previewFile)}});
         t.Cancel();
     },
     [](PreviewSequences& t) {
         const std::optional<ResourceLibraryEntry> kept = t.Live().GetResourceLibraryIndex().Find("ir", "local-u");
         ASSERT_TRUE(kept.has_value());
         EXPECT_EQ(ReadFileText(kept->filePath), t.previewBytes) << "the library keeps a copy of its own";
         EXPECT_EQ(ReadFileText(t.Ir("c.wav")), Impulse(3000)) << "the record's earlier file is left alone";
         ExpectABackInSceneA(t);
     }},
    {"PagesCopySavedWhileThePreviewPlaysOnThenCancel",
     [](PreviewSequences& t) {
         t.StartPreview();
         // This save carries the page's text, which names the preview file, instead of leaving the
         // controller to save its own preset. The file must still get a.wav, and the preview must
         // go on.
         t.SendTo({{"type", "savePreset"}, {"name", "Rig"}, {"presetId", "rig"}, {"preset", t.PageCopy()}});
         EXPECT_EQ(t.RunningCab(), t.previewFile) << "the preview plays on";
         EXPECT_EQ(t.SceneCab("scene-1"), t.previewFile) << "and the current preset says so";
         t.Cancel();
     },
     [](PreviewSequences& t) {
         ExpectABackInSceneA(t);
         EXPECT_EQ(t.RunningCab(), t.Ir("a.wav"));
         EXPECT_EQ(t.SavedCab("rig", "scene-1"), t.Ir("a.wav"));
     }},
    {"PagesCopySavedWithAnotherScene",
     [](PreviewSequences& t) {
         t.StartPreview("t1");
         // No cancel is sent. The shared checks still want the preview inactive and its file gone,
         // so this save with scene B has to end it.
         t.SendTo({{"type", "savePreset"}, {"name", "Rig"}, {"presetId", "rig"}, {"sceneId", "scene-2"},
                   {"preset", t.PageCopy()}});
     },
     [](PreviewSequences& t) {
         ExpectABackInSceneA(t);
         EXPECT_EQ(t.SavedCab("rig", "scene-1"), t.Ir("a.wav"));
         EXPECT_EQ(t.SavedCab("rig", "scene-2"), t.Ir("b.wav"));
     }},
    {"CopyKeptFromAnEarlierPreviewLoadedInAnotherSceneThenCancelThenSave",
     [](PreviewSequences& t) {
         t.StartPreview("t1");
         const fs::path first = t.previewFile;
         // The kept copy names the first preview's file in another spelling, and the second
         // preview deletes that file. The copy must still be traced back to a.wav, which neither
         // comparing text nor finding the file on disk could do.
         const json kept = Respelled(t.PageCopy(), first, RelativeSpelling(first));
         t.StartPreview("t2");
         EXPECT_FALSE(fs::exists(first));
         t.SendTo({{"type", "loadPreset"}, {"preset", kept}, {"sceneId", "scene-2"}});
         t.Cancel();
         t.SendTo({{"type", "savePreset"}, {"name", "Rig"}, {"presetId", "rig"}});
     },
     [](PreviewSequences& t) {
         ExpectABackInSceneA(t);
         EXPECT_EQ(t.RunningCab(), t.Ir("b.wav"));
         EXPECT_EQ(t.SavedCab("rig", "scene-1"), t.Ir("a.wav"));
         EXPECT_EQ(t.SavedCab("rig", "scene-2"), t.Ir("b.wav"));
         // Nothing may be reported as left out, since the replaced binding is still known. The
         // streamed front() is evaluated only when the check fails, when the list is not empty.
         EXPECT_TRUE(t.Errors().empty()) << t.Errors().front().dump();
     }},
    {"CopyKeptAcrossARestartLoadedThenSaved",
     [](PreviewSequences& t) {
         t.StartPreview("t1");
         const json kept = t.PageCopy();
         Preset other = t.Rig();
         other.id = "other";
         // Another preset becomes current before the restart, so the state carried over holds
         // nothing of the previewed rig. The kept copy is then the only thing that still names the
         // preview file.
         t.Load(other, "scene-2");
         t.Restart();
         t.SendTo({{"type", "loadPreset"}, {"preset", kept}, {"sceneId", "scene-1"}});
         t.SendTo({{"type", "savePreset"}, {"name", "Rig"}, {"presetId", "rig"}});
     },
     [](PreviewSequences& t) {
         // No preview of this run wrote the file: the binding is left out, and the page hears so.
         ASSERT_EQ(t.Errors().size(), 1u);
         EXPECT_EQ(t.Errors()[0].value("message", ""), "Preview files left out");
         EXPECT_NE(t.Errors()[0].value("detail", "").find(PathToUtf8(t.previewFile.filename())), std::string::npos);
         // An empty path here means that the preset was saved and cab has no file; a failed save
         // would give the "<not saved>" placeholder instead.
         EXPECT_EQ(t.SavedCab("rig", "scene-1"), fs::path());
         EXPECT_EQ(t.SavedCab("rig", "scene-2"), t.Ir("b.wav"));
         EXPECT_EQ(t.RunningCab(), fs::path());
     }},
    {"AnotherNodePointedAtThePreviewFileThenSaveThenCancel",
     [](PreviewSequences& t) {
         t.Load(t.RigWithTwoCabs(), "scene-1");
         t.StartPreview();
         // The "/./" makes the text differ from previewFile while it still names the same file, so
         // the message has to be recognised by the file and not by its spelling.
         const std::string spelled = PathToUtf8(t.previewFile.parent_path()) + "/./" + PathToUtf8(t.previewFile.filename());
         t.SendTo({{"type", "updateNodeResource"}, {"nodeId", "cab2"}, {"resourceType", "ir"},
                   {"filePath", spelled}, {"resourceIndex", 0}});
         EXPECT_EQ(t.RunningCab(), t.previewFile) << "the preview plays on";
         t.SendTo({{"type", "savePreset"}, {"name", "Rig"}, {"presetId", "rig"}});
         t.Cancel();
     },
     [](PreviewSequences& t) {
         // The other node took what the preview replaced.
         EXPECT_EQ(t.SavedCab("rig", "scene-1", "cab2"), t.Ir("a.wav"));
         EXPECT_EQ(t.SceneCab("scene-1", "cab2"), t.Ir("a.wav"));
         EXPECT_EQ(t.RunningCab("cab2"), t.Ir("a.wav"));
         ExpectABackInSceneA(t);
         EXPECT_EQ(t.RunningCab(), t.Ir("a.wav"));
     }},
    {"PagesCopyAddedAsAnotherSlotThenCancel",
     [](PreviewSequences& t) {
         t.StartPreview();
         json copy = t.PageCopy();
         // The copy gets the id that the message uses, and RunningSlot finds the new slot under
         // it. The previewed slot keeps its own id, so both can play side by side.
         copy["id"] = "side";
         t.SendTo({{"type", "addActivePreset"}, {"presetId", "side"}, {"preset", copy}});
         // The slot beside the previewed one plays what the preview replaced, not its file.
         const auto* side = t.RunningSlot("side");
         ASSERT_NE(side, nullptr);
         EXPECT_EQ(PreviewSequences::CabFile(side->graph.GetDefinition()), t.Ir("a.wav"));
         EXPECT_EQ(t.RunningCab(), t.previewFile);
         t.Cancel();
     },
     ExpectABackInSceneA},
    {"CompositeSavedFromACopyKeptDuringAnInnerPreview",
     [](PreviewSequences& t) {
         t.SaveBox();
         t.SendTo({{"type", "enterCompositeEditMode"}, {"compositeId", "box"}});
         t.StartPreview();
         CompositeEffectDefinition kept = *t.Live().GetCompositeLibrary().FindDefinition("box");
         // Stands for a definition the page kept while the inner preview played: its graph names
         // the preview file. It is sent only after edit mode was left without saving, and no
         // cancel follows, so the preview must be over without one.
         kept.innerGraph = CabGraph(t.previewFile);
         t.SendTo({{"type", "exitCompositeEditMode"}, {"save", false}});
         t.SendTo({{"type", "saveCompositeDefinition"}, {"definition", DefinitionJson(kept)}});
     },
     [](PreviewSequences& t) {
         const CompositeEffectDefinition* box = t.Live().GetCompositeLibrary().FindDefinition("box");
         ASSERT_NE(box, nullptr);
         EXPECT_EQ(PreviewSequences::CabFile(box->innerGraph), t.Ir("d.wav"));
     }},
    {"CancelOfASlotThePreviewAddedKeepsTheIndexOfOneSetBehindIt",
     [](PreviewSequences& t) {
         Preset bare = t.Rig();
         bare.id = "bare";
         for (PresetScene& scene : bare.scenes)
             scene.graph = CabGraph({});
         bare.graph = bare.scenes[0].graph;
         t.Load(bare, "scene-1");
         t.StartPreview();
         // The preview has added index 0 to a node without bindings, and this sets index 1 behind
         // it. The cancel must turn [preview, b] into [empty, b]: removing the first entry would
         // move b to index 0 and change its role.
         t.SendTo({{"type", "updateNodeResource"}, {"nodeId", "cab"}, {"resourceType", "ir"},
                   {"filePath", PathToUtf8(t.Ir("b.wav"))}, {"resourceIndex", 1}});
         t.Cancel();
         t.SendTo({{"type", "savePreset"}, {"name", "Bare"}, {"presetId", "bare"}});
     },
     [](PreviewSequences& t) {
         const std::vector<ResourceBinding> expected{{}, {.resourceType = "ir", .filePath = t.Ir("b.wav")}};
         EXPECT_EQ(t.Live().GetCurrentPreset()->FindScene("scene-1")->graph.FindNode("cab")->resources, expected);
         const auto* slot = t.RunningSlot();
         ASSERT_NE(slot, nullptr);
         EXPECT_EQ(slot->graph.GetDefinition().FindNode("cab")->resources, expected);
         // b is the second impulse response, as the user set it: never played as the first.
         const EffectProcessor* cab = slot->graph.GetNodeProcessor("cab");
         ASSERT_NE(cab, nullptr);
         EXPECT_EQ(cab->GetResourcePath(), fs::path());
         const std::optional<Preset> saved = t.Saved("bare");
         ASSERT_TRUE(saved.has_value());
         EXPECT_EQ(saved->FindScene("scene-1")->graph.FindNode("cab")->resources, expected);
     }},
    {"AnotherPresetWithoutAnIdLoaded",
     [](PreviewSequences& t) {
         Preset first = t.Rig();
         // Both presets have an empty id, so comparing ids cannot show that another preset was
         // loaded. If the cancel took them for the same one, it would put a.wav over the second
         // preset's c.wav.
         first.id.clear();
         t.Load(first, "scene-1");
         t.StartPreview();
         Preset second = t.Rig();
         second.id.clear();
         second.scenes[0].graph = CabGraph(t.Ir("c.wav"));
         second.graph = second.scenes[0].graph;
         t.Load(second, "scene-1");
         t.Cancel();
     },
     ExpectChoice([](const GraphNode* cab) { return BindsFileNamed(cab, "c.wav"); })},
};

TEST_P(PreviewSequenceTable, NothingStoredNamesThePreviewAndItEndsOnlyItself) {
    Load(Rig(), "scene-1");
    ASSERT_EQ(SceneCab("scene-1"), Ir("a.wav"));
    GetParam().run(*this);
    // A failed ASSERT inside a sequence or a helper leaves just that function. Stopping here keeps
    // the later checks from reporting on a sequence that broke off halfway.
    if (HasFatalFailure())
        return;
    EXPECT_FALSE(Live().GetRemoteResourcePreview().IsActive());
    // Comes before the row's expectations, so those run when the preview file is already gone and
    // cannot pass by reading it.
    EXPECT_FALSE(previewFile.empty() || fs::exists(previewFile)) << previewFile;
    ExpectEveryStoredFileExists();
    GetParam().expect(*this);
}

INSTANTIATE_TEST_SUITE_P(ResourcePreview, PreviewSequenceTable, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

// A preview has the bound of what the library reads, so whatever plays as a preview can be kept.
// A larger one is refused before anything is written and changes nothing; a file in the preview
// folder past the bound is refused by a save as too large, not as missing.
TEST_F(PreviewSequences, APreviewPastTheLibraryReadBoundIsRefusedAndWhatPlaysCanBeKept) {
    Load(Rig(), "scene-1");
    StartPreview("playing");
    const std::string playingBytes = previewBytes;
    const fs::path previews = GetPreviewFolder(GetUserDataRoot());
    sandbox.host.ClearPostedTexts();
    // The text as the page sends it, written out here (the JSON library takes long over 90 MB):
    // base64 of one byte past the real bound.
    std::string big = R"({"type": "previewRemoteResource", "resourceType": "ir", "tempResourceId": "big", )"
                      R"("nodeId": "cab", "resourceIndex": 0, "data": ")";
    // The integer division rounds up to whole groups of four characters: a bound of 10 would give
    // (10 + 1 + 2) / 3 * 4 = 16. Without padding that decodes to 12 bytes, so the size stays past
    // the bound. The last characters close the string and the object.
    big.append((kMaxResourceDataBytes + 1 + 2) / 3 * 4, 'A').append("\"}");
    Live().HandleMessage(big);
    // Compares the whole list of messages, so the refusal may post this one error and nothing
    // else.
    EXPECT_EQ(sandbox.host.Messages(), (std::vector<json>{{{"type", "error"},
                                                           {"message", "Preview failed"},
                                                           {"detail", "The resource is larger than 64 MB"}}}));
    EXPECT_NE(ReadFileText(GetSessionLogPath(GetUserDataRoot())).find("Preview failed: The resource is larger than 64 MB"),
              std::string::npos);
    EXPECT_TRUE(Live().GetRemoteResourcePreview().IsActive());
    EXPECT_EQ(Live().GetRemoteResourcePreview().File(), previewFile);
    EXPECT_EQ(RunningCab(), previewFile) << "the playing preview goes on";
    // The one file is that of the preview still playing; a second would mean that the refused data
    // had reached the disk.
    EXPECT_EQ(std::distance(fs::directory_iterator(previews), fs::directory_iterator()), 1) << "nothing written";

    sandbox.host.ClearPostedTexts();
    SendTo({{"type", "saveLocalLibraryResource"}, {"resourceType", "ir"}, {"filePath", PathToUtf8(previewFile)}});
    const std::vector<json> imported = Replies("resourceImported");
    ASSERT_EQ(imported.size(), 1u) << json(Types()).dump();
    const fs::path kept = PathFromUtf8(imported[0].value("filePath", ""));
    EXPECT_FALSE(IsInPreviewFolder(previews, kept)) << kept;
    EXPECT_EQ(ReadFileText(kept), playingBytes);

    const fs::path planted = previews / "preview_planted.wav";
    WriteFileText(planted, "");
    // Sets the size without building a buffer that large in memory. The planted file is past the
    // bound but exists, which is what separates "too large" from "missing".
    fs::resize_file(planted, kMaxResourceDataBytes + 1);
    sandbox.host.ClearPostedTexts();
    SendTo({{"type", "saveLocalLibraryResource"}, {"resourceType", "ir"}, {"filePath", PathToUtf8(planted)}});
    EXPECT_EQ(Replies("resourceImportFailed"), (std::vector<json>{{{"type", "resourceImportFailed"},
                                                                   {"message", "Local resource save failed"},
                                                                   {"detail", "Selected file is larger than 64 MB"}}}));
    // The one entry comes from the earlier save of the playing preview; the refused file must not
    // have added another.
    EXPECT_EQ(Live().GetResourceLibraryIndex().GetAll().size(), 1u);
    Cancel();
}

// A preview request that is refused is checked whole before anything changes: the preview that
// plays goes on (and a cancel still ends it), nothing starts bound to nothing, no file is left
// behind, and the page hears why.
TEST_F(PreviewSequences, ARefusedPreviewChangesNothing) {
    // `change` is laid over a valid request and `reason` is a part of the expected detail text, so
    // a case need not spell out the whole message.
    struct Refused {
        const char* name;
        json change;
        const char* reason;
    };
    // The node has one binding, at index 0, with or without a preview, because a preview at index
    // 0 replaces it. Index 1 would be the next free place, so 5 leaves a gap. The second case
    // starts at the first index out of range and leaves the number out of its reason, as it comes
    // from a constant.
    const Refused cases[] = {
        {"a gap behind the node's one binding", {{"resourceIndex", 5}}, "Resource index 5 would leave a gap"},
        {"past the most bindings a node takes", {{"resourceIndex", kMaxNodeResourceBindings}}, "is out of range"},
        {"far past it", {{"resourceIndex", 1000}}, "Resource index 1000 is out of range"},
        {"a negative index", {{"resourceIndex", -1}}, "Resource index -1 is out of range"},
        {"a node that is not there", {{"nodeId", "ghost"}}, "No node 'ghost'"},
    };
    const fs::path temp = GetPreviewFolder(GetUserDataRoot());
    const auto filesInTemp = [&] {
        std::error_code ignored;
        // With an error code, a folder that does not exist gives the end iterator and so a count
        // of 0 instead of an exception.
        return std::distance(fs::directory_iterator(temp, ignored), fs::directory_iterator());
    };
    for (const Refused& c : cases) {
        for (const bool earlier : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (earlier ? " during a preview" : ""));
            Load(Rig(), "scene-1");
            // Forgets the path of the round before, whose file is deleted by now. Without this the
            // existence check further down would fail in the round that starts no preview.
            previewFile.clear();
            if (earlier)
                StartPreview("earlier");
            const PreviewPlace place = controller.GetRemoteResourcePreview().Place();
            const auto files = filesInTemp();
            ClearReplies();

            json request = Preview("refused");
            // update overwrites keys that are already there, so the request differs from a valid
            // one in the case's key alone and the refusal can be put down to it.
            request.update(c.change);
            SendTo(request);
            ASSERT_EQ(Errors().size(), 1u);
            EXPECT_EQ(Errors()[0].value("message", ""), "Preview failed");
            EXPECT_NE(Errors()[0].value("detail", "").find(c.reason), std::string::npos) << Errors()[0].dump();
            EXPECT_EQ(filesInTemp(), files);
            EXPECT_EQ(controller.GetRemoteResourcePreview().IsActive(), earlier);
            // The place must be the same as before the request, so a refusal that half moves the
            // preview to the new node or index is noticed even if its file still plays.
            EXPECT_EQ(controller.GetRemoteResourcePreview().Place(), place);
            EXPECT_EQ(RunningCab(), earlier ? previewFile : Ir("a.wav"));
            EXPECT_TRUE(previewFile.empty() || fs::exists(previewFile));

            // Sent in both rounds: with an earlier preview it must end that one, and without one
            // it must leave a.wav playing.
            Cancel();
            EXPECT_EQ(RunningCab(), Ir("a.wav"));
            EXPECT_FALSE(controller.GetRemoteResourcePreview().IsActive());
            EXPECT_EQ(filesInTemp(), 0);
        }
    }
}

// A file that something stored names is never written over, whatever id a preview brings: an
// earlier start may have left a preset naming the name a preview of this id takes first.
TEST_F(PreviewSequences, APreviewNeverWritesOverAFileAnythingBinds) {
    // The name a preview with the id "shared" takes first, occupied in advance. Its level of 7
    // differs from the preview's 5006, so an overwrite would show in the contents.
    const fs::path taken = GetPreviewFolder(GetUserDataRoot()) / MakePreviewFileName("shared", "ir");
    fs::create_directories(taken.parent_path());
    WriteFileText(taken, Impulse(7));
    Preset old = Rig();
    old.id = "old";
    old.scenes[0].graph = CabGraph(taken);
    old.graph = old.scenes[0].graph;
    fs::create_directories(sandbox.UserPresets());
    // The preset is stored but never loaded here, so neither the current preset nor a running slot
    // names the taken file; the binding exists just in old.json.
    ASSERT_TRUE(SavePresetFile(old, sandbox.UserPresets() / "old.json"));

    Load(Rig(), "scene-1");
    StartPreview("shared");
    EXPECT_NE(previewFile, taken);
    EXPECT_EQ(ReadFileText(taken), Impulse(7));
    // The same id again on the same node: a new file, the earlier one goes.
    const fs::path first = previewFile;
    StartPreview("shared");
    EXPECT_NE(previewFile, first);
    EXPECT_FALSE(fs::exists(first));
    Cancel();
    // Two previews have come and gone under the same id, and the taken file must have outlived the
    // removal of both of their files.
    EXPECT_EQ(ReadFileText(taken), Impulse(7));
    EXPECT_EQ(SceneCab("scene-1"), Ir("a.wav"));
}

} // namespace
} // namespace guitarfx::testing
