#pragma once

namespace juce {
class StandalonePluginHolder;
}

namespace guitarfx {

// JUCE's StandalonePluginHolder::getInstance only finds JUCE's own standalone window, so the
// application registers the wrapper it builds here. Message thread only.
void SetStandaloneHolder(juce::StandalonePluginHolder* holder);

// The registered wrapper, else whatever JUCE finds; null outside the standalone application.
juce::StandalonePluginHolder* GetStandaloneHolder();

// Opens the wrapper's audio/MIDI settings dialog when there is a wrapper. Message thread only.
void ShowStandaloneAudioSettings();

} // namespace guitarfx
