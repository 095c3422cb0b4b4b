#include "controller/PluginController.h"

#include <string_view>
#include <system_error>

#include "engine/JsonRead.h"
#include "engine/PathText.h"
#include "platform/AtomicFileWriter.h"
#include "storage/AppPaths.h"
#include "storage/FileUtilities.h"
#include "storage/SessionLog.h"

namespace guitarfx {

using nlohmann::json;

namespace {

constexpr const char* kPreviewFailed = "Preview failed";
constexpr const char* kCancelFailed = "Cancel preview failed";

void RemovePreviewFile(const std::filesystem::path& file) {
    std::error_code ignored;
    if (!file.empty())
        std::filesystem::remove(file, ignored);
}

} // namespace

void PluginController::HandlePreviewRemoteResourceRequest(const json& message) {
    const std::string type = message.value("resourceType", std::string());
    const std::string tempResourceId = message.value("tempResourceId", std::string());
    const std::string nodeId = message.value("nodeId", std::string());
    const std::int32_t resourceIndex = detail::ReadInt32(message, "resourceIndex", 0);
    const std::string data = message.value("data", std::string());
    const bool isZip = message.value("isZip", false);
    const std::filesystem::path root = GetUserDataRoot();

    if (type.empty() || data.empty()) {
        AppendSessionLog(root, "Preview failed: missing resource type or data");
        return;
    }
    const std::vector<std::uint8_t> bytes = DecodeBase64(data);
    if (bytes.empty()) {
        AppendSessionLog(root, "Preview failed: invalid base64 payload");
        return;
    }
    const std::filesystem::path folder = GetPreviewFolder(root);
    EnsureDirectory(folder);
    const std::filesystem::path tempPath = folder / MakePreviewFileName(tempResourceId, type);
    if (isZip) {
        AppendSessionLog(root, "Preview from zip not supported - select a non-zip model");
        AppendSessionLog(root, "Preview failed: no matching resource in zip");
        return;
    }
    if (!WriteFileAtomically(tempPath, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
        AppendSessionLog(root, "Preview failed: could not write temp file");
        return;
    }

    RemoteResourcePreview& preview = remoteResourcePreview;
    // A refused node edit starts nothing: the file written for it goes again, unless it is the one
    // the earlier preview binds (same id), and that preview stays the one a cancel ends.
    const auto refuse = [&] {
        if (!preview.active || preview.tempPath != tempPath)
            RemovePreviewFile(tempPath);
        AppendSessionLog(root, "Preview failed: the signal path refused the change");
    };
    const std::string slotId = GetCurrentPresetSlotId();
    const bool sameTarget = preview.active && preview.nodeId == nodeId && preview.resourceIndex == resourceIndex &&
                            preview.presetId == slotId;
    // A preview of another node first gives the earlier node back what it had; the earlier file
    // is then bound nowhere.
    if (preview.active && !sameTarget) {
        if (!RestorePreviewedNode(kPreviewFailed))
            return refuse();
        if (preview.tempPath != tempPath)
            RemovePreviewFile(preview.tempPath);
        preview = RemoteResourcePreview{};
    }
    // A second preview on the same slot keeps what the node had before the first one.
    RemoteResourcePreview started = preview;
    if (!preview.active) {
        GraphDefinition* graph = GetActiveGraph();
        if (const GraphNode* node = graph != nullptr && !nodeId.empty() ? graph->FindNode(nodeId) : nullptr) {
            started.previousBindings = node->resources;
            started.hasPrevious = true;
        }
    }
    if (!nodeId.empty() && !UpdateNodeResource(json{{"nodeId", nodeId},
                                                    {"resourceType", type},
                                                    {"resourceId", ""},
                                                    {"filePath", PathToUtf8(tempPath)},
                                                    {"resourceIndex", resourceIndex}},
                                               kPreviewFailed))
        return refuse();
    // The earlier preview's file is bound nowhere any more.
    if (preview.active && preview.tempPath != tempPath)
        RemovePreviewFile(preview.tempPath);
    started.active = true;
    started.presetId = slotId;
    started.nodeId = nodeId;
    started.resourceIndex = resourceIndex;
    started.resourceType = type;
    started.tempPath = tempPath;
    preview = std::move(started);
    AppendSessionLog(root, "Preview started: " + type + " at " + PathToUtf8(tempPath));
}

bool PluginController::RestorePreviewedNode(const std::string& failure) {
    const RemoteResourcePreview& preview = remoteResourcePreview;
    // A node of another preset with the same id is not the node that was previewed.
    if (preview.nodeId.empty() || !preview.hasPrevious || preview.presetId != GetCurrentPresetSlotId())
        return true;
    GraphDefinition* graph = GetActiveGraph();
    GraphNode* node = graph != nullptr ? graph->FindNode(preview.nodeId) : nullptr;
    if (node == nullptr)
        return true;
    GraphEditSnapshot before = TakeGraphEditSnapshot();
    node->resources = preview.previousBindings;
    return CommitNodeResourceEdit(std::move(before), preview.nodeId, *node, failure);
}

void PluginController::HandleCancelPreviewResourceRequest() {
    if (!remoteResourcePreview.active)
        return;
    // Refused, the node still binds the preview, which plays on: its file stays, and so does the
    // preview, for a cancel once the preset can be built again.
    if (!RestorePreviewedNode(kCancelFailed)) {
        AppendSessionLog(GetUserDataRoot(), "Preview cancel failed: the signal path refused the change");
        return;
    }
    RemovePreviewFile(remoteResourcePreview.tempPath);
    remoteResourcePreview = RemoteResourcePreview{};
    AppendSessionLog(GetUserDataRoot(), "Preview cancelled");
}

} // namespace guitarfx
