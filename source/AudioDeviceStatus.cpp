/*
 * Keeps JACK's own messages off the terminal and puts one line in the start-up log when no audio
 * device is open. The silencing has to come before the first device opening, the report after it.
 * The report gathers device names per type from JUCE into plain structs, so the wording is built
 * without touching the device manager.
 */
#include "source/AudioDeviceStatus.h"

#include <dlfcn.h>

#include <juce_audio_devices/juce_audio_devices.h>

#include "source/StartupLog.h"

namespace guitarfx {

namespace {

void DropJackMessage(const char*) {}

} // namespace

void QuietJackLibraryMessages() {
    // The handle stays open: JUCE opens the same library later and keeps these handlers.
    void* jack = ::dlopen("libjack.so.0", RTLD_LAZY);
    // Without the JACK library there is nothing to silence.
    if (jack == nullptr)
        return;
    using SetHandler = void (*)(void (*)(const char*));
    // Each handler is looked up by name at run time, so a library lacking one is simply skipped.
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (auto set = reinterpret_cast<SetHandler>(::dlsym(jack, name)))
            set(DropJackMessage);
    }
}

std::string FormatMissingAudioDevice(const std::vector<AudioDeviceTypeScan>& scans) {
    std::string found;
    for (const auto& scan : scans) {
        if (!found.empty())
            found += ", ";
        if (!scan.deviceNames.empty()) {
            found += scan.typeName + " has ";
            // At most three names are quoted, to keep the line short: five devices give three
            // names and "and 2 more".
            for (std::size_t i = 0; i < scan.deviceNames.size() && i < 3; ++i)
                found += (i == 0 ? "\"" : ", \"") + scan.deviceNames[i] + "\"";
            if (scan.deviceNames.size() > 3)
                found += " and " + std::to_string(scan.deviceNames.size() - 3) + " more";
            // Names were found, yet the caller reports only when no device is open.
            found += " but none opened";
        } else if (scan.typeName == "JACK") {
            // An empty JACK list is worded as a missing server, for other types as a missing sound
            // card.
            found += "no JACK server is running";
        } else {
            found += scan.typeName + " found no sound card";
        }
    }
    if (found.empty())
        found = "this system offers no kind of audio device";
    // Without a page there are no audio settings to open: name what works from outside too.
    return "no audio device: " + found +
           "; start a JACK server or connect a sound card and start again, or choose a device in the page's audio "
           "settings";
}

bool ReportMissingAudioDevice(juce::AudioDeviceManager& manager) {
    if (manager.getCurrentAudioDevice() != nullptr)
        return false;
    std::vector<AudioDeviceTypeScan> scans;
    for (auto* type : manager.getAvailableDeviceTypes()) {
        AudioDeviceTypeScan scan{type->getTypeName().toStdString(), {}};
        // False asks JUCE for output names, so inputs are not listed.
        for (const auto& name : type->getDeviceNames(false))
            scan.deviceNames.push_back(name.toStdString());
        scans.push_back(std::move(scan));
    }
    WriteStartupLog("[Plugin] " + juce::String::fromUTF8(FormatMissingAudioDevice(scans).c_str()));
    return true;
}

} // namespace guitarfx
