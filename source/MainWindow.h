#pragma once

#include <memory>

#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include "source/WindowState.h"

namespace guitarfx {

// The application's one window: the processor's editor as content, its size kept in
// "window-state.json". It owns the standalone wrapper, and with it the audio device and the
// processor, so that closing it tears everything down in order.
class MainWindow final : public juce::DocumentWindow {
public:
    MainWindow(const juce::String& title, std::unique_ptr<juce::StandalonePluginHolder> holder);
    ~MainWindow() override;

    // Empty when the processor is not ours (no user-data folder to keep the file in).
    juce::File getWindowStateFile() const;
    void saveWindowState();

    juce::StandalonePluginHolder& getPluginHolder() { return *pluginHolder; }

    void resized() override;
    void closeButtonPressed() override;

private:
    std::unique_ptr<juce::StandalonePluginHolder> pluginHolder;
    // The bounds while not full screen, so a maximised window remembers its normal size.
    juce::Rectangle<int> lastNormalBounds{0, 0, 1200, 900};

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainWindow)
};

// The primary display's user area, when there is a display.
std::optional<juce::Rectangle<int>> GetPrimaryUserArea();

} // namespace guitarfx
