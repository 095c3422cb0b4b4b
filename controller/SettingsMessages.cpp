/*
 * Takes setting and view changes from the UI into the plugin's state. Settings are put into
 * appSettings, saved and then applied to the parts that depend on them, while the view state is
 * only held in memory and announced to the host. A refused save ends the handler before those
 * later steps.
 */
#include "controller/PluginController.h"

#include "storage/AppSettings.h"

namespace guitarfx {

bool PluginController::TryHandleSettingsMessage(const nlohmann::json& message, const std::string& type) {
    if (type == "setSetting") {
        HandleSetSettingRequest(message);
    } else if (type == "uiSettingsChanged") {
        HandleUiSettingsChangedRequest(message);
    } else if (type == "uiViewStateChanged") {
        // "uiVisibility" counts as handled although nothing is done for it here.
        HandleUiViewStateChangedRequest(message);
    } else if (type != "uiVisibility") {
        return false;
    }
    return true;
}

// A null value removes the setting, whereas a message without "value" is ignored.
void PluginController::HandleSetSettingRequest(const nlohmann::json& message) {
    const std::string key = message.value("key", std::string());
    const auto value = message.find("value");
    if (key.empty() || value == message.end())
        return;
    // A non-null value for this key goes to the switch's own handler, so the general path below
    // sees the key only when it is being removed.
    if (key == "diagnostics.signalLevelsEnabled" && !value->is_null()) {
        // Read as at start-up; a value of another kind is refused by the switch's own handling.
        const std::optional<bool> enabled = ReadSwitchValue(*value);
        HandleSetSignalDiagnosticsEnabledRequest({{"enabled", enabled ? nlohmann::json(*enabled) : *value}});
        return;
    }
    if (value->is_null())
        appSettings.erase(key); // brings back the setting's default
    else
        appSettings[key] = *value; // the settings are one flat object: a dotted key is one member
    // Only a refusal stops here. After NotWritten the value in memory is still applied.
    if (SaveAppSettings() == AppSettingsSave::Refused)
        return;
    // Removing a setting brings back its default, which must reach the audio side too.
    if (key == "diagnostics.signalLevelsEnabled")
        ApplySignalDiagnosticsSetting();
    if (key == "audio.interfaceCalibration.enabled" || key == "audio.interfaceCalibration.referenceDbu")
        ApplyInterfaceCalibrationSettings();
    // Loads the index of the new folder at once, since FindRiffTake searches the held index
    // without checking the path.
    if (key == "riffLibrary.path") {
        std::lock_guard lock(riffMutex);
        FollowRiffLibraryPath();
    }
}

// Accepts two forms. A "settings" object replaces the stored one whole, and its zoom and bounds
// are also kept under their own keys; a zoom beside that object is ignored. Without such an
// object, zoom and theme are read from the message itself.
void PluginController::HandleUiSettingsChangedRequest(const nlohmann::json& message) {
    const auto settings = message.find("settings");
    if (settings != message.end() && settings->is_object()) {
        appSettings["uiSettings"] = *settings;
        if (const auto zoom = settings->find("zoom"); zoom != settings->end())
            appSettings["uiZoom"] = *zoom;
        if (const auto bounds = settings->find("bounds"); bounds != settings->end())
            appSettings["uiBounds"] = *bounds;
    } else {
        if (const auto zoom = message.find("zoom"); zoom != message.end())
            appSettings["uiZoom"] = *zoom;
        if (const auto theme = message.find("theme"); theme != message.end())
            appSettings["theme"] = *theme;
    }
    if (SaveAppSettings() == AppSettingsSave::Refused)
        return;
    // Set only after the save, so a refusal leaves uiSettings as it was.
    if (settings != message.end() && settings->is_object())
        uiSettings = *settings;
    host.NotifyStateChanged();
}

// The new view state replaces the old one whole, without merging, and is not put into appSettings.
void PluginController::HandleUiViewStateChangedRequest(const nlohmann::json& message) {
    const auto viewState = message.find("viewState");
    if (viewState == message.end() || !viewState->is_object())
        return;
    uiViewState = *viewState;
    host.NotifyStateChanged();
}

} // namespace guitarfx
