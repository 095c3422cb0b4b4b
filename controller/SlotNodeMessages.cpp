#include "controller/PluginController.h"

#include "engine/JsonRead.h"
#include "engine/PathText.h"

// Live edits of one node of a running mixer slot: on or off, a parameter, a resource. They change
// the running graph (which the host state keeps for each slot), not the slot's stored preset; in
// the slot of the current preset the current preset changes with it.

namespace guitarfx {

using nlohmann::json;

bool PluginController::TryHandleSlotNodeMessage(const json& message, const std::string& type) {
    if (type != "setNodeEnabled" && type != "setNodeParam" && type != "loadNodeResource")
        return false;
    const std::string slotId = message.value("presetId", GetCurrentPresetSlotId());
    const std::string nodeId = message.value("nodeId", std::string());
    // The current preset's slot plays the current preset: what changes there changes in it too,
    // so the page, a save and a restart keep it.
    GraphNode* stored = nullptr;
    if (!slotId.empty() && slotId == GetCurrentPresetSlotId() && !compositeEditState && type != "loadNodeResource") {
        if (GraphDefinition* graph = GetActiveGraph())
            stored = graph->FindNode(nodeId);
    }
    if (type == "setNodeEnabled") {
        const bool enabled = message.value("enabled", true);
        mixer.SetPresetNodeEnabled(slotId, nodeId, enabled);
        if (stored != nullptr)
            stored->enabled = enabled;
    } else if (type == "setNodeParam") {
        const std::string key = message.value("key", std::string());
        const double value = detail::ReadDouble(message, "value", 0.0);
        SetSlotNodeParameter(slotId, nodeId, key, value);
        if (stored != nullptr)
            stored->params[key] = value;
    } else {
        ResourceBinding binding;
        binding.resourceType = message.value("resourceType", std::string());
        binding.resourceId = message.value("resourceId", std::string());
        binding.filePath = PathFromUtf8(message.value("filePath", std::string()));
        std::lock_guard lock(controllerMutex);
        mixer.LoadPresetNodeResource(slotId, nodeId, binding);
    }
    if (stored != nullptr) {
        SyncActiveSceneGraph();
        RefreshCurrentPresetText();
        // As the page's own edits: a parameter drag sends no "state".
        stateDirty = stateDirty || type == "setNodeEnabled";
    }
    ReportLatency();
    return true;
}

void PluginController::SetSlotNodeParameter(const std::string& slotId, const std::string& nodeId,
                                            const std::string& key, double value) {
    if (SetKnownSlotNodeParameter(slotId, nodeId, key, value))
        return;
    std::lock_guard lock(controllerMutex);
    mixer.SetPresetNodeParameter(slotId, nodeId, key, value);
}

bool PluginController::SetKnownSlotNodeParameter(const std::string& slotId, const std::string& nodeId,
                                                 const std::string& key, double value) {
    const MultiPresetMixer::PresetSlot* slot = mixer.FindSlot(slotId);
    if (slot == nullptr)
        return true;
    const GraphNode* node = slot->graph.GetDefinition().FindNode(nodeId);
    if (node == nullptr || node->params.count(key) == 0)
        return false;
    mixer.SetPresetNodeParameter(slotId, nodeId, key, value);
    return true;
}

} // namespace guitarfx
