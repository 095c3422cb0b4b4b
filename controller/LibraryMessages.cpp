#include "controller/PluginController.h"

namespace guitarfx {

bool PluginController::TryHandleLibraryMessage(const nlohmann::json&, const std::string& type) {
    if (type == "requestCompositeLibrary") {
        SendCompositeLibrary();
    } else if (type == "getCompositePresetList") {
        SendCompositePresetList();
    } else {
        // The group's other types are taken and, until their handlers exist, ignored.
        return FindMessageGroup(type) == MessageGroup::Library;
    }
    return true;
}

} // namespace guitarfx
