#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace guitarfx {

// One impulse-response file: every sample of its first "data" chunk, channels interleaved.
struct IrWavData {
    std::vector<float> samples;
    std::uint16_t numChannels = 0;
    double sampleRate = 0.0;
};

// Reads a RIFF/WAVE impulse response: integer PCM of 16, 24 or 32 bits or 32-bit float, plain or
// extensible. False, with an empty result, for anything else or any malformed file; never throws.
// A file with a NaN or infinite sample, or a sample rate outside the range the WAV decoder plays,
// is refused with its reason on the error stream; other refusals log nothing. A chunk that claims
// more bytes than the file holds is refused before anything is reserved for it. Only a regular
// file of at most kMaxIrFileBytes is read.
inline constexpr std::uintmax_t kMaxIrFileBytes = std::uintmax_t{256} << 20;
bool ReadIrWavFile(const std::filesystem::path& path, IrWavData& out);

} // namespace guitarfx
