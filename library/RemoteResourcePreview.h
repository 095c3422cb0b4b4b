#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/CompositeEffectDefinition.h"
#include "engine/GraphDefinition.h"
#include "engine/Preset.h"

namespace guitarfx {

// Where a preview began. Leaving it (another preset, scene or composite edit mode) ends the
// preview; only there is the binding it replaced put back.
struct PreviewPlace {
    std::string slotId;      // the mixer slot that plays the previewed preset
    std::string sceneId;
    std::string compositeId; // the composite being edited, empty outside composite edit mode
    std::string nodeId;      // empty: the file is bound nowhere
    int resourceIndex = 0;

    bool operator==(const PreviewPlace&) const = default;
};

// Whether a copy keeps naming the file of the preview that still plays: the current preset saved
// from the page's copy does (the preview plays on in it, and the file written takes StoredForm).
enum class RunningPreviewFile { PutBack, Keep };

// What TakeBack did to a binding.
enum class PreviewFileOutcome {
    Kept,    // it names no preview file (or the running one, kept)
    PutBack, // it names a file a preview of this run wrote: now what that preview replaced
    LeftOut, // it names a file in the preview folder that no preview of this run wrote: now unset
};

// A page resource tried on a node: a temporary file bound in one slot of one node, and the binding
// it replaced there. It is temporary state: what is stored takes the replaced binding
// (PutBackEverywhere), never the file, and ending the preview deletes the file. Every preview of
// the run leaves a record of its file and the binding it replaced, so a copy of a preset the page
// kept from an earlier preview is given that binding back too.
class RemoteResourcePreview {
public:
    explicit RemoteResourcePreview(std::filesystem::path folder = {}) : folder(std::move(folder)) {}
    RemoteResourcePreview(const RemoteResourcePreview&) = delete;
    RemoteResourcePreview& operator=(const RemoteResourcePreview&) = delete;
    // The file of a preview still going is deleted.
    ~RemoteResourcePreview();

    void SetFolder(std::filesystem::path value) { folder = std::move(value); }
    const std::filesystem::path& Folder() const { return folder; }

    // Writes the bytes aside into a file of their own: MakePreviewFileName's name, or with "-2",
    // "-3", ... before the extension while that name is on disk or was used by this preview before.
    // So a preview never writes over a file that something binds. Empty when it cannot be written.
    std::filesystem::path WriteFile(const std::string& tempResourceId, const std::string& resourceType,
                                    std::string_view bytes);
    // Deletes a file WriteFile wrote that never became the preview's (its binding was refused).
    void DiscardFile(const std::filesystem::path& file) const;

    bool IsActive() const { return active; }
    const PreviewPlace& Place() const { return place; }
    const std::string& ResourceType() const { return resourceType; }
    const std::filesystem::path& File() const { return file; }
    // The binding the preview replaced; none when the preview added that slot to the node.
    const std::optional<ResourceBinding>& Replaced() const { return replaced; }

    // The slot that played the previewed preset now plays under another id: the place follows it.
    void FollowSlot(const std::string& from, const std::string& to) {
        if (active && place.compositeId.empty() && !from.empty() && place.slotId == from)
            place.slotId = to;
    }
    // Whether a preview at `at` continues this one: then it keeps what this one replaced.
    bool Continues(const PreviewPlace& at) const { return active && place == at; }
    // Makes `newFile`, already bound at `at`, the preview. `node` is the node as it was before that
    // binding (null when there was none). A preview that continues keeps the binding the first one
    // replaced and deletes its own earlier file, which nothing binds any more.
    void Begin(const PreviewPlace& at, const std::string& type, const std::filesystem::path& newFile,
               const GraphNode* node);

    // Whether the node binds the preview's file in the preview's slot.
    bool IsBoundIn(const GraphNode& node) const;
    // The node's slot given back what the preview replaced, when it still holds the preview's file;
    // false, with the node unchanged, otherwise.
    bool PutBack(GraphNode& node) const;
    // A binding that names a preview file, however the path is spelled, given back what the preview
    // that wrote the file replaced (unset where that preview added the slot); one into the preview
    // folder that no preview of this run wrote (a copy kept across a restart) is unset.
    PreviewFileOutcome TakeBack(ResourceBinding& binding, RunningPreviewFile running = RunningPreviewFile::PutBack) const;
    // TakeBack for every binding (a copy the page sent back, another scene): what is stored never
    // names a preview file. An unset binding keeps its place where a set one follows, so every
    // binding keeps its index. Returns the files left out.
    std::vector<std::filesystem::path> PutBackEverywhere(GraphDefinition& graph,
                                                         RunningPreviewFile running = RunningPreviewFile::PutBack) const;
    // A preset: its working graph, its scenes and the chain it carries.
    std::vector<std::filesystem::path> PutBackEverywhere(Preset& preset,
                                                         RunningPreviewFile running = RunningPreviewFile::PutBack) const;
    std::vector<std::filesystem::path> PutBackEverywhere(CompositeEffectDefinition& definition) const;
    // The preset as it is stored: a copy with the replaced bindings in place of preview files.
    Preset StoredForm(const Preset& preset) const;

    // Deletes the file and forgets the preview, but not the binding it replaced; nothing else changes.
    void End();

    // A file directly in the preview folder: such files go away, so nothing may keep naming one.
    bool IsPreviewFile(const std::filesystem::path& path) const;

private:
    static void Restore(std::vector<ResourceBinding>& bindings, std::size_t index,
                        const std::optional<ResourceBinding>& previous);

    std::filesystem::path folder;
    bool active = false;
    PreviewPlace place;
    std::string resourceType;
    std::filesystem::path file;
    std::optional<ResourceBinding> replaced;
    // Every file name this preview wrote: none is written twice in a run, so a copy of a preset
    // that still names an ended preview's file never gets other bytes.
    std::set<std::string> usedNames;
    // Each file a preview of this run bound (NormalisedFilePath), with the binding it replaced.
    std::map<std::filesystem::path, std::optional<ResourceBinding>> replacedByFile;
};

} // namespace guitarfx
