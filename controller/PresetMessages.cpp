#include "controller/PluginController.h"

namespace guitarfx {

bool PluginController::TryHandlePresetMessage(const nlohmann::json&, const std::string& type) {
    // Taken and, until their handlers exist, ignored.
    return FindMessageGroup(type) == MessageGroup::Presets;
}

} // namespace guitarfx
