#include "controller/PluginController.h"

namespace guitarfx {

bool PluginController::TryHandleAudioMessage(const nlohmann::json& message, const std::string& type) {
    if (TryHandleMixerSlotMessage(message, type) || TryHandleAudioOptionMessage(message, type))
        return true;
    if (type == "setSignalDiagnosticsEnabled") {
        HandleSetSignalDiagnosticsEnabledRequest(message);
    } else if (type == "setMetronome") {
        HandleSetMetronomeRequest(message);
    } else if (type == "runSignalPathTest") {
        HandleRunSignalPathTestRequest(message);
    } else if (type == "previewDemoAudio") {
        HandlePreviewDemoAudioRequest(message);
    } else if (type == "stopDemoAudio") {
        HandleStopDemoAudioRequest();
    } else if (!TryHandleRiffAudioMessage(message, type)) {
        // The group's other types are taken and, until their handlers exist, ignored.
        return FindMessageGroup(type) == MessageGroup::Audio;
    }
    return true;
}

void PluginController::HandleSetSignalDiagnosticsEnabledRequest(const nlohmann::json& message) {
    const bool enabled = message.value("enabled", false);
    appSettings["diagnostics.signalLevelsEnabled"] = enabled;
    if (SaveAppSettings() == AppSettingsSave::Refused)
        return;
    signalLevelsEnabled = enabled;
    mixer.SetSignalLevelsEnabled(enabled);
}

void PluginController::HandleRunSignalPathTestRequest(const nlohmann::json& message) {
    const double frequency = message.value("frequency", 440.0);
    const double duration = message.value("duration", 1.0);
    StartSignalPathTest(frequency, duration);
}

void PluginController::HandlePreviewDemoAudioRequest(const nlohmann::json& message) {
    demoPreview->StartPreview(message);
}

void PluginController::HandleStopDemoAudioRequest() {
    demoPreview->StopPreview();
    std::lock_guard lock(controllerMutex);
    ResetGuidanceClick(true);
}

bool PluginController::StartSignalPathTest(double frequency, double duration) {
    // The block runs the tone and the measurement under this mutex: arming under it means a block
    // never mixes counters of the old test into the new one.
    const double sampleRate = host.GetSampleRate();
    std::lock_guard lock(controllerMutex);
    return signalPathTest.Start(frequency, duration, sampleRate);
}

} // namespace guitarfx
