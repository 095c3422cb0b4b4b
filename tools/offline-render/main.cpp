// offline-render: hear a preset without an audio device.
//   offline-render PRESET INPUT.wav OUTPUT.wav [--block N]
//   offline-render --list-effects
#include <cstdio>
#include <cstdlib>
#include <string>

#include "OfflineRender.h"

namespace {

// Asked for, the usage goes to standard output and the run succeeds; after a wrong command line it
// goes to standard error with status 2.
int Usage(bool asked = false) {
    std::fprintf(asked ? stdout : stderr, "usage: offline-render PRESET INPUT.wav OUTPUT.wav [--block N]\n"
                         "       offline-render --list-effects\n"
                         "  renders INPUT.wav through the preset file PRESET and the default global chains\n"
                         "  at the file's sample rate, in blocks of N samples (default 256), into a\n"
                         "  16-bit stereo OUTPUT.wav; --list-effects prints every effect type with its\n"
                         "  parameter keys\n");
    return asked ? 0 : 2;
}

} // namespace

// Flags may stand before, between or after the three paths, which are told apart by their order
// alone.
int main(int argc, char** argv) {
    guitarfx::OfflineRenderOptions options;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--block" && i + 1 < argc) {
            char* end = nullptr;
            const long value = std::strtol(argv[++i], &end, 10);
            // Text without a number leaves end at its start, and "12x" leaves it at the x. A
            // number too large for long comes back as the largest long, so the range test refuses
            // it without a look at errno. The cast to int below relies on this range.
            if (end == argv[i] || *end != '\0' || value < 1 || value > 65536) {
                std::fprintf(stderr, "offline-render: --block needs a whole number from 1 to 65536\n");
                return 2;
            }
            options.blockSize = static_cast<int>(value);
        } else if (argument == "--list-effects") {
            // Acts as soon as it is met, so paths given with it are not used.
            std::fputs(guitarfx::DescribeEffectCatalog().c_str(), stdout);
            return 0;
        } else if (argument == "-h" || argument == "--help") {
            return Usage(true);
        } else if (positional == 0) {
            // The comma stores the path and moves on to the next place in one statement.
            options.presetPath = argument, ++positional;
        } else if (positional == 1) {
            options.inputWavPath = argument, ++positional;
        } else if (positional == 2) {
            options.outputWavPath = argument, ++positional;
        } else {
            return Usage();
        }
    }
    if (positional != 3) {
        return Usage();
    }

    const guitarfx::OfflineRenderResult result = guitarfx::RenderPresetOffline(options);
    // Printed before the outcome and on standard error, so that standard output holds only the
    // summary.
    for (const std::string& warning : result.warnings) {
        std::fprintf(stderr, "offline-render: warning: %s\n", warning.c_str());
    }
    if (!result.ok) {
        std::fprintf(stderr, "offline-render: %s\n", result.error.c_str());
        // Status 1 means the render failed; a wrong command line gives 2.
        return 1;
    }
    std::printf("rendered %.3f s of audio at %.0f Hz in blocks of %d\n", result.AudioSeconds(), result.sampleRate,
                options.blockSize);
    // A render of 2 s of audio that took 0.1 s shows 0.0500 here.
    std::printf("processing time %.4f s = %.4f of the audio's duration (output peak %.4f)\n",
                result.processingSeconds, result.RealTimeFraction(), static_cast<double>(result.outputPeak));
    return 0;
}
