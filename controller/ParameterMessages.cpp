/*
 * Offers a message to the host parameter handlers, then claims whatever else the Parameters group
 * lists.
 */
#include "controller/PluginController.h"

namespace guitarfx {

bool PluginController::TryHandleParameterMessage(const nlohmann::json& message, const std::string& type) {
    if (TryHandleHostParameterMessage(message, type))
        return true;
    return FindMessageGroup(type) == MessageGroup::Parameters;
}

} // namespace guitarfx
