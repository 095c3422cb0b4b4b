/*
 * Keeps one pointer to the standalone wrapper, which GetStandaloneHolder prefers to JUCE's own
 * lookup and the settings dialog is opened through.
 */
#include "source/StandaloneHolder.h"

#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

namespace guitarfx {

namespace {
// Not owned: it must be set back to null before the wrapper is destroyed, or later lookups return
// a dangling pointer.
juce::StandalonePluginHolder* registeredHolder = nullptr;
}

void SetStandaloneHolder(juce::StandalonePluginHolder* holder) {
    registeredHolder = holder;
}

juce::StandalonePluginHolder* GetStandaloneHolder() {
    return registeredHolder != nullptr ? registeredHolder : juce::StandalonePluginHolder::getInstance();
}

void ShowStandaloneAudioSettings() {
    if (auto* holder = GetStandaloneHolder()) {
        holder->showAudioSettingsDialog();
    }
}

} // namespace guitarfx
