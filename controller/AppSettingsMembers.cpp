#include "controller/PluginController.h"

#include "storage/AppPaths.h"
#include "storage/AppSettings.h"

namespace guitarfx {

void PluginController::LoadAppSettings() {
    appSettings = LoadAppSettingsDocument(GetAppSettingsPath()).settings;
}

PluginController::AppSettingsSave PluginController::SaveAppSettings(bool mustBeWritten) {
    std::string refusal;
    if (SaveAppSettingsDocument(GetAppSettingsPath(), appSettings, &refusal)) {
        keptAppSettings = appSettings;
        return AppSettingsSave::Saved;
    }
    if (!refusal.empty()) {
        RefuseAppSettingsChange(refusal);
        return AppSettingsSave::Refused;
    }
    // Failures are logged by the writer. A folder that cannot be written is told to the page once
    // (CheckSettingsFolderWritable).
    if (mustBeWritten)
        appSettings = keptAppSettings;
    else
        keptAppSettings = appSettings;
    return AppSettingsSave::NotWritten;
}

void PluginController::RefuseAppSettingsChange(const std::string& refusal) {
    // Refused whole: nothing of the change lingers in memory to ride along with the next save.
    appSettings = keptAppSettings;
    SendError("Setting not saved", "The settings were not saved: " + refusal);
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
