#include "controller/PluginController.h"

namespace guitarfx {

bool PluginController::TryHandleQueryMessage(const nlohmann::json&, const std::string& type) {
    if (type == "uiReady") {
        HandleUiReadyRequest();
        HandleRequestStateRequest();
    } else if (type == "requestState") {
        HandleRequestStateRequest();
    } else if (type == "getEffectCatalog") {
        SendEffectCatalog();
    } else if (type == "getPresetList") {
        SendPresetList();
    } else if (type == "getAppInfo") {
        SendAppInfo();
    } else if (type == "getSignalDiagnostics") {
        SendSignalLevelDiagnostics();
    } else if (type == "getPerformanceStats") {
        SendDspPerformance();
    } else {
        // The group's other types are taken and, until their handlers exist, ignored.
        return FindMessageGroup(type) == MessageGroup::Queries;
    }
    return true;
}

void PluginController::HandleUiReadyRequest() {
    uiReady = true;
    stateDirty = true;
    LoadLayoutLibrary();
}

void PluginController::HandleRequestStateRequest() {
    stateDirty = true;
}

} // namespace guitarfx
