#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace guitarfx {

struct OfflineRenderOptions {
    std::filesystem::path presetPath;
    std::filesystem::path inputWavPath;
    std::filesystem::path outputWavPath;
    int blockSize = 256;
};

struct OfflineRenderResult {
    bool ok = false;
    std::string error; // what went wrong, for a person; empty when ok
    double sampleRate = 0.0;
    std::int64_t frames = 0;
    double processingSeconds = 0.0; // wall-clock time spent in the mixer alone
    float outputPeak = 0.0f;
    // One line each: a node whose resource did not load, a node type nobody registered (it runs as
    // a pass-through), a parameter dropped for not being a number. The render goes ahead.
    std::vector<std::string> warnings;

    double AudioSeconds() const { return sampleRate > 0.0 ? static_cast<double>(frames) / sampleRate : 0.0; }
    // Below 1 means faster than real time.
    double RealTimeFraction() const {
        const double audio = AudioSeconds();
        return audio > 0.0 ? processingSeconds / audio : 0.0;
    }
};

// Runs the preset through the multi-preset mixer with the default global chains, at the WAV file's
// own rate, in blocks of options.blockSize, and writes a 16-bit stereo WAV of the same length.
// A mono file feeds both inputs; beyond two channels only the first two are used. Resource files
// are taken as the application takes them: absolute paths, or paths relative to the preset file's
// folder that stay inside it. Registers the built-in effects on first use.
OfflineRenderResult RenderPresetOffline(const OfflineRenderOptions& options);

// The registry's catalogue as text: every effect with its type id (or key), category and name, then
// one line per parameter with its key, range, default and choices. Registers the built-in effects
// on first use.
std::string DescribeEffectCatalog();

} // namespace guitarfx
