/*
 * Lets a temporary file stand in for a node's binding and undoes that wherever the file is named.
 * WriteFile produces the file, the caller binds it, and Begin records what it replaced. From then
 * on PutBack repairs the node at the preview's place, while PutBackEverywhere and StoredForm
 * repair whole graphs and copies by looking the path up in the record. End deletes the file and
 * clears the running state, but the record and the used names last as long as the object, so late
 * copies can still be repaired.
 */
#include "library/RemoteResourcePreview.h"

#include <algorithm>
#include <system_error>

#include "engine/PathText.h"
#include "library/ResourceData.h"
#include "platform/AtomicFileWriter.h"
#include "storage/FileUtilities.h"

namespace guitarfx {

namespace fs = std::filesystem;

RemoteResourcePreview::~RemoteResourcePreview() {
    if (active)
        DiscardFile(file);
}

fs::path RemoteResourcePreview::WriteFile(const std::string& tempResourceId, const std::string& type,
                                          std::string_view bytes) {
    const fs::path name = PathFromUtf8(MakePreviewFileName(tempResourceId, type));
    const std::string stem = PathToUtf8(name.stem());
    const std::string extension = PathToUtf8(name.extension());
    // A name on disk, even a dangling link, is taken; one that cannot be looked at is left to the
    // write, which then fails.
    const auto taken = [&](const std::string& candidateStem) {
        const std::string candidate = candidateStem + extension;
        std::error_code error;
        const fs::file_type kind = fs::symlink_status(folder / PathFromUtf8(candidate), error).type();
        // Ending a preview deletes its file, so the disk alone would offer that name again;
        // usedNames still refuses it.
        return usedNames.count(candidate) != 0 || (kind != fs::file_type::not_found && kind != fs::file_type::none);
    };
    const fs::path candidate = folder / PathFromUtf8(MakeUnusedName(stem, taken) + extension);
    // Written beside its name and renamed in: the file is whole before anything binds it.
    if (!WriteFileAtomically(candidate, bytes))
        return {};
    // Recorded only after a successful write, so a failed attempt does not use up the name.
    usedNames.insert(PathToUtf8(candidate.filename()));
    return candidate;
}

void RemoteResourcePreview::DiscardFile(const fs::path& path) const {
    // The error code overload keeps remove from throwing, which matters because the destructor
    // comes through here.
    std::error_code ignored;
    if (!path.empty())
        fs::remove(path, ignored);
}

void RemoteResourcePreview::Begin(const PreviewPlace& at, const std::string& type, const fs::path& newFile,
                                  const GraphNode* node) {
    // This must be asked before place and active change below. If preview P1 replaced binding A
    // and P2 follows at the same place, the node now holds P1, yet replaced stays A, and both
    // files are recorded with A.
    if (Continues(at)) {
        if (file != newFile)
            DiscardFile(file);
    } else {
        const auto index = static_cast<std::size_t>(at.resourceIndex);
        // Stays empty when the node had no binding at that index, which later means that the slot
        // is to be removed rather than refilled.
        replaced.reset();
        if (node != nullptr && at.resourceIndex >= 0 && index < node->resources.size())
            replaced = node->resources[index];
        place = at;
    }
    active = true;
    resourceType = type;
    file = newFile;
    // The normalised path is the key, so TakeBack finds the file under another spelling. An entry
    // with an empty value still counts as a file of this run.
    replacedByFile[NormalisedFilePath(newFile)] = replaced;
}

bool RemoteResourcePreview::IsBoundIn(const GraphNode& node) const {
    const auto index = static_cast<std::size_t>(place.resourceIndex);
    if (!active || place.resourceIndex < 0 || index >= node.resources.size())
        return false;
    const ResourceBinding& binding = node.resources[index];
    // A binding with a library id is not the preview's, even with the same path. The node's own id
    // is not compared, so the caller must pass the node the place names.
    return binding.resourceId.empty() && binding.filePath == file;
}

// The index must be within the list; PutBack makes sure of it through IsBoundIn. With nothing to
// restore, [A, preview] becomes [A], while [preview, B] becomes [unset, B].
void RemoteResourcePreview::Restore(std::vector<ResourceBinding>& bindings, std::size_t index,
                                    const std::optional<ResourceBinding>& previous) {
    if (previous) {
        bindings[index] = *previous;
        return;
    }
    // An unset binding holds the place of those behind it; at the end it is dropped.
    bindings[index] = ResourceBinding{};
    while (!bindings.empty() && !bindings.back().IsSet())
        bindings.pop_back();
}

bool RemoteResourcePreview::PutBack(GraphNode& node) const {
    if (!IsBoundIn(node))
        return false;
    Restore(node.resources, static_cast<std::size_t>(place.resourceIndex), replaced);
    return true;
}

PreviewFileOutcome RemoteResourcePreview::TakeBack(ResourceBinding& binding, RunningPreviewFile running) const {
    if (binding.filePath.empty())
        return PreviewFileOutcome::Kept;
    const fs::path key = NormalisedFilePath(binding.filePath);
    // The record is consulted before the folder test, so a file of an ended preview still gives
    // back its binding although it is no longer on disk.
    if (const auto found = replacedByFile.find(key); found != replacedByFile.end()) {
        if (running == RunningPreviewFile::Keep && active && key == NormalisedFilePath(file))
            return PreviewFileOutcome::Kept;
        binding = found->second.value_or(ResourceBinding{});
        return PreviewFileOutcome::PutBack;
    }
    if (!IsPreviewFile(binding.filePath))
        return PreviewFileOutcome::Kept;
    binding = ResourceBinding{};
    return PreviewFileOutcome::LeftOut;
}

std::vector<fs::path> RemoteResourcePreview::PutBackEverywhere(GraphDefinition& graph, RunningPreviewFile running) const {
    std::vector<fs::path> leftOut;
    for (GraphNode& node : graph.nodes) {
        bool changed = false;
        for (ResourceBinding& binding : node.resources) {
            // Copied before the call, because TakeBack may overwrite the binding and its path with
            // it.
            const fs::path named = binding.filePath;
            const PreviewFileOutcome outcome = TakeBack(binding, running);
            changed = changed || outcome != PreviewFileOutcome::Kept;
            if (outcome == PreviewFileOutcome::LeftOut)
                leftOut.push_back(named);
        }
        // Trimmed after the loop, since removing elements would upset the iteration, and only in a
        // changed node, so other nodes keep their trailing unset bindings.
        while (changed && !node.resources.empty() && !node.resources.back().IsSet())
            node.resources.pop_back();
    }
    return leftOut;
}

std::vector<fs::path> RemoteResourcePreview::PutBackEverywhere(Preset& preset, RunningPreviewFile running) const {
    std::vector<fs::path> leftOut = PutBackEverywhere(preset.graph, running);
    std::vector<GraphDefinition*> graphs;
    for (PresetScene& scene : preset.scenes)
        graphs.push_back(&scene.graph);
    if (preset.globalSignalChain) {
        graphs.push_back(&preset.globalSignalChain->preChainGraph);
        graphs.push_back(&preset.globalSignalChain->postChainGraph);
    }
    for (GraphDefinition* graph : graphs) {
        for (fs::path& named : PutBackEverywhere(*graph, running)) {
            // The working graph is a copy of a scene's: a file is named once.
            if (std::find(leftOut.begin(), leftOut.end(), named) == leftOut.end())
                leftOut.push_back(std::move(named));
        }
    }
    return leftOut;
}

std::vector<fs::path> RemoteResourcePreview::PutBackEverywhere(CompositeEffectDefinition& definition) const {
    return PutBackEverywhere(definition.innerGraph);
}

Preset RemoteResourcePreview::StoredForm(const Preset& preset) const {
    Preset stored = preset;
    // The default mode replaces the running preview's file as well, and only the copy changes.
    PutBackEverywhere(stored);
    return stored;
}

// Does not touch any graph. Call PutBack first where the node should get its binding back: once
// active is cleared, IsBoundIn is false and PutBack does nothing.
void RemoteResourcePreview::End() {
    if (active)
        DiscardFile(file);
    active = false;
    place = PreviewPlace{};
    resourceType.clear();
    file.clear();
    replaced.reset();
}

bool RemoteResourcePreview::IsPreviewFile(const fs::path& path) const {
    return IsInPreviewFolder(folder, path);
}

} // namespace guitarfx
