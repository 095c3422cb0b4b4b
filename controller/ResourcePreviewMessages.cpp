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
    const std::string slotId = GetCurrentPresetSlotId();
    const bool sameTarget = preview.active && preview.nodeId == nodeId && preview.resourceIndex == resourceIndex &&
                            preview.presetId == slotId;
    // A preview of another node first gives the earlier node back what it had.
    if (preview.active && !sameTarget) {
        RestorePreviewedNode();
        preview.hasPrevious = false;
    }
    const std::filesystem::path staleFile = preview.active && preview.tempPath != tempPath ? preview.tempPath
                                                                                         : std::filesystem::path();
    // A second preview on the same slot keeps what the node had before the first one.
    if (!sameTarget) {
        preview.previousBindings.clear();
        preview.hasPrevious = false;
        GraphDefinition* graph = GetActiveGraph();
        if (const GraphNode* node = graph != nullptr && !nodeId.empty() ? graph->FindNode(nodeId) : nullptr) {
            preview.previousBindings = node->resources;
            preview.hasPrevious = true;
        }
    }
    preview.active = true;
    preview.presetId = slotId;
    preview.nodeId = nodeId;
    preview.resourceIndex = resourceIndex;
    preview.resourceType = type;
    preview.tempPath = tempPath;

    if (!nodeId.empty()) {
        HandleUpdateNodeResourceRequest(json{{"nodeId", nodeId},
                                             {"resourceType", type},
                                             {"resourceId", ""},
                                             {"filePath", PathToUtf8(tempPath)},
                                             {"resourceIndex", resourceIndex}});
    }
    // The earlier preview's file is bound nowhere any more.
    RemovePreviewFile(staleFile);
    AppendSessionLog(root, "Preview started: " + type + " at " + PathToUtf8(tempPath));
}

void PluginController::RestorePreviewedNode() {
    const RemoteResourcePreview& preview = remoteResourcePreview;
    // A node of another preset with the same id is not the node that was previewed.
    if (preview.nodeId.empty() || !preview.hasPrevious || preview.presetId != GetCurrentPresetSlotId())
        return;
    GraphDefinition* graph = GetActiveGraph();
    GraphNode* node = graph != nullptr ? graph->FindNode(preview.nodeId) : nullptr;
    if (node == nullptr)
        return;
    GraphEditSnapshot before = TakeGraphEditSnapshot();
    node->resources = preview.previousBindings;
    CommitNodeResourceEdit(std::move(before), preview.nodeId, *node);
}

void PluginController::HandleCancelPreviewResourceRequest() {
    if (!remoteResourcePreview.active)
        return;
    RestorePreviewedNode();
    RemovePreviewFile(remoteResourcePreview.tempPath);
    remoteResourcePreview = RemoteResourcePreview{};
    AppendSessionLog(GetUserDataRoot(), "Preview cancelled");
}

} // namespace guitarfx
