#include "controller/PluginController.h"

#include "engine/JsonRead.h"
#include "engine/PathText.h"

// Live edits of one node of a running mixer slot: on or off, a parameter, a resource. They change
// the running graph only, not the slot's stored preset.

namespace guitarfx {

using nlohmann::json;

bool PluginController::TryHandleSlotNodeMessage(const json& message, const std::string& type) {
    if (type != "setNodeEnabled" && type != "setNodeParam" && type != "loadNodeResource")
        return false;
    const std::string slotId = message.value("presetId", GetCurrentPresetSlotId());
    const std::string nodeId = message.value("nodeId", std::string());
    if (type == "setNodeEnabled") {
        mixer.SetPresetNodeEnabled(slotId, nodeId, message.value("enabled", true));
    } else if (type == "setNodeParam") {
        const std::string key = message.value("key", std::string());
        SetSlotNodeParameter(slotId, nodeId, key, detail::ReadDouble(message, "value", 0.0));
    } else {
        ResourceBinding binding;
        binding.resourceType = message.value("resourceType", std::string());
        binding.resourceId = message.value("resourceId", std::string());
        binding.filePath = PathFromUtf8(message.value("filePath", std::string()));
        std::lock_guard lock(controllerMutex);
        mixer.LoadPresetNodeResource(slotId, nodeId, binding);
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
