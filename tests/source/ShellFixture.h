#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "source/PluginProcessorAdapter.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"

namespace guitarfx::testing {

// The adapter with its dialogs recorded instead of shown; a test completes them by hand.
class ProbeAdapter : public PluginProcessorAdapter {
public:
    struct Dialog {
        FileDialogRequest request;
        std::function<void(const juce::File&)> complete;
    };

    std::vector<Dialog> dialogs;
    bool acceptAnyLayout = false;

    bool isBusesLayoutSupported(const BusesLayout& layouts) const override {
        return acceptAnyLayout || PluginProcessorAdapter::isBusesLayoutSupported(layouts);
    }

protected:
    void LaunchFileDialog(const FileDialogRequest& request, std::function<void(const juce::File&)> onResult) override {
        dialogs.push_back({request, std::move(onResult)});
    }
};

// JUCE's message manager on this thread (no window, no display), the user-data folders in a
// temporary folder and no resource root from the environment.
class ShellTest : public ::testing::Test {
protected:
    TempFolder temp;
    ScopedEnvironment config{"XDG_CONFIG_HOME", temp.Path().c_str()};
    // The controller's documents, which would otherwise land in the working folder.
    ScopedEnvironment appData{"APPDATA", temp.Path().c_str()};
    ScopedEnvironment resourceRoot{"TOLLHAVEN_RESOURCE_ROOT", nullptr};
    juce::ScopedJuceInitialiser_GUI juce;

    // Runs the message loop until `done` or about two seconds have passed.
    static bool PumpUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 200 && !done(); ++i) {
            juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
        }
        return done();
    }

    // Runs the message loop for a while, delivering whatever is queued.
    static void Pump(int milliseconds = 100) { juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds); }
};

} // namespace guitarfx::testing
