#include "controller/PluginController.h"

#include "storage/AppPaths.h"
#include "storage/AppSettings.h"

namespace guitarfx {

void PluginController::LoadAppSettings() {
    appSettings = LoadAppSettingsDocument(GetAppSettingsPath()).settings;
}

void PluginController::SaveAppSettings() {
    // Failures are logged by the writer; the in-memory settings keep the new values.
    SaveAppSettingsDocument(GetAppSettingsPath(), appSettings);
}

void PluginController::ApplySignalDiagnosticsSetting() {
    signalLevelsEnabled = ReadSignalDiagnosticsEnabled(appSettings);
    mixer.SetSignalLevelsEnabled(signalLevelsEnabled);
}

void PluginController::ApplyInterfaceCalibrationSettings() {
    const InterfaceCalibrationSettings calibration = ReadInterfaceCalibrationSettings(appSettings);
    // Slots are rebuilt with the new calibration: keep the audio block off meanwhile.
    std::lock_guard lock(controllerMutex);
    mixer.SetInterfaceCalibration(calibration.enabled, calibration.referenceDbu);
}

void PluginController::LoadUiSettings() {
    uiSettings = BuildUiSettings(appSettings);
}

bool PluginController::IsFactoryArchiveLoadingEnabled() const {
    return ReadFactoryArchiveLoadingEnabled(appSettings);
}

} // namespace guitarfx
