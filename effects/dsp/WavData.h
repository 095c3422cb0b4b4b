#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/SignalHygiene.h"

namespace guitarfx {

// A WAV file decoded from memory: every channel holds the same number of frames, every sample
// lies within -1.0 ... 1.0.
struct WavData {
    double sampleRate = 0.0;
    std::int32_t numChannels = 0;
    std::int32_t bitsPerSample = 0;
    std::vector<std::vector<double>> channels;
};

// Rates outside this range are refused by both functions below: a header claiming 1 Hz would make
// the resampler multiply the length by the engine rate.
// The same range bounds every effect's Prepare.
inline constexpr double kMinimumWavSampleRate = kMinimumPlausibleSampleRate;
inline constexpr double kMaximumWavSampleRate = kMaximumPlausibleSampleRate;

bool IsPlausibleWavSampleRate(double sampleRate);

// Integer PCM of 8, 16, 24 or 32 bits (any format code but 3) and float of 32 or 64 bits (code 3).
// An extensible file (code 0xFFFE) is read by its sub-format: PCM or float; any other sub-format,
// or a "fmt " chunk too short to name one, is refused.
// Absent for anything malformed; never throws on bad input, and the header is checked before it
// sizes any allocation.
std::optional<WavData> DecodeWavData(const std::vector<std::uint8_t>& bytes);

// What DecodeWavData would give, read from the header alone: nothing is decoded, so the caller
// can bound a file before it decodes it. Absent where DecodeWavData is.
struct WavFormatInfo {
    double sampleRate = 0.0;
    std::int32_t numChannels = 0;
    std::uint64_t frameCount = 0;
};
std::optional<WavFormatInfo> ReadWavFormat(const std::vector<std::uint8_t>& bytes);

// ResampleWavData(DecodeWavData(bytes), targetSampleRate) with the same samples, read straight from
// the file's bytes: no copy of the whole file at its own rate. Absent for a file DecodeWavData
// refuses or an implausible target rate.
std::optional<std::vector<std::vector<float>>> DecodeWavDataAt(const std::vector<std::uint8_t>& bytes,
                                                                double targetSampleRate);

// Linear interpolation to the target rate, one float vector per channel. A record without a rate
// is taken to be at the target rate; a target of 0 or below copies. Empty when there is nothing to
// play or the rates are implausible.
std::vector<std::vector<float>> ResampleWavData(const WavData& data, double targetSampleRate);

// The same resampling one sample at a time, for a player that converts as it plays instead of
// holding the whole converted record: the plan, then any output sample of a channel.
struct WavResampling {
    double sourceRate = 0.0;
    double targetRate = 0.0;
    bool resample = false;   // false: the samples pass one for one (limited to -1 ... 1)
    std::uint64_t length = 0; // output frames per channel
};
// Nothing where ResampleWavData gives nothing.
std::optional<WavResampling> PlanWavResampling(const WavData& data, double targetSampleRate);
// Output sample `index` (below the plan's length) of one channel of the planned record, equal to
// ResampleWavData's.
float ResampledWavSample(const std::vector<double>& channel, const WavResampling& plan, std::uint64_t index);

} // namespace guitarfx
