#include "controller/PluginController.h"

#include <string_view>

#include "engine/JsonRead.h"
#include "engine/PathText.h"
#include "library/ResourceData.h"
#include "storage/AppPaths.h"
#include "storage/FileUtilities.h"
#include "storage/SessionLog.h"

namespace guitarfx {

using nlohmann::json;

namespace {

constexpr const char* kPreviewFailed = "Preview failed";
constexpr const char* kCancelFailed = "Cancel preview failed";
constexpr const char* kPreviewFilesLeftOut = "Preview files left out";

} // namespace

void PluginController::HandlePreviewRemoteResourceRequest(const json& message) {
    const std::string type = message.value("resourceType", std::string());
    const std::string tempResourceId = message.value("tempResourceId", std::string());
    const std::string nodeId = message.value("nodeId", std::string());
    const std::int32_t resourceIndex = detail::ReadInt32(message, "resourceIndex", 0);
    // Read in place: a resource may be tens of megabytes of text.
    static const std::string none;
    const auto dataMember = message.find("data");
    const std::string& data = dataMember == message.end() ? none : dataMember->get_ref<const std::string&>();
    const bool isZip = message.value("isZip", false);
    const std::filesystem::path root = GetUserDataRoot();

    if (type.empty() || data.empty()) {
        AppendSessionLog(root, "Preview failed: missing resource type or data");
        return;
    }
    // What plays as a preview can be kept in the library, which reads no more than this.
    if (DecodesToMoreThan(data, kMaxResourceDataBytes)) {
        const std::string reason = "The resource is larger than " + FormatByteBound(kMaxResourceDataBytes);
        AppendSessionLog(root, std::string(kPreviewFailed) + ": " + reason);
        SendError(kPreviewFailed, reason);
        return;
    }
    const std::vector<std::uint8_t> bytes = DecodeBase64(data);
    if (bytes.empty()) {
        AppendSessionLog(root, "Preview failed: invalid base64 payload");
        return;
    }
    RemoteResourcePreview& preview = remoteResourcePreview;
    preview.SetFolder(GetPreviewFolder(root));
    EnsureDirectory(preview.Folder());
    if (isZip) {
        AppendSessionLog(root, "Preview from zip not supported - select a non-zip model");
        AppendSessionLog(root, "Preview failed: no matching resource in zip");
        return;
    }
    // Checked before anything changes: a refused preview leaves the one that plays playing.
    if (const std::optional<std::string> refusal = FindPreviewRefusal(nodeId, resourceIndex)) {
        AppendSessionLog(root, "Preview failed: " + *refusal);
        return SendError(kPreviewFailed, *refusal);
    }
    const std::filesystem::path file =
        preview.WriteFile(tempResourceId, type, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (file.empty()) {
        AppendSessionLog(root, "Preview failed: could not write temp file");
        return;
    }
    // A refused node edit starts nothing: only the file written for it goes.
    const auto refuse = [&] {
        preview.DiscardFile(file);
        AppendSessionLog(root, "Preview failed: the signal path refused the change");
    };

    PreviewPlace place = PreviewPlaceHere(nodeId, resourceIndex);
    // A preview elsewhere ends first: its node gets back what it had.
    if (preview.IsActive() && !preview.Continues(place)) {
        if (!EndResourcePreview(kPreviewFailed, std::nullopt))
            return refuse();
        // Giving that node back may have filled in this preset's default signal path.
        place = PreviewPlaceHere(nodeId, resourceIndex);
    }
    std::optional<GraphNode> nodeBefore;
    if (GraphDefinition* graph = GetActiveGraph(); graph != nullptr && !nodeId.empty()) {
        if (const GraphNode* node = graph->FindNode(nodeId))
            nodeBefore = *node;
    }
    if (!nodeId.empty() && !EditNodeResource(json{{"nodeId", nodeId},
                                                  {"resourceType", type},
                                                  {"resourceId", ""},
                                                  {"filePath", PathToUtf8(file)},
                                                  {"resourceIndex", resourceIndex}},
                                             kPreviewFailed))
        return refuse();
    // The edit rebuilt the slot, under the preset's own id after a save under a new one.
    if (!compositeEditState)
        place.slotId = GetCurrentPresetSlotId();
    preview.Begin(place, type, file, nodeBefore ? &*nodeBefore : nullptr);
    AppendSessionLog(root, "Preview started: " + type + " at " + PathToUtf8(file));
}

void PluginController::HandleCancelPreviewResourceRequest() {
    if (!remoteResourcePreview.IsActive())
        return;
    // Refused, the node still binds the preview, which plays on: its file stays, and so does the
    // preview, for a cancel once the preset can be built again.
    if (!EndResourcePreview(kCancelFailed, "Preview cancelled"))
        AppendSessionLog(GetUserDataRoot(), "Preview cancel failed: the signal path refused the change");
}

std::optional<std::string> PluginController::FindPreviewRefusal(const std::string& nodeId, std::int32_t resourceIndex) {
    if (resourceIndex < 0 || resourceIndex >= kMaxNodeResourceBindings) {
        return "Resource index " + std::to_string(resourceIndex) + " is out of range: a node takes indices 0 to " +
               std::to_string(kMaxNodeResourceBindings - 1);
    }
    // A preview bound nowhere only keeps its file for the page.
    if (nodeId.empty())
        return std::nullopt;
    GraphDefinition* graph = GetActiveGraph();
    const GraphNode* node = graph != nullptr ? graph->FindNode(nodeId) : nullptr;
    if (node == nullptr)
        return "No node '" + nodeId + "' to preview on";
    std::size_t nextFree = node->resources.size();
    // An earlier preview elsewhere on this node gives its slot back first.
    const RemoteResourcePreview& preview = remoteResourcePreview;
    if (preview.IsActive() && !preview.Continues(PreviewPlaceHere(nodeId, resourceIndex)) &&
        FindPreviewedNode() == node) {
        GraphNode givenBack = *node;
        if (preview.PutBack(givenBack))
            nextFree = givenBack.resources.size();
    }
    const auto index = static_cast<std::size_t>(resourceIndex);
    if (index > nextFree) {
        return "Resource index " + std::to_string(index) + " would leave a gap: the next free index is " +
               std::to_string(nextFree);
    }
    return std::nullopt;
}

void PluginController::TakePreviewFilesOut(Preset& document, RunningPreviewFile running) {
    ReportPreviewFilesLeftOut(remoteResourcePreview.PutBackEverywhere(document, running));
}

void PluginController::TakePreviewFilesOut(CompositeEffectDefinition& document) {
    ReportPreviewFilesLeftOut(remoteResourcePreview.PutBackEverywhere(document));
}

void PluginController::ReportPreviewFilesLeftOut(const std::vector<std::filesystem::path>& files) {
    if (files.empty())
        return;
    std::string names;
    for (const std::filesystem::path& file : files)
        names += (names.empty() ? "" : ", ") + PathToUtf8(file.filename());
    SendError(kPreviewFilesLeftOut,
              "Bindings to temporary preview files that no preview of this session wrote were removed: " + names);
}

bool PluginController::TakePreviewFileOut(ResourceBinding& binding, const std::string& failure) {
    const std::filesystem::path named = binding.filePath;
    const PreviewFileOutcome outcome = remoteResourcePreview.TakeBack(binding);
    if (outcome == PreviewFileOutcome::Kept || (outcome == PreviewFileOutcome::PutBack && binding.IsSet()))
        return true;
    SendError(failure, PathToUtf8(named.filename()) +
                           " is a preview's temporary file and goes with the preview: save it to the library to keep it");
    return false;
}

PreviewPlace PluginController::PreviewPlaceHere(const std::string& nodeId, int resourceIndex) const {
    if (compositeEditState)
        return {.compositeId = compositeEditState->id, .nodeId = nodeId, .resourceIndex = resourceIndex};
    return {.slotId = GetCurrentPresetSlotId(), .sceneId = GetActiveSceneId(), .nodeId = nodeId,
            .resourceIndex = resourceIndex};
}

bool PluginController::IsAtPreviewPlace() const {
    const PreviewPlace& place = remoteResourcePreview.Place();
    return remoteResourcePreview.IsActive() && PreviewPlaceHere(place.nodeId, place.resourceIndex) == place;
}

GraphNode* PluginController::FindPreviewedNode() {
    const std::string& nodeId = remoteResourcePreview.Place().nodeId;
    // A node of another preset, scene or composite with the same id is not the node that was previewed.
    if (nodeId.empty() || !IsAtPreviewPlace())
        return nullptr;
    GraphDefinition* graph = GetActiveGraph();
    return graph != nullptr ? graph->FindNode(nodeId) : nullptr;
}

bool PluginController::EndResourcePreview(const std::string& failure, const std::optional<std::string>& logLine) {
    RemoteResourcePreview& preview = remoteResourcePreview;
    if (!preview.IsActive())
        return true;
    if (GraphNode* node = FindPreviewedNode(); node != nullptr && preview.IsBoundIn(*node)) {
        GraphEditSnapshot before = TakeGraphEditSnapshot();
        const std::string nodeId = node->id;
        static_cast<void>(preview.PutBack(*node));
        if (!CommitNodeResourceEdit(std::move(before), nodeId, *node, failure))
            return false;
    }
    FinishResourcePreview(logLine);
    return true;
}

void PluginController::SettleResourcePreview() {
    // Elsewhere, what ends the preview is leaving its place, not this edit.
    if (remoteResourcePreview.Place().nodeId.empty() || !IsAtPreviewPlace())
        return;
    if (const GraphNode* node = FindPreviewedNode(); node != nullptr && remoteResourcePreview.IsBoundIn(*node))
        return;
    // The node took something else, or is gone: that choice stands.
    FinishResourcePreview("Preview ended: the node took another resource");
}

void PluginController::FinishResourcePreview(const std::optional<std::string>& logLine) {
    RemoteResourcePreview& preview = remoteResourcePreview;
    if (!preview.IsActive())
        return;
    // Copies that name the file and play nowhere (another scene, a copy the page sent back).
    if (currentPreset) {
        preview.PutBackEverywhere(*currentPreset);
        RefreshCurrentPresetText();
    }
    if (compositeEditState)
        preview.PutBackEverywhere(*compositeEditState);
    preview.End();
    stateDirty = true;
    if (logLine)
        AppendSessionLog(GetUserDataRoot(), *logLine);
}

} // namespace guitarfx
