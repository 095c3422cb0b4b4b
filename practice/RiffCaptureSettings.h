#pragma once

#include <cstdint>
#include <string>

namespace guitarfx {

// The parameters of one riff capture, kept with a saved take too. The capture click follows the
// tempo, metre, kit and beat pattern; the rest is carried for the page and the riff library.
struct RiffCaptureSettings {
    double tempoBpm = 120.0;       // quarter-note beats per minute
    std::int32_t timeSigNum = 4;   // beats per bar
    std::int32_t timeSigDen = 4;   // note value of one beat (4 quarter, 8 eighth)
    std::int32_t bars = 1;
    std::int32_t countInBars = 1;
    bool metronomeClickEnabled = true;
    std::string patternType = "click"; // click kit id; empty means "click"
    std::string patternId;             // the page's beat-pattern choice, carried only
    std::string beatPattern;           // one character per beat, as the metronome's
    std::string presetId;
    std::string presetName;
};

} // namespace guitarfx
