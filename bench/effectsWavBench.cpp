/*
 * Builds a WAV file in memory and times two steps on it separately: decoding its bytes, and
 * resampling the decoded audio from 44.1 to 48 kHz. The file is made once before each loop, so
 * building it is not measured.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "effects/dsp/WavData.h"

namespace {

// Ten seconds of 24-bit stereo at 44.1 kHz, the size of a long demo clip.
std::vector<std::uint8_t> MakeStereo24BitWav(std::uint32_t frames) {
    std::vector<std::uint8_t> bytes;
    // Appends the low width bytes of value, lowest first, as WAV requires: 44100 in four bytes
    // becomes AC44 hex written as 44 AC 00 00.
    auto put = [&bytes](std::uint32_t value, int width) {
        for (int i = 0; i < width; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        }
    };
    auto id = [&bytes](const char* text) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(text[i]));
        }
    };
    // Two channels of three bytes make six per frame, so 441000 frames give 2646000 bytes.
    const std::uint32_t dataSize = frames * 6;
    id("RIFF");
    // The size counts what follows this field: 4 bytes for WAVE, 24 for the format chunk and 8 for
    // the data header, 36 in all, plus the samples.
    put(36 + dataSize, 4);
    id("WAVE");
    id("fmt ");
    put(16, 4);
    put(1, 2);
    put(2, 2);
    put(44100, 4);
    put(44100 * 6, 4);
    put(6, 2);
    put(24, 2);
    id("data");
    put(dataSize, 4);
    for (std::uint32_t f = 0; f < frames; ++f) {
        // The peak of 4000000 stays below the 24-bit limit of 8388607, so keeping the low three
        // bytes loses neither value nor sign.
        const auto sample = static_cast<std::int32_t>(4000000.0 * std::sin(0.01 * f));
        put(static_cast<std::uint32_t>(sample), 3);
        put(static_cast<std::uint32_t>(-sample), 3);
    }
    return bytes;
}

void BM_DecodeWavData(benchmark::State& state) {
    const auto bytes = MakeStereo24BitWav(441000);
    for (auto _ : state) {
        auto decoded = guitarfx::DecodeWavData(bytes);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetItemsProcessed(state.iterations() * 441000 * 2);
}
BENCHMARK(BM_DecodeWavData)->Unit(benchmark::kMillisecond);

void BM_ResampleWavData(benchmark::State& state) {
    const auto decoded = guitarfx::DecodeWavData(MakeStereo24BitWav(441000));
    for (auto _ : state) {
        auto resampled = guitarfx::ResampleWavData(*decoded, 48000.0);
        benchmark::DoNotOptimize(resampled);
    }
    // Counts output samples: 441000 frames at 44.1 kHz become 480000 at 48 kHz, times two
    // channels.
    state.SetItemsProcessed(state.iterations() * 480000 * 2);
}
BENCHMARK(BM_ResampleWavData)->Unit(benchmark::kMillisecond);

} // namespace
