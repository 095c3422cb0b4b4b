#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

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

    double AudioSeconds() const { return sampleRate > 0.0 ? static_cast<double>(frames) / sampleRate : 0.0; }
    // Below 1 means faster than real time.
    double RealTimeFraction() const {
        const double audio = AudioSeconds();
        return audio > 0.0 ? processingSeconds / audio : 0.0;
    }
};

// Runs the preset through the multi-preset mixer with the default global chains, at the WAV file's
// own rate, in blocks of options.blockSize, and writes a 16-bit stereo WAV of the same length.
// A mono file feeds both inputs; beyond two channels only the first two are used.
// Registers the built-in effects on first use.
OfflineRenderResult RenderPresetOffline(const OfflineRenderOptions& options);

} // namespace guitarfx
