#include "controller/PluginController.h"

// Bodies still to come; they keep the controller linkable meanwhile.
namespace guitarfx {

void PluginController::LoadAppSettings() {}
void PluginController::SaveAppSettings() {}
void PluginController::ApplySignalDiagnosticsSetting() {}
void PluginController::ApplyInterfaceCalibrationSettings() {}
void PluginController::LoadUiSettings() {}
bool PluginController::IsFactoryArchiveLoadingEnabled() const { return true; }
void PluginController::RestoreLastSession() {}
void PluginController::ApplyPreset(const Preset&) {}
bool PluginController::LoadConfiguredDefaultPreset() { return false; }
std::optional<std::string> PluginController::FindPresetIdByTitle(const std::string&) const { return std::nullopt; }
std::optional<Preset> PluginController::LoadPresetById(const std::string&) const { return std::nullopt; }
void PluginController::HandleMessage(const std::string&) {}
void PluginController::ProcessTimerTick() {}
std::string PluginController::GetState() const { return "{}"; }
void PluginController::SetState(const std::string&) { stateDirty = true; }
void PluginController::SendUiMessage(const std::string& json) { host.PostMessageToUi(json); }
void PluginController::SendError(const std::string&, const std::string&) {}
void PluginController::SendState() {}
void PluginController::SendCompositeLibrary() {}
void PluginController::SendEffectCatalog() {}
void PluginController::SendPresetList() {}
void PluginController::SendCompositePresetList() {}
bool PluginController::TryHandleQueryMessage(const nlohmann::json&, const std::string&) { return false; }
bool PluginController::TryHandleSettingsMessage(const nlohmann::json&, const std::string&) { return false; }
bool PluginController::TryHandleParameterMessage(const nlohmann::json&, const std::string&) { return false; }
bool PluginController::TryHandlePresetMessage(const nlohmann::json&, const std::string&) { return false; }
bool PluginController::TryHandleSignalPathMessage(const nlohmann::json&, const std::string&) { return false; }
bool PluginController::TryHandleAudioMessage(const nlohmann::json&, const std::string&) { return false; }
bool PluginController::TryHandleLibraryMessage(const nlohmann::json&, const std::string&) { return false; }
void PluginController::HandleUiReadyRequest() {}
void PluginController::HandleRequestStateRequest() {}

} // namespace guitarfx
