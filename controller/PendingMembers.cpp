#include "controller/PluginController.h"

// Bodies still to come; they keep the controller linkable meanwhile.
namespace guitarfx {

void PluginController::SetState(const std::string&) {
    stateDirty = true;
}

} // namespace guitarfx
