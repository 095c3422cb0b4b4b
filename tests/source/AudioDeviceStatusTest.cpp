/*
 * Checks the whole sentence FormatMissingAudioDevice builds from a list of device kinds and the
 * device names found for each kind.
 */
#include <gtest/gtest.h>

#include "source/AudioDeviceStatus.h"

namespace guitarfx {
namespace {

TEST(AudioDeviceStatus, MissingDeviceLineSaysWhatEachKindFoundAndWhatToDo) {
    const std::string whatToDo = "; start a JACK server or connect a sound card and start again, or choose a device "
                                 "in the page's audio settings";
    const struct {
        // A kind with no names gets its own wording, while found names are quoted up to three and
        // the rest counted: "a" to "e" reads as three names "and 2 more". An empty list still
        // yields a full sentence.
        std::vector<AudioDeviceTypeScan> scans;
        std::string line;
    } cases[] = {
        {{{"ALSA", {}}, {"JACK", {}}},
         "no audio device: ALSA found no sound card, no JACK server is running" + whatToDo},
        {{{"ALSA", {"HDA Intel PCH", "USB Audio"}}, {"JACK", {}}},
         "no audio device: ALSA has \"HDA Intel PCH\", \"USB Audio\" but none opened, no JACK server is running" +
             whatToDo},
        {{{"ALSA", {"a", "b", "c", "d", "e"}}},
         "no audio device: ALSA has \"a\", \"b\", \"c\" and 2 more but none opened" + whatToDo},
        {{}, "no audio device: this system offers no kind of audio device" + whatToDo},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatMissingAudioDevice(c.scans), c.line);
}

} // namespace
} // namespace guitarfx
