#include "source/MainWindow.h"

#include "source/PluginProcessorAdapter.h"
#include "source/StandaloneHolder.h"

namespace guitarfx {

std::optional<juce::Rectangle<int>> GetPrimaryUserArea() {
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()) {
        return display->userArea;
    }
    return std::nullopt;
}

MainWindow::MainWindow(const juce::String& title, std::unique_ptr<juce::StandalonePluginHolder> holder)
    : juce::DocumentWindow(title,
                           juce::LookAndFeel::getDefaultLookAndFeel().findColour(
                               juce::ResizableWindow::backgroundColourId),
                           juce::DocumentWindow::allButtons),
      pluginHolder(std::move(holder)) {
    setUsingNativeTitleBar(true);
    setResizable(true, true);
    setResizeLimits(1024, 768, 8192, 8192);

    auto& processor = *pluginHolder->processor;
    juce::AudioProcessorEditor* editor =
        processor.hasEditor() ? processor.createEditorIfNeeded() : new juce::GenericAudioProcessorEditor(processor);
    if (editor == nullptr) {
        editor = new juce::GenericAudioProcessorEditor(processor);
    }
    setContentOwned(editor, true);
    setResizable(editor->isResizable(), true);

    const auto state = FitWindowState(LoadWindowState(getWindowStateFile()), GetPrimaryUserArea());
    centreWithSize(state.width, state.height);
    if (state.maximized) {
        setFullScreen(true);
    }

    // The wrapper already plays this processor; this only makes sure of it.
    pluginHolder->startPlaying();
}

MainWindow::~MainWindow() {
    saveWindowState();
    if (auto* editor = dynamic_cast<juce::AudioProcessorEditor*>(getContentComponent())) {
        pluginHolder->processor->editorBeingDeleted(editor);
    }
    clearContentComponent();
    pluginHolder->stopPlaying();
    if (GetStandaloneHolder() == pluginHolder.get()) {
        SetStandaloneHolder(nullptr);
    }
    // Everything kept for the next start is on disk before the device closes: closing a JACK
    // client cancels its threads, and a fault or a hang there must cost nothing.
    pluginHolder->savePluginState();
    // The processor (and the controller with its workers) goes first, as in the wrapper's own order.
    pluginHolder->deletePlugin();
    pluginHolder->saveAudioDeviceState();
    if (auto* properties = dynamic_cast<juce::PropertiesFile*>(pluginHolder->settings.get())) {
        properties->saveIfNeeded();
    }
    // Closes the device; the set-up it saves once more is the one already written.
    pluginHolder.reset();
}

juce::File MainWindow::getWindowStateFile() const {
    auto* adapter = dynamic_cast<PluginProcessorAdapter*>(pluginHolder->processor.get());
    if (adapter == nullptr) {
        return {};
    }
    const auto folder = adapter->GetUserDataDirectory();
    if (!folder.is_absolute()) {
        return {}; // no home folder: nowhere sensible to keep it
    }
    const auto path = GetWindowStatePath(folder);
    return juce::File(juce::String::fromUTF8(path.c_str()));
}

void MainWindow::saveWindowState() {
    // A file that cannot be written is skipped: closing must go on.
    SaveWindowState(getWindowStateFile(),
                    {lastNormalBounds.getWidth(), lastNormalBounds.getHeight(), isFullScreen()});
}

void MainWindow::resized() {
    juce::DocumentWindow::resized();
    if (!isFullScreen()) {
        lastNormalBounds = getBounds();
    }
}

void MainWindow::closeButtonPressed() {
    saveWindowState();
    pluginHolder->savePluginState();
    if (auto* application = juce::JUCEApplicationBase::getInstance()) {
        application->systemRequestedQuit();
    }
}

} // namespace guitarfx
