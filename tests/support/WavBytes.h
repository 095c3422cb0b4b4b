/*
 * Appends fields, low byte first, to one growing byte vector through chainable calls, so the order
 * of calls is the order in the file. A usual file is Riff, then a format chunk, then Data, which
 * writes just the chunk header; the samples follow through further calls. Sizes go in as the
 * caller gives them, so a test can state a length that differs from the bytes present.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"

namespace guitarfx::testing {

// Builds RIFF/WAVE bytes chunk by chunk, so each test states exactly the file it needs.
class WavBytes {
public:
    WavBytes& Riff() { return Text("RIFF").U32(0).Text("WAVE"); }
    WavBytes& Text(const char* text) {
        bytes.insert(bytes.end(), text, text + std::strlen(text));
        return *this;
    }
    WavBytes& U16(unsigned value) { return Raw({value & 0xFF, (value >> 8) & 0xFF}); }
    WavBytes& U32(unsigned value) {
        return Raw({value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF, (value >> 24) & 0xFF});
    }
    WavBytes& Raw(std::initializer_list<unsigned> values) {
        for (unsigned v : values) bytes.push_back(static_cast<char>(v));
        return *this;
    }
    WavBytes& Float(float value) {
        unsigned raw = 0;
        // Copies the bit pattern, not the value: 1.0f becomes 0x3F800000 and is written as 00 00
        // 80 3F.
        std::memcpy(&raw, &value, 4);
        return U32(raw);
    }
    WavBytes& Fmt(unsigned code, unsigned channels, unsigned rate, unsigned bits) {
        // After the rate come bytes per second and bytes per frame: 2 channels of 16 bits at 48000
        // give 192000 and 4.
        return Text("fmt ").U32(16).U16(code).U16(channels).U32(rate).U32(rate * channels * bits / 8)
            .U16(channels * bits / 8).U16(bits);
    }
    // WAVE_FORMAT_EXTENSIBLE with the sub-format's code; chunkSize 40 is the usual layout.
    WavBytes& FmtExtensible(unsigned subFormat, unsigned channels, unsigned bits, unsigned chunkSize) {
        Text("fmt ").U32(chunkSize).U16(0xFFFE).U16(channels).U32(48000).U32(48000 * channels * bits / 8)
            .U16(channels * bits / 8).U16(bits);
        // The 22 counts the bytes after it: 2 for the bits, 4 for the channel mask, 16 for the
        // GUID. With the 16 basic bytes and the count itself that makes 40, so padding starts
        // there.
        if (chunkSize >= 40) {
            // The standard sub-format GUID: the format code, then a fixed tail.
            U16(22).U16(bits).U32(3).U32(subFormat).Raw({0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
            for (unsigned i = 40; i < chunkSize; ++i) Raw({0});
        } else {
            for (unsigned i = 16; i < chunkSize; ++i) Raw({0});
        }
        return *this;
    }
    WavBytes& Data(unsigned size) { return Text("data").U32(size); }

    // A whole 32-bit float file of these channels (all of one length), interleaved.
    static WavBytes FloatFile(const std::vector<std::vector<float>>& channels, unsigned rate) {
        // Needs at least one channel, as the first one sets the frame count.
        const auto frames = static_cast<unsigned>(channels.front().size());
        const auto count = static_cast<unsigned>(channels.size());
        WavBytes wav;
        wav.Riff().Fmt(3, count, rate, 32).Data(frames * count * 4);
        for (unsigned i = 0; i < frames; ++i) {
            for (const std::vector<float>& channel : channels)
                wav.Float(channel[i]);
        }
        return wav;
    }
    std::vector<std::uint8_t> Unsigned() const { return {bytes.begin(), bytes.end()}; }

    std::filesystem::path WriteTo(const TempFolder& folder, const std::string& name) const {
        const auto path = folder / name;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    std::vector<char> bytes;
};

} // namespace guitarfx::testing
