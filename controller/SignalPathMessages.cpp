#include "controller/PluginController.h"

namespace guitarfx {

bool PluginController::TryHandleSignalPathMessage(const nlohmann::json& message, const std::string& type) {
    if (TryHandleSlotNodeMessage(message, type))
        return true;
    // Taken and, until their handlers exist, ignored.
    return FindMessageGroup(type) == MessageGroup::SignalPath;
}

} // namespace guitarfx
