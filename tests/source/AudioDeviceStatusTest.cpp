#include <gtest/gtest.h>

#include "source/AudioDeviceStatus.h"

namespace guitarfx {
namespace {

TEST(AudioDeviceStatus, MissingDeviceLineSaysWhatEachKindFoundAndWhatToDo) {
    const struct {
        std::vector<AudioDeviceTypeScan> scans;
        std::string line;
    } cases[] = {
        {{{"ALSA", {}}, {"JACK", {}}},
         "no audio device: ALSA found no sound card, no JACK server is running; choose one in the audio settings"},
        {{{"ALSA", {"HDA Intel PCH", "USB Audio"}}, {"JACK", {}}},
         "no audio device: ALSA has \"HDA Intel PCH\", \"USB Audio\" but none opened, no JACK server is running; "
         "choose one in the audio settings"},
        {{{"ALSA", {"a", "b", "c", "d", "e"}}},
         "no audio device: ALSA has \"a\", \"b\", \"c\" and 2 more but none opened; choose one in the audio settings"},
        {{}, "no audio device: this system offers no kind of audio device; choose one in the audio settings"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatMissingAudioDevice(c.scans), c.line);
}

} // namespace
} // namespace guitarfx
