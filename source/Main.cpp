// A minimal application around JUCE's standalone window, until the application's own main window
// exists. It already keeps the properties file beside our data and registers the wrapper with the
// processor's host services.
#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include "source/ApplicationFolder.h"
#include "source/StandaloneHolder.h"

namespace guitarfx {

class TollhavenGuitarApplication final : public juce::JUCEApplication {
public:
    TollhavenGuitarApplication() {
        juce::PropertiesFile::Options options;
        options.applicationName = "Tollhaven Guitar";
        options.filenameSuffix = ".settings";
        options.osxLibrarySubFolder = "Application Support";
        // JUCE would use ~/.Tollhaven Guitar; keep it in the application folder with our files.
        options.folderName = juce::String::fromUTF8(GetApplicationFolder().c_str());
        options.millisecondsBeforeSaving = 3000;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        appProperties.setStorageParameters(options);
    }

    const juce::String getApplicationName() override { return "Tollhaven Guitar"; }
    const juce::String getApplicationVersion() override { return "1.0.3"; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted(const juce::String&) override {}

    void initialise(const juce::String&) override {
        window = std::make_unique<juce::StandaloneFilterWindow>(
            getApplicationName(),
            juce::LookAndFeel::getDefaultLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId),
            appProperties.getUserSettings(), false);
        SetStandaloneHolder(window->getPluginHolder());
        window->setVisible(true);
    }

    void shutdown() override {
        SetStandaloneHolder(nullptr);
        window.reset();
        appProperties.saveIfNeeded();
    }

    void systemRequestedQuit() override {
        if (window != nullptr) {
            window->pluginHolder->savePluginState();
        }
        quit();
    }

private:
    juce::ApplicationProperties appProperties;
    std::unique_ptr<juce::StandaloneFilterWindow> window;
};

} // namespace guitarfx

juce::JUCEApplicationBase* juce_CreateApplication() {
    return new guitarfx::TollhavenGuitarApplication();
}
