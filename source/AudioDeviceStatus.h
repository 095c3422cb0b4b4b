#pragma once

#include <string>
#include <vector>

namespace juce {
class AudioDeviceManager;
}

namespace guitarfx {

// libjack writes every failed connection attempt to standard error, about ten lines per start
// without a JACK server. Until JUCE installs its own handler on a working connection, its
// messages are kept from the terminal; whether a device opened is said once instead (below).
// Call before the audio device is first opened. Message thread.
void QuietJackLibraryMessages();

// What one kind of audio device (ALSA, JACK) found.
struct AudioDeviceTypeScan {
    std::string typeName;
    std::vector<std::string> deviceNames;
};

// The start-up line for when no audio device opened: what each kind found, and what to do.
std::string FormatMissingAudioDevice(const std::vector<AudioDeviceTypeScan>& scans);

// Writes that line to the start-up log (and standard error) when the manager has no open
// device; returns whether it did. Message thread.
bool ReportMissingAudioDevice(juce::AudioDeviceManager& manager);

} // namespace guitarfx
