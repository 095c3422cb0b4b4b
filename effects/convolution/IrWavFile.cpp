/*
 * Reads a WAV impulse response into interleaved float samples with a channel count and a rate. The
 * file is loaded whole into memory, then its chunks are walked in order: a format chunk sets how
 * samples are decoded, the first data chunk after it ends the walk, and other chunks are skipped.
 * Accepted are 16, 24 and 32 bit samples under the PCM or float format code, given directly or
 * through the extensible header. The output is filled only once every sample has been converted,
 * so a refused file leaves it empty.
 */
#include "effects/convolution/IrWavFile.h"

#include <array>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>

#include "effects/dsp/WavData.h"
#include "engine/PathText.h"
#include "platform/RegularFile.h"

namespace guitarfx {

namespace {

// Reads little-endian fields byte by byte, so the result does not depend on the host's byte order.
// Errors stay in the stream, so callers can read several fields and check Good once afterwards.
class LittleEndianReader {
public:
    explicit LittleEndianReader(std::istream& stream) : stream(stream) {}

    bool Bytes(void* destination, std::size_t count) {
        stream.read(static_cast<char*>(destination), static_cast<std::streamsize>(count));
        return static_cast<bool>(stream);
    }
    std::uint16_t U16() {
        // Zeroed first, so a read from a stream that has already failed gives 0 rather than an
        // indeterminate value.
        std::array<unsigned char, 2> b{};
        Bytes(b.data(), b.size());
        return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    }
    std::uint32_t U32() {
        std::array<unsigned char, 4> b{};
        Bytes(b.data(), b.size());
        // Each byte is widened before its shift, because a top byte of 0x80 or more shifted by 24
        // would overflow an int.
        return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
               (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    }
    // A skip past the end of the in-memory stream fails it, which is how an overlong chunk is
    // noticed by the next Good.
    void Skip(std::uint64_t count) { stream.seekg(static_cast<std::streamoff>(count), std::ios::cur); }
    bool Good() const { return static_cast<bool>(stream); }
    // Bytes left between the read position and the end of the file.
    std::uint64_t Remaining() {
        // Measures by seeking to the end and then restores the position, so the next read
        // continues where it was.
        const auto here = stream.tellg();
        stream.seekg(0, std::ios::end);
        const auto end = stream.tellg();
        stream.seekg(here);
        return end > here ? static_cast<std::uint64_t>(end - here) : 0;
    }

private:
    std::istream& stream;
};

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// Turns one sample into a float of about -1 to 1 for integer data; 32-bit float values are taken
// as they are. The caller admits only 16, 24 and 32 bits, so the default case means 32.
float ConvertSample(const unsigned char* bytes, int bitsPerSample, std::uint16_t formatCode) {
    switch (bitsPerSample) {
    case 16: {
        const auto value = static_cast<std::int16_t>(bytes[0] | (bytes[1] << 8));
        // The factor is about 1 / 32767, so 32767 maps to 1.0 and -32768 lands just below -1.
        return static_cast<float>(value) * 3.0518509e-05f;
    }
    case 24: {
        std::int32_t value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16);
        // Extends the sign of bit 23 by hand: 0xFFFFFF becomes -1 and 0x800000 becomes -8388608,
        // which scales to -1.0.
        if (value & 0x800000) {
            value -= 0x1000000;
        }
        return static_cast<float>(value) * (1.0f / 8388608.0f);
    }
    default: { // 32
        const std::uint32_t raw = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                                  (static_cast<std::uint32_t>(bytes[2]) << 16) |
                                  (static_cast<std::uint32_t>(bytes[3]) << 24);
        if (formatCode == kFormatFloat) {
            float value = 0.0f;
            // Copies the bit pattern; a cast would convert the integer's numeric value instead.
            std::memcpy(&value, &raw, sizeof value);
            return value;
        }
        return static_cast<float>(static_cast<std::int32_t>(raw)) * (1.0f / 2147483648.0f);
    }
    }
}

// The reasons a well-formed file is still refused: the callers' messages cannot tell them apart.
void LogRefusal(const std::string& reason, const std::filesystem::path& path) {
    std::cerr << "[IrWavFile] " << reason << ": " << PathToUtf8(path) << std::endl;
}

} // namespace

bool ReadIrWavFile(const std::filesystem::path& path, IrWavData& out) {
    out = IrWavData{};
    std::string bytes;
    if (ReadRegularFile(path, kMaxIrFileBytes, bytes) != RegularFileStatus::Read) {
        return false;
    }
    std::istringstream stream(std::move(bytes));
    LittleEndianReader reader(stream);
    std::array<char, 4> id{};
    if (!reader.Bytes(id.data(), 4) || std::memcmp(id.data(), "RIFF", 4) != 0) {
        return false;
    }
    // The overall RIFF size is read past and not used; the chunk sizes and the bytes really
    // present set the bounds.
    reader.U32();
    if (!reader.Bytes(id.data(), 4) || std::memcmp(id.data(), "WAVE", 4) != 0) {
        return false;
    }

    bool formatSeen = false;
    std::uint16_t formatCode = 0;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t bitsPerSample = 0;
    // Ends with true at a usable data chunk, or with false once the stream runs out, so a file
    // without a data chunk is refused.
    for (;;) {
        reader.Bytes(id.data(), 4);
        const std::uint32_t chunkSize = reader.U32();
        if (!reader.Good()) {
            return false;
        }
        if (std::memcmp(id.data(), "fmt ", 4) == 0) {
            std::uint16_t code = reader.U16();
            const std::uint16_t chunkChannels = reader.U16();
            const std::uint32_t chunkRate = reader.U32();
            reader.U32(); // byte rate
            reader.U16(); // block align
            const std::uint16_t chunkBits = reader.U16();
            // The extended fields add up to 40 bytes: 16 basic, 8 of extension, 2 of format code
            // and 14 for the rest of the GUID. A shorter extensible chunk keeps its code and is
            // refused below.
            if (code == kFormatExtensible && chunkSize >= 40) {
                reader.U16(); // extension size
                reader.U16(); // valid bits
                reader.U32(); // channel mask
                code = reader.U16(); // the sub-format GUID starts with the format code
                reader.Skip(14);
                if (chunkSize > 40) {
                    reader.Skip(chunkSize - 40);
                }
            } else if (chunkSize > 16) {
                reader.Skip(chunkSize - 16);
            }
            if (!reader.Good() || (code != kFormatPcm && code != kFormatFloat)) {
                return false;
            }
            formatCode = code;
            channels = chunkChannels;
            sampleRate = chunkRate;
            bitsPerSample = chunkBits;
            formatSeen = true;
        } else if (std::memcmp(id.data(), "data", 4) == 0) {
            // The samples cannot be decoded without a format, so a data chunk that comes before
            // the format chunk is refused.
            if (!formatSeen || channels == 0 || bitsPerSample < 8) {
                return false;
            }
            if (bitsPerSample != 16 && bitsPerSample != 24 && bitsPerSample != 32) {
                return false;
            }
            if (!IsPlausibleWavSampleRate(sampleRate)) {
                LogRefusal("IR file has an implausible sample rate of " + std::to_string(sampleRate) + " Hz", path);
                return false;
            }
            const std::size_t bytesPerSample = bitsPerSample / 8u;
            // Counts samples over all channels, not frames, and drops a partial last one: 1000
            // bytes at 24 bits give 333 samples.
            const std::size_t count = chunkSize / bytesPerSample;
            // Checked before the buffer is allocated, so a size field larger than the file cannot
            // cause a huge allocation.
            if (count == 0 || count * bytesPerSample > reader.Remaining()) {
                return false; // empty, or longer than the file
            }
            std::vector<unsigned char> raw(count * bytesPerSample);
            if (!reader.Bytes(raw.data(), raw.size())) {
                return false;
            }
            std::vector<float> samples(count);
            for (std::size_t i = 0; i < count; ++i) {
                samples[i] = ConvertSample(&raw[i * bytesPerSample], bitsPerSample, formatCode);
                // One NaN or infinity would turn the whole convolution output into noise or silence.
                if (!std::isfinite(samples[i])) {
                    LogRefusal("IR file has a non-finite sample at index " + std::to_string(i), path);
                    return false;
                }
            }
            out.samples = std::move(samples);
            out.numChannels = channels;
            out.sampleRate = static_cast<double>(sampleRate);
            return true;
        } else {
            // Chunks are padded to an even length, so a size of 5 skips 6 bytes. The sum is 64-bit
            // because adding 1 to 0xFFFFFFFF in 32 bits would wrap to 0.
            reader.Skip(static_cast<std::uint64_t>(chunkSize) + (chunkSize & 1u));
            if (!reader.Good()) {
                return false;
            }
        }
    }
}

} // namespace guitarfx
