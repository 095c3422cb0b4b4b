// The desktop application: the standalone wrapper (audio device, processor, properties file) and
// the main window with the page.
#include <iostream>

#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include "platform/InstanceLock.h"
#include "platform/QuitSignals.h"
#include "source/ApplicationFolder.h"
#include "source/AudioDeviceStatus.h"
#include "source/MainWindow.h"
#include "source/QuitRequest.h"
#include "source/StandaloneHolder.h"
#include "source/StartupLog.h"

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

        if (!TakeApplicationFolder()) {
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
        doorbell.reset();
        // The window goes first: editor, then processor; everything is written before the device
        // closes, last. Nothing is left to write here unless something changed since.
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
    // One copy per user folder: a second one would rewrite the first's settings from its own memory.
    // The copy that finds the folder taken says so, asks the first to come forward and writes
    // nothing but that one start-up log line.
    bool TakeApplicationFolder() {
        const std::filesystem::path folder = GetApplicationFolder();
        instanceLock = InstanceLock::Acquire(folder);
        switch (instanceLock.GetOutcome()) {
        case InstanceLock::Outcome::HeldByAnother: {
            // The start-up log's writer also puts the line on standard error.
            WriteStartupLog(juce::String::fromUTF8(("[Plugin] " + DescribeFolderInUse(folder)).c_str()));
            InstanceDoorbell::Ring(folder);
            return false;
        }
        case InstanceLock::Outcome::Unavailable:
            // Without a lock the program still runs; the folder may not be writable at all.
            std::cerr << "[Plugin] WARNING: " << instanceLock.Reason() << std::endl;
            return true;
        case InstanceLock::Outcome::Held:
            doorbell = std::make_unique<InstanceDoorbell>();
            doorbell->Listen(folder, [] {
                juce::MessageManager::callAsync([] {
                    if (auto* application = dynamic_cast<TollhavenGuitarApplication*>(
                            juce::JUCEApplicationBase::getInstance())) {
                        application->BringWindowForward();
                    }
                });
            });
            return true;
        }
        return true;
    }

    void BringWindowForward() {
        if (mainWindow != nullptr) {
            mainWindow->setMinimised(false);
            mainWindow->toFront(true);
        }
    }

    void timerCallback() override {
        if (mainWindow != nullptr && TakeQuitSignal()) {
            systemRequestedQuit();
        }
    }

    juce::ApplicationProperties appProperties;
    InstanceLock instanceLock;
    std::unique_ptr<InstanceDoorbell> doorbell;
    std::unique_ptr<MainWindow> mainWindow;
};

} // namespace guitarfx

juce::JUCEApplicationBase* juce_CreateApplication() {
    return new guitarfx::TollhavenGuitarApplication();
}
