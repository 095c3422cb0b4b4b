/*
 * Packs two float channels into a complete WAV image in memory, then hands it to the atomic file
 * writer. The encoder refuses unusable input by returning no bytes, and the file writer takes that
 * empty result as its failure signal, so the input checks live in one place. Header fields and
 * samples pass through the same byte helpers, which fix little-endian order whatever the host.
 */
#include "practice/StereoWavWriter.h"

#include <cmath>
#include <string_view>
#include <system_error>

#include "platform/AtomicFileWriter.h"

namespace guitarfx {

namespace {

void AppendU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void AppendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    // Low half first, so 0x11223344 comes out as 44 33 22 11.
    AppendU16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    AppendU16(out, static_cast<std::uint16_t>(value >> 16));
}

void AppendId(std::vector<std::uint8_t>& out, const char* id) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(id[i]));
    }
}

// Anything not at or above -1 (NaN included) becomes -1; scaled in single precision and rounded
// half away from zero.
std::int16_t ToPcm16(float sample) {
    const float limited = sample > 1.0f ? 1.0f : (sample >= -1.0f ? sample : -1.0f);
    // The limit above keeps the product within +-32767, so the narrowing cast cannot wrap; 0.5
    // scales to 16383.5 and becomes 16384.
    return static_cast<std::int16_t>(std::lround(limited * 32767.0f));
}

} // namespace

std::vector<std::uint8_t> EncodeStereoWav(const std::vector<float>& left, const std::vector<float>& right,
                                          std::int32_t sampleRate) {
    if (left.empty() || right.empty() || left.size() != right.size() || sampleRate <= 0 ||
        left.size() > kMaximumStereoWavFrames) {
        return {};
    }
    constexpr std::uint16_t channels = 2;
    constexpr std::uint16_t blockAlign = 4;
    const auto rate = static_cast<std::uint32_t>(sampleRate);
    // Fits 32 bits, as does the 36 added below, because longer takes were refused above.
    const auto dataSize = static_cast<std::uint32_t>(left.size() * blockAlign);

    std::vector<std::uint8_t> out;
    out.reserve(kStereoWavHeaderSize + left.size() * blockAlign);
    AppendId(out, "RIFF");
    // The RIFF size leaves out its own first eight bytes: 44 - 8 = 36, plus the samples.
    AppendU32(out, 36u + dataSize);
    AppendId(out, "WAVE");
    AppendId(out, "fmt ");
    AppendU32(out, 16);
    AppendU16(out, 1);
    AppendU16(out, channels);
    AppendU32(out, rate);
    // Bytes per second: 48000 frames of 4 bytes give 192000.
    AppendU32(out, rate * blockAlign);
    AppendU16(out, blockAlign);
    AppendU16(out, 16);
    AppendId(out, "data");
    AppendU32(out, dataSize);
    for (std::size_t i = 0; i < left.size(); ++i) {
        // Left comes before right in each frame. The unsigned cast keeps the bit pattern, so -1 is
        // written as FF FF.
        AppendU16(out, static_cast<std::uint16_t>(ToPcm16(left[i])));
        AppendU16(out, static_cast<std::uint16_t>(ToPcm16(right[i])));
    }
    return out;
}

bool WriteStereoWavFile(const std::filesystem::path& path, const std::vector<float>& left,
                        const std::vector<float>& right, std::int32_t sampleRate) {
    try {
        const std::vector<std::uint8_t> bytes = EncodeStereoWav(left, right, sampleRate);
        if (bytes.empty()) {
            return false;
        }
        // A bare file name has no parent, so there is no folder to create.
        if (path.has_parent_path()) {
            std::error_code error;
            std::filesystem::create_directories(path.parent_path(), error);
            if (error) {
                return false;
            }
        }
        // Through a temporary file: a full disk leaves no half file, and an older file as it was.
        return WriteFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (...) {
        return false;
    }
}

} // namespace guitarfx
