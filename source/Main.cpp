// The desktop application: the standalone wrapper (audio device, processor, properties file) and
// the main window with the page.
#include <iostream>

#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include "platform/QuitSignals.h"
#include "source/ApplicationFolder.h"
#include "source/AudioDeviceStatus.h"
#include "source/MainWindow.h"
#include "source/QuitRequest.h"
#include "source/StandaloneHolder.h"

namespace guitarfx {

class TollhavenGuitarApplication final : public juce::JUCEApplication, private juce::Timer {
public:
    TollhavenGuitarApplication() {
        juce::PropertiesFile::Options options;
        options.applicationName = "Tollhaven Guitar";
        options.filenameSuffix = ".settings";
        options.osxLibrarySubFolder = "Application Support";
        // JUCE would use ~/.Tollhaven Guitar; keep it in the application folder with our files.
        options.folderName = juce::String::fromUTF8(GetApplicationFolder().c_str());
        options.commonToAllUsers = false;
        options.ignoreCaseOfKeyNames = false;
        options.doNotSave = false;
        options.millisecondsBeforeSaving = 3000;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        options.processLock = nullptr;
        appProperties.setStorageParameters(options);
    }

    const juce::String getApplicationName() override { return "Tollhaven Guitar"; }
    const juce::String getApplicationVersion() override { return "1.0.3"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted(const juce::String&) override {}

    void initialise(const juce::String&) override {
        if (juce::Desktop::getInstance().getDisplays().displays.isEmpty()) {
            // Nothing to show the page on: say so and end, rather than run without a window.
            std::cerr << "[Plugin] ERROR: no display; set DISPLAY to an X server" << std::endl;
            setApplicationReturnValue(1);
            quit();
            return;
        }

        // Log-off and Ctrl-C quit like the close button: state saved, dialogs dismissed. A signal
        // during start-up waits until the window exists.
        InstallQuitSignalHandlers();

        // Creates the processor, opens the device from "audioSetup", restores "filterState" and
        // starts playing: audio may flow before the window exists.
        QuietJackLibraryMessages();
        auto holder = std::make_unique<juce::StandalonePluginHolder>(appProperties.getUserSettings(), false);
        ReportMissingAudioDevice(holder->deviceManager);
        SetStandaloneHolder(holder.get());
        mainWindow = std::make_unique<MainWindow>(getApplicationName(), std::move(holder));
        mainWindow->setVisible(true);
        startTimer(100);
    }

    void shutdown() override {
        stopTimer();
        // The window goes first: editor, then processor and device, in the wrapper's order.
        mainWindow.reset();
        appProperties.saveIfNeeded();
    }

    void systemRequestedQuit() override {
        QuitSteps steps;
        if (mainWindow != nullptr) {
            steps.savePluginState = [this] { mainWindow->getPluginHolder().savePluginState(); };
        }
        steps.dismissModalComponents = DismissModalComponents;
        steps.retryLater = [] {
            juce::Timer::callAfterDelay(kQuitRetryMilliseconds, [] {
                if (auto* application = juce::JUCEApplicationBase::getInstance()) {
                    application->systemRequestedQuit();
                }
            });
        };
        steps.quit = [] { quit(); };
        RunQuitRequest(steps);
    }

private:
    void timerCallback() override {
        if (mainWindow != nullptr && TakeQuitSignal()) {
            systemRequestedQuit();
        }
    }

    juce::ApplicationProperties appProperties;
    std::unique_ptr<MainWindow> mainWindow;
};

} // namespace guitarfx

juce::JUCEApplicationBase* juce_CreateApplication() {
    return new guitarfx::TollhavenGuitarApplication();
}
