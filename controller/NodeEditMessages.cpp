/*
 * Carries the page's edits of a single node: a parameter, its bypass and its resource bindings.
 * Each handler changes the node in the graph GetActiveGraph returns, which is the composite being
 * edited or else the active scene's graph. Outside composite editing, parameter and bypass changes
 * then go live to the slot playing the current preset, while a changed binding has the whole
 * preset applied again. Binding edits take a snapshot first, so that a refusal can put everything
 * back. Files picked in a dialog are turned into a request and handed to the resource library's
 * save handler.
 */
#include "controller/PluginController.h"

#include <algorithm>
#include <utility>

#include "engine/GraphEdits.h"
#include "engine/JsonRead.h"
#include "engine/PathText.h"
#include "engine/PresetJson.h"

namespace guitarfx {

using nlohmann::json;

namespace {

// Decides in CommitNodeResourceEdit whether a changed binding also asks for a calibration.
bool IsNamAmpNode(const GraphNode& node) {
    return node.type == kNamAmpTypeKey || node.type == kOptimizedNamAmpTypeKey;
}

// A missing member leaves the target as it was. One that is there but is no string, null included,
// makes get throw, which ends the message.
void ReadText(const json& message, const char* key, std::string& target) {
    if (const auto member = message.find(key); member != message.end())
        target = member->get<std::string>();
}

// The binding the request carries: only the members it has.
ResourceBinding ReadBinding(const json& message) {
    ResourceBinding binding;
    ReadText(message, "resourceType", binding.resourceType);
    ReadText(message, "resourceId", binding.resourceId);
    std::string filePath;
    ReadText(message, "filePath", filePath);
    binding.filePath = PathFromUtf8(filePath);
    ReadText(message, "embeddedId", binding.embeddedId);
    ReadText(message, "parameterId", binding.parameterId);
    // Unlike the text members, a value that is no number is passed over without an error.
    if (const auto value = message.find("parameterValue"); value != message.end() && value->is_number())
        binding.parameterValue = value->get<double>();
    return binding;
}

// A composite node's exposed resource fills what the request leaves out.
void CompleteFromExposedResource(ResourceBinding& binding, const GraphNode& node, const std::string& exposedId,
                                 const CompositeEffectLibrary& library) {
    const std::string_view prefix = kCompositeTypePrefix;
    if (!node.type.starts_with(prefix))
        return;
    // What follows the prefix in the node's type is the id the definition is looked up by.
    const CompositeEffectDefinition* definition = library.FindDefinition(node.type.substr(prefix.size()));
    if (definition == nullptr)
        return;
    const auto& exposed = definition->exposedResources;
    const auto found = std::find_if(exposed.begin(), exposed.end(),
                                    [&](const ExposedResource& resource) { return resource.resourceId == exposedId; });
    if (found == exposed.end())
        return;
    // Each field is filled on its own and the request wins: one that names a resource type but no
    // parameter keeps its type and takes only the parameter from the definition.
    if (binding.resourceType.empty())
        binding.resourceType = found->resourceType;
    if (binding.parameterId.empty() && !found->parameterId.empty())
        binding.parameterId = found->parameterId;
    if (!binding.parameterValue && found->parameterValue)
        binding.parameterValue = found->parameterValue;
}

} // namespace

void PluginController::RefreshCurrentPresetText() {
    currentPresetText = currentPreset ? SerializePreset(*currentPreset) : "{}";
}

void PluginController::HandleUpdateSignalPathNodeParamRequest(const json& message) {
    const std::string nodeId = message.value("nodeId", std::string());
    const std::string key = message.value("paramKey", std::string());
    const double value = detail::ReadDouble(message, "value", 0.0);

    GraphDefinition* graph = GetActiveGraph();
    GraphNode* node = graph != nullptr ? graph->FindNode(nodeId) : nullptr;
    if (node == nullptr)
        return;
    // A key the node did not have yet is added here.
    node->params[key] = value;
    SyncActiveSceneGraph();
    // A composite's inner node is no node of the running preset, whatever its id. The edit is of the
    // current preset, so it is heard where that plays, whichever slot the page names.
    if (!compositeEditState)
        SetSlotNodeParameter(GetCurrentPresetSlotId(), nodeId, key, value);
    // Comes after the scene sync, so that the text holds the edit in the working graph too.
    RefreshCurrentPresetText();
    ReportUnheardEdit();
}

void PluginController::HandleUpdateSignalPathNodeBypassRequest(const json& message) {
    const std::string nodeId = message.value("nodeId", std::string());
    bool enabled = message.value("enabled", true);
    // "bypassed" wins over "enabled" when both are sent: enabled true with bypassed true switches
    // the node off. With neither, the node is switched on.
    if (const auto bypassed = message.find("bypassed"); bypassed != message.end())
        enabled = !bypassed->get<bool>();

    GraphDefinition* graph = GetActiveGraph();
    GraphNode* node = graph != nullptr ? graph->FindNode(nodeId) : nullptr;
    if (node == nullptr)
        return;
    node->enabled = enabled;
    SyncActiveSceneGraph();
    if (!compositeEditState)
        mixer.SetPresetNodeEnabled(GetCurrentPresetSlotId(), nodeId, enabled);
    RefreshCurrentPresetText();
    ReportUnheardEdit();
    stateDirty = true;
}

void PluginController::HandleUpdateNodeResourceRequest(const json& message) {
    ResourceBinding binding = ReadBinding(message);
    // A refusal has answered the page; nothing follows the edit here.
    if (!TakePreviewFileOut(binding, kUpdateResourceFailed))
        return;
    // The preview is settled only after an accepted edit; a refused one has put the old binding
    // back, so there is no new choice to settle.
    if (EditNodeResource(message, std::move(binding), kUpdateResourceFailed))
        SettleResourcePreview();
}

bool PluginController::UpdateNodeResource(const json& message, const std::string& failure) {
    if (!EditNodeResource(message, failure))
        return false;
    SettleResourcePreview();
    return true;
}

bool PluginController::EditNodeResource(const json& message, const std::string& failure) {
    return EditNodeResource(message, ReadBinding(message), failure);
}

// False means refused, with the page already answered. True also covers requests that change no
// binding: an empty node id, an index at or past the limit, or a node that is not in the graph.
bool PluginController::EditNodeResource(const json& message, ResourceBinding binding, const std::string& failure) {
    const std::string nodeId = message.value("nodeId", std::string());
    const std::int32_t resourceIndex = detail::ReadInt32(message, "resourceIndex", -1);
    const std::string exposedId = message.value("exposedResourceId", std::string());
    if (nodeId.empty() || resourceIndex >= kMaxNodeResourceBindings)
        return true;

    // Only the local binding is filled in here, so this can run before the snapshot.
    if (!exposedId.empty()) {
        GraphDefinition* graph = GetActiveGraph();
        if (const GraphNode* node = graph != nullptr ? graph->FindNode(nodeId) : nullptr)
            CompleteFromExposedResource(binding, *node, exposedId, compositeLibrary);
    }
    // A binding given back whole (what a preview replaced) keeps its own coordinates.
    if (binding.parameters.empty() && !binding.parameterId.empty() && binding.parameterValue)
        binding.parameters = {{binding.parameterId, *binding.parameterValue}};

    // Taken before the default path is ensured, so that a refusal undoes that change as well. The
    // node is looked up only afterwards, in the graph as it then stands.
    GraphEditSnapshot before = TakeGraphEditSnapshot();
    if (resourceIndex >= 0 && !compositeEditState)
        EnsureDefaultSignalPath();
    GraphDefinition* graph = GetActiveGraph();
    GraphNode* node = graph != nullptr ? graph->FindNode(nodeId) : nullptr;
    if (node == nullptr)
        return true;
    std::vector<ResourceBinding>& bindings = node->resources;
    if (resourceIndex >= 0) {
        const auto index = static_cast<std::size_t>(resourceIndex);
        // Only a slot taken or the next free one: an index further on would pad the node with
        // empty bindings the page never set.
        if (index > bindings.size()) {
            // With two bindings, index 1 is merged, index 2 is appended and index 3 ends here. The
            // reason is put together before the call restores the snapshot, while `bindings` still
            // refers to the edited node.
            RefuseGraphEdit(before, failure,
                            "Resource index " + std::to_string(index) +
                                " would leave a gap: the next free index is " + std::to_string(bindings.size()));
            return false;
        }
        if (index == bindings.size())
            bindings.emplace_back();
        MergeResourceBinding(bindings[index], binding);
    } else if (!binding.filePath.empty() && !bindings.empty()) {
        // Without an index, a file becomes the node's only binding: a node with three bindings is
        // left with one.
        bindings = {binding};
    } else if (bindings.empty()) {
        bindings.push_back(binding);
    } else {
        // No index and no file, such as a library resource id alone: the first binding is replaced
        // and the others stay.
        bindings.front() = binding;
    }
    return CommitNodeResourceEdit(std::move(before), nodeId, *node, failure);
}

bool PluginController::CommitNodeResourceEdit(GraphEditSnapshot before, const std::string& nodeId,
                                              const GraphNode& node, const std::string& failure) {
    // Taken now: the re-application below replaces the preset the node lives in.
    const bool calibrate = IsNamAmpNode(node) && !node.resources.empty() && node.resources.front().IsSet();
    const ResourceBinding mainBinding = calibrate ? node.resources.front() : ResourceBinding{};

    // A composite being edited is not applied to the running preset, so no calibration is queued
    // for it either.
    if (compositeEditState) {
        SendCompositeEditState();
        return true;
    }
    if (currentPreset) {
        if (!ReapplyEditedPreset(before, failure))
            return false;
        stateDirty = true;
    }
    // Queued last, so that a refused preset asks for no measurement.
    if (calibrate)
        QueueNamCalibration(nodeId, mainBinding, false);
    return true;
}

void PluginController::HandleBrowseNodeResourceRequest(const json& message) {
    const std::string nodeId = message.value("nodeId", std::string());
    const std::string resourceType = message.value("resourceType", std::string("nam"));
    const std::int32_t resourceIndex = detail::ReadInt32(message, "resourceIndex", -1);
    const std::string exposedId = message.value("exposedResourceId", std::string());
    // The lambda holds copies of the request's members, because the answer can come after the
    // message is gone. Any type other than "ir" opens the NAM dialog.
    host.BrowseFileAsync(resourceType == "ir" ? BrowseFileType::ImpulseResponse : BrowseFileType::NamModel,
                         "Select Resource", [this, nodeId, resourceType, resourceIndex, exposedId](const BrowseFileResult& result) {
                             RunDialogCompletion([&] {
                                 OnNodeResourceChosen(result, nodeId, resourceType, resourceIndex, exposedId);
                             });
                         });
}

void PluginController::OnNodeResourceChosen(const BrowseFileResult& result, const std::string& nodeId,
                                            const std::string& resourceType, int resourceIndex,
                                            const std::string& exposedResourceId) {
    if (!result.success)
        return;
    // The library name is the file name without its extension: "Clean.nam" is stored as "Clean".
    json request = {{"filePath", PathToUtf8(result.path)},
                    {"resourceType", resourceType},
                    {"nodeId", nodeId},
                    {"name", PathToUtf8(result.path.stem())},
                    {"category", "Local"},
                    {"metadata", {{"provider", "local"}}}};
    // Left out when negative, so that a later read falls back to its default of -1, meaning no
    // index.
    if (resourceIndex >= 0)
        request["resourceIndex"] = resourceIndex;
    if (!exposedResourceId.empty())
        request["exposedResourceId"] = exposedResourceId;
    SaveChosenNodeResourceToLibrary(request);
}

void PluginController::SaveChosenNodeResourceToLibrary(const json& request) {
    HandleSaveLocalLibraryResourceRequest(request);
}

// With `apply` false the binding is only written into the preset: the caller must take its own
// snapshot beforehand and install the preset itself, as LoadResourceFileIntoPreset does.
bool PluginController::SetResourceOnNodesOfType(const std::string& effectType, const std::string& resourceType,
                                                const std::filesystem::path& path, bool apply) {
    if (!currentPreset)
        return false;
    auto& nodes = currentPreset->graph.nodes;
    const auto node = std::find_if(nodes.begin(), nodes.end(), [&](const GraphNode& n) { return n.type == effectType; });
    if (node == nodes.end())
        return false;
    // Taken before the binding: a preset that cannot be built with it goes back whole.
    std::optional<GraphEditSnapshot> before;
    if (apply)
        before = TakeGraphEditSnapshot();
    // The fields not named here keep their defaults, so a resource id or parameter of the replaced
    // binding does not survive beside the new file.
    const ResourceBinding binding{.resourceType = resourceType, .filePath = path};
    auto bind = [&](GraphNode& target) {
        if (target.resources.empty())
            target.resources.push_back(binding);
        else
            target.resources.front() = binding;
    };
    bind(*node);
    // Applying the preset copies the active scene's graph over the working graph: the scene's node
    // must carry the file too, or the load would be undone at once.
    if (PresetScene* scene = currentPreset->FindScene(GetActiveSceneId())) {
        // The type is checked as well as the id, so a scene node of another type under the same id
        // is not given this file.
        if (GraphNode* sceneNode = scene->graph.FindNode(node->id); sceneNode != nullptr && sceneNode->type == effectType)
            bind(*sceneNode);
    }
    // `before` is set only with `apply`, so it also serves as the flag for it from here on.
    if (before && !ReapplyEditedPreset(*before, kUpdateResourceFailed))
        return false;
    if (before)
        SettleResourcePreview();
    stateDirty = true;
    return true;
}

} // namespace guitarfx
