#include "controller/PluginController.h"

namespace guitarfx {

bool PluginController::TryHandleSignalPathMessage(const nlohmann::json&, const std::string& type) {
    // Taken and, until their handlers exist, ignored.
    return FindMessageGroup(type) == MessageGroup::SignalPath;
}

} // namespace guitarfx
