#include "controller/PluginController.h"

#include "storage/AppPaths.h"
#include "storage/AppSettings.h"

namespace guitarfx {

void PluginController::LoadAppSettings() {
    appSettings = LoadAppSettingsDocument(GetAppSettingsPath()).settings;
}

bool PluginController::SaveAppSettings(std::string* refusal) {
    // Failures are logged by the writer. A folder that cannot be written is told to the page once
    // (CheckSettingsFolderWritable) and the settings live on in memory for the session.
    return SaveAppSettingsDocument(GetAppSettingsPath(), appSettings, refusal);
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
