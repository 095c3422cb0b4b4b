#include "controller/PluginController.h"

#include <iostream>

#include "engine/PresetJson.h"
#include "storage/AppPaths.h"
#include "storage/SessionLog.h"

namespace guitarfx {

void PluginController::QueueNamCalibration(const std::string& nodeId, const ResourceBinding& binding, bool force) {
    namCalibrationQueue.Queue(nodeId, binding, force);
}

void PluginController::HandleRerunNamCalibrationRequest(const nlohmann::json& message) {
    const std::string nodeId = message.value("nodeId", std::string());
    if (nodeId.empty() || !currentPreset)
        return;
    const GraphNode* node = currentPreset->graph.FindNode(nodeId);
    // Whatever the node's type: the page asks for it by hand.
    if (node != nullptr && !node->resources.empty())
        QueueNamCalibration(nodeId, ResourceBinding(node->resources.front()), true);
}

void PluginController::ProcessNamCalibrationQueue() {
    namCalibrationQueue.ProcessQueue();
}

std::vector<GraphNode*> PluginController::FindStoredCalibrationNodes(const std::string& nodeId) {
    std::vector<GraphNode*> nodes;
    if (!currentPreset)
        return nodes;
    if (GraphNode* node = currentPreset->graph.FindNode(nodeId))
        nodes.push_back(node);
    // The working graph is copied from the active scene whenever state is built, so the scene's
    // node must carry the same values or they would be lost at the next publication.
    if (PresetScene* scene = currentPreset->FindScene(GetActiveSceneId())) {
        if (GraphNode* node = scene->graph.FindNode(nodeId); node != nullptr && &scene->graph != &currentPreset->graph)
            nodes.push_back(node);
    }
    return nodes;
}

void PluginController::StoreCurrentPresetText() {
    currentPresetText = SerializePreset(*currentPreset);
    if (const auto slot = slotPresetTexts.find(GetCurrentPresetSlotId()); slot != slotPresetTexts.end())
        slot->second = currentPresetText;
    stateDirty = true;
}

void PluginController::PrepareNodeForCalibration(const std::string& nodeId, const std::string& modelHash) {
    const std::vector<GraphNode*> nodes = FindStoredCalibrationNodes(nodeId);
    if (nodes.empty())
        return;
    for (GraphNode* node : nodes)
        PrepareNodeForNamCalibration(*node, modelHash);
    StoreCurrentPresetText();
}

void PluginController::ApplyCalibrationToNode(const std::string& nodeId, const std::string& modelHash,
                                              const NamCalibrationLevels& levels) {
    const std::vector<GraphNode*> nodes = FindStoredCalibrationNodes(nodeId);
    // A node that meanwhile got another model keeps its values.
    if (nodes.empty() || !ApplyNamCalibrationLevels(*nodes.front(), modelHash, levels))
        return;
    for (std::size_t i = 1; i < nodes.size(); ++i)
        ApplyNamCalibrationLevels(*nodes[i], modelHash, levels);
    const GraphNode& node = *nodes.front();
    StoreCurrentPresetText();

    // The running node gets the values at the next tick: a cache hit arrives here inside a preset
    // apply that holds the controller mutex, and a key new to the running graph needs that mutex.
    PendingLiveCalibration live{.slotId = GetCurrentPresetSlotId(), .nodeId = nodeId};
    for (const char* key : {"calibrationInputLevel", "calibrationOutputLevel", "autoLevelInput", "autoLevelOutput"}) {
        if (const auto value = node.params.find(key); value != node.params.end())
            live.params.emplace_back(key, value->second);
    }
    pendingLiveCalibrations.push_back(std::move(live));
    PostCalibrationMessage(MakeNamCalibrationAppliedMessage(nodeId, node));
}

void PluginController::ProcessNamCalibrationTick() {
    namCalibrationQueue.Tick();
    std::vector<PendingLiveCalibration> pending;
    pending.swap(pendingLiveCalibrations);
    // Keys the running node has are set live; the new ones of every node go in under one hold.
    std::vector<std::pair<const PendingLiveCalibration*, const std::pair<std::string, double>*>> newKeys;
    for (const PendingLiveCalibration& live : pending) {
        for (const auto& param : live.params) {
            if (!SetKnownSlotNodeParameter(live.slotId, live.nodeId, param.first, param.second))
                newKeys.emplace_back(&live, &param);
        }
    }
    if (newKeys.empty())
        return;
    std::lock_guard lock(controllerMutex);
    for (const auto& [live, param] : newKeys)
        mixer.SetPresetNodeParameter(live->slotId, live->nodeId, param->first, param->second);
}

void PluginController::PostCalibrationMessage(const std::string& text) {
    SendUiMessage(text);
}

void PluginController::AppendCalibrationLog(const std::string& line) {
    LogSessionLine(line);
}

void PluginController::LogSessionLine(const std::string& line) {
    try {
        AppendSessionLog(GetUserDataRoot(), line);
    } catch (const std::exception& error) {
        std::cerr << "[Plugin] WARNING: Session log not written: " << error.what() << std::endl;
    }
}

double PluginController::GetCalibrationSampleRate() {
    return host.GetSampleRate();
}

int PluginController::GetCalibrationBlockSize() {
    return host.GetBlockSize();
}

} // namespace guitarfx
