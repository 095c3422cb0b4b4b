#include "controller/PluginController.h"

#include <algorithm>
#include <exception>
#include <iostream>

#include "engine/PathText.h"

namespace guitarfx {

using nlohmann::json;

// A file loaded straight into the first node of one effect type of the current preset.
struct PluginController::ResourceFileCommand {
    const char* effectType;
    const char* resourceType;
    const char* settingKey;
    const char* replyType;
    const char* missingFileMessage;
    BrowseFileType dialogType;
    const char* dialogTitle;
};

const PluginController::ResourceFileCommand PluginController::kModelFileCommand{
    kNamAmpTypeKey, "nam", "lastModelPath", "modelLoaded", "Model file not found", BrowseFileType::NamModel,
    "Select NAM Model"};
const PluginController::ResourceFileCommand PluginController::kIrFileCommand{
    kIrCabTypeKey, "ir", "lastIRPath", "irLoaded", "IR file not found", BrowseFileType::ImpulseResponse,
    "Select IR File"};

void PluginController::HandleLoadModelRequest(const json& message) {
    LoadResourceFileIntoPreset(message, kModelFileCommand);
}

void PluginController::HandleLoadIRRequest(const json& message) {
    LoadResourceFileIntoPreset(message, kIrFileCommand);
}

void PluginController::HandleBrowseModelRequest() {
    BrowseResourceFile(kModelFileCommand);
}

void PluginController::HandleBrowseIRRequest() {
    BrowseResourceFile(kIrFileCommand);
}

void PluginController::LoadResourceFileIntoPreset(const json& message, const ResourceFileCommand& command) {
    std::string text = message.value("path", std::string());
    if (text.empty())
        text = message.value("filePath", std::string());
    if (text.empty())
        return;
    const std::filesystem::path path = PathFromUtf8(text);
    // A folder or a device is no model or impulse response, whatever the effect would make of it.
    if (!std::filesystem::is_regular_file(std::filesystem::status(path))) {
        SendError(command.missingFileMessage, text);
        return;
    }

    GraphEditSnapshot before = TakeGraphEditSnapshot();
    // The file is tried in the running preset first; the calibration is asked for only once the
    // node has taken it: a file that is refused must not start a measurement or reach the page.
    if (!SetResourceOnNodesOfType(command.effectType, command.resourceType, path, false))
        return;
    try {
        InstallPreset(*currentPreset);
    } catch (const std::exception& error) {
        // Nothing was swapped in: the preset as it was still plays.
        RefuseGraphEdit(before, command.missingFileMessage, text + ": " + error.what());
        return;
    }
    host.NotifyStateChanged();

    bool loaded = false;
    {
        const auto& nodes = currentPreset->graph.nodes;
        const auto node = std::find_if(nodes.begin(), nodes.end(),
                                       [&](const GraphNode& n) { return n.type == command.effectType; });
        // Only this thread replaces slots: a look needs no hold of the audio block.
        const MultiPresetMixer::PresetSlot* slot = mixer.FindSlot(GetCurrentPresetSlotId());
        const EffectProcessor* processor =
            slot != nullptr && node != nodes.end() ? slot->graph.GetNodeProcessor(node->id) : nullptr;
        loaded = processor != nullptr && processor->IsResourceLoaded();
    }
    if (!loaded) {
        // The node keeps what it played before: a file it cannot use is not worth losing that for.
        activeSceneId = before.sceneId;
        ApplyPreset(*before.preset);
        stateDirty = true;
        SendError(command.missingFileMessage, text);
        return;
    }
    QueuePresetCalibrations();
    SettleResourcePreview();

    appSettings[command.settingKey] = text;
    SaveAppSettings();
    SendUiMessage(json{{"type", command.replyType}, {"path", text}}.dump());
}

void PluginController::BrowseResourceFile(const ResourceFileCommand& command) {
    // The dialog's answer goes through the same load as a "path" from the page.
    host.BrowseFileAsync(command.dialogType, command.dialogTitle, [this, &command](const BrowseFileResult& result) {
        if (!result.success)
            return;
        RunDialogCompletion([&] { LoadResourceFileIntoPreset(json{{"path", PathToUtf8(result.path)}}, command); });
    });
}

void PluginController::RunDialogCompletion(const std::function<void()>& completion) {
    try {
        completion();
    } catch (const std::exception& error) {
        std::cerr << "[Plugin] ERROR: File dialog completion failed: " << error.what() << std::endl;
    }
}

} // namespace guitarfx
