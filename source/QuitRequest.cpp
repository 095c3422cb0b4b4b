/*
 * Runs one quit attempt in a fixed order, saving again on each repeat, and skips steps that are
 * empty.
 */
#include "source/QuitRequest.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace guitarfx {

bool RunQuitRequest(const QuitSteps& steps) {
    if (steps.savePluginState) {
        steps.savePluginState();
    }
    if (steps.dismissModalComponents && steps.dismissModalComponents() > 0) {
        if (steps.retryLater) {
            steps.retryLater();
        }
        return false;
    }
    if (steps.quit) {
        steps.quit();
    }
    return true;
}

int DismissModalComponents() {
    auto* manager = juce::ModalComponentManager::getInstance();
    // Counted before cancelling, because the caller needs to know whether dialogs were open when
    // the request arrived.
    const int open = manager->getNumModalComponents();
    manager->cancelAllModalComponents();
    return open;
}

} // namespace guitarfx
