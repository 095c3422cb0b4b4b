#include "controller/PluginController.h"

namespace guitarfx {

bool PluginController::TryHandleParameterMessage(const nlohmann::json&, const std::string& type) {
    // Taken and, until their handlers exist, ignored.
    return FindMessageGroup(type) == MessageGroup::Parameters;
}

} // namespace guitarfx
