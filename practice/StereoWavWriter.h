#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace guitarfx {

// The one WAV layout the system writes: 44-byte header, 16-bit PCM, two interleaved channels,
// full scale +-32767 (-32768 is never written).
inline constexpr std::size_t kStereoWavHeaderSize = 44;

// The 32-bit RIFF size (36 + 4 x frames) must not wrap, or the header would lie about the data.
inline constexpr std::size_t kMaximumStereoWavFrames = (0xFFFFFFFFu - 36u) / 4u;

// The file's bytes; empty when the channels are empty or differ in length, the rate is not above
// 0, or the take is too long for the header's size fields.
std::vector<std::uint8_t> EncodeStereoWav(const std::vector<float>& left, const std::vector<float>& right,
                                          std::int32_t sampleRate);

// Writes the bytes of EncodeStereoWav, creating the missing folders above the file, through a
// temporary file that replaces it. False, with nothing written, for input EncodeStereoWav refuses;
// false for any failure on the way, and then an existing file is left as it was and no partial
// file remains. Never throws.
bool WriteStereoWavFile(const std::filesystem::path& path, const std::vector<float>& left,
                        const std::vector<float>& right, std::int32_t sampleRate);

} // namespace guitarfx
