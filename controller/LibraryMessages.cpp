#include "controller/PluginController.h"

#include "storage/AppPaths.h"
#include "storage/BlendLibrary.h"

namespace guitarfx {

using nlohmann::json;

bool PluginController::TryHandleLibraryMessage(const json& message, const std::string& type) {
    if (type == "requestCompositeLibrary") {
        SendCompositeLibrary();
    } else if (type == "getCompositePresetList") {
        SendCompositePresetList();
    } else if (type == "saveBlendDefinition") {
        HandleSaveBlendDefinitionRequest(message);
    } else if (type == "deleteBlendDefinition") {
        HandleDeleteBlendDefinitionRequest(message);
    } else if (!TryHandleRiffLibraryMessage(message, type)) {
        // The group's other types are taken and, until their handlers exist, ignored.
        return FindMessageGroup(type) == MessageGroup::Library;
    }
    return true;
}

void PluginController::HandleSaveBlendDefinitionRequest(const json& message) {
    const auto blend = message.find("blend");
    const std::optional<std::string> error = SaveBlendDefinition(
        GetBlendLibraryPath(GetUserDataRoot()), blendList, factoryBlendIds, blend != message.end() ? *blend : json::object());
    if (error)
        SendError("Blend save failed", *error);
    else
        SendState();
}

void PluginController::HandleDeleteBlendDefinitionRequest(const json& message) {
    const std::optional<std::string> error = DeleteBlendDefinition(
        GetBlendLibraryPath(GetUserDataRoot()), blendList, factoryBlendIds, message.value("blendId", std::string()));
    if (error)
        SendError("Blend delete failed", *error);
    else
        SendState();
}

} // namespace guitarfx
