/*
 * Builds a synthetic impulse response in memory and writes it as a WAV file, a 44-byte header
 * followed by the samples. The seed fixes the noise, so repeated runs work on the same response.
 */
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace guitarfx::bench {

// A 32-bit float WAV of decaying noise, the shape of a measured cabinet or room response: `channels`
// interleaved, 0.05 * N(0, 1) * exp(-decay * i / frames).
inline void WriteDecayingNoiseWav(const std::filesystem::path& path, std::size_t frames, std::uint16_t channels,
                                  std::uint32_t rate, float decay, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        // Falls from 0.05 at the first frame to nearly 0.05 * exp(-decay) at the last, about
        // 0.00012 for a decay of 6.
        const float envelope = 0.05f * std::exp(-decay * static_cast<float>(i) / static_cast<float>(frames));
        for (std::uint16_t c = 0; c < channels; ++c) {
            samples[i * channels + c] = envelope * noise(random);
        }
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // WAV fields are little-endian, so the low byte goes out first.
    const auto put = [&out](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out.put(static_cast<char>((value >> (8 * i)) & 0xffu));
        }
    };
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * sizeof(float));
    out.write("RIFF", 4);
    // The RIFF size leaves out the tag and this field, 8 of the 44 header bytes: 8160 mono frames
    // give 32640 + 36 = 32676.
    put(36 + dataBytes, 4);
    out.write("WAVEfmt ", 8);
    put(16, 4);
    put(3, 2); // IEEE float
    put(channels, 2);
    put(rate, 4);
    put(rate * 4u * channels, 4);
    put(4u * channels, 2);
    put(32, 2);
    out.write("data", 4);
    put(dataBytes, 4);
    out.write(reinterpret_cast<const char*>(samples.data()), dataBytes);
}

} // namespace guitarfx::bench
