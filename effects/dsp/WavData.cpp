#include "effects/dsp/WavData.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace guitarfx {

namespace {

// Fields are assembled byte by byte: the buffer carries no alignment promise.
std::uint16_t ReadU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t ReadU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t ReadU64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(ReadU32(p)) | (static_cast<std::uint64_t>(ReadU32(p + 4)) << 32);
}

bool HasId(const std::uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

// NaN becomes -1, like every other out-of-range value below the range.
double LimitSample(double value) {
    if (value > 1.0) {
        return 1.0;
    }
    return value >= -1.0 ? value : -1.0;
}

enum class SampleFormat { Unsupported, Float32, Float64, Int8, Int16, Int24, Int32 };

SampleFormat ChooseSampleFormat(std::uint16_t formatCode, std::uint16_t bitsPerSample) {
    constexpr std::uint16_t ieeeFloat = 3;
    if (formatCode == ieeeFloat) {
        switch (bitsPerSample) {
        case 32: return SampleFormat::Float32;
        case 64: return SampleFormat::Float64;
        default: return SampleFormat::Unsupported;
        }
    }
    // Every other code is read as integer PCM of its bit depth.
    switch (bitsPerSample) {
    case 8: return SampleFormat::Int8;
    case 16: return SampleFormat::Int16;
    case 24: return SampleFormat::Int24;
    case 32: return SampleFormat::Int32;
    default: return SampleFormat::Unsupported;
    }
}

double ConvertSample(SampleFormat format, const std::uint8_t* p) {
    switch (format) {
    case SampleFormat::Float32: {
        const std::uint32_t bits = ReadU32(p);
        float value = 0.0f;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    case SampleFormat::Float64: {
        const std::uint64_t bits = ReadU64(p);
        double value = 0.0;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    case SampleFormat::Int8: return (static_cast<int>(p[0]) - 128) * 0.0078125;
    case SampleFormat::Int16: return static_cast<std::int16_t>(ReadU16(p)) * (1.0 / 32768.0);
    case SampleFormat::Int24: {
        std::int32_t value = p[0] | (p[1] << 8) | (p[2] << 16);
        if ((value & 0x800000) != 0) {
            value -= 0x1000000;
        }
        return value * (1.0 / 8388608.0);
    }
    case SampleFormat::Int32: return static_cast<std::int32_t>(ReadU32(p)) * (1.0 / 2147483648.0);
    case SampleFormat::Unsupported: break;
    }
    return 0.0;
}

struct FormatFields {
    std::uint16_t formatCode = 0;
    std::uint16_t numChannels = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;
};

constexpr std::size_t kChunkHeaderSize = 8;
constexpr std::size_t kFormatFieldsSize = 16;
constexpr std::uint16_t kExtensibleCode = 0xFFFE;
// An extensible chunk holds its sub-format GUID at bytes 24 … 39.
constexpr std::size_t kExtensibleFieldsSize = 40;
constexpr std::size_t kSubFormatOffset = 24;

// The sub-format GUID is a plain format code followed by the fixed tail that every standard
// WAVE sub-format shares. Anything else gives 0, which is refused.
std::uint16_t ExtensibleSubFormatCode(const std::uint8_t* guid) {
    static constexpr std::uint8_t kStandardTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                       0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    const std::uint32_t code = ReadU32(guid);
    if ((code != 1 && code != 3) || std::memcmp(guid + 4, kStandardTail, sizeof kStandardTail) != 0) {
        return 0;
    }
    return static_cast<std::uint16_t>(code);
}

} // namespace

bool IsPlausibleWavSampleRate(double sampleRate) {
    return IsPlausibleSampleRate(sampleRate);
}

namespace {

// Where the samples of a file the decoder accepts lie, and how they are written.
struct WavLayout {
    FormatFields fields;
    SampleFormat format = SampleFormat::Unsupported;
    std::uint64_t dataOffset = 0;
    std::uint64_t frameCount = 0;
    std::uint64_t bytesPerSample = 0;
};

std::optional<WavLayout> ReadWavLayout(const std::vector<std::uint8_t>& bytes) {
    const std::uint8_t* base = bytes.data();
    const std::uint64_t length = bytes.size();
    if (length < 44 || !HasId(base, "RIFF") || !HasId(base + 8, "WAVE")) {
        return std::nullopt;
    }

    WavLayout layout;
    FormatFields& fields = layout.fields;
    bool haveData = false;
    std::uint64_t dataSize = 0;
    // 64-bit offsets: a 32-bit chunk size added to an offset cannot wrap.
    std::uint64_t header = 12;
    while (header + kChunkHeaderSize <= length) {
        const std::uint8_t* chunk = base + header;
        const std::uint64_t size = ReadU32(chunk + 4);
        const std::uint64_t body = header + kChunkHeaderSize;
        if (body + size > length) {
            return std::nullopt;
        }
        if (HasId(chunk, "fmt ")) {
            // The fields live in the first 16 bytes; a shorter chunk cannot hold them.
            if (size < kFormatFieldsSize) {
                return std::nullopt;
            }
            const std::uint8_t* p = base + body;
            fields.formatCode = ReadU16(p);
            fields.numChannels = ReadU16(p + 2);
            fields.sampleRate = ReadU32(p + 4);
            fields.blockAlign = ReadU16(p + 12);
            fields.bitsPerSample = ReadU16(p + 14);
            if (fields.formatCode == kExtensibleCode) {
                // Float and PCM share the extensible code: only the sub-format tells them apart.
                fields.formatCode = size >= kExtensibleFieldsSize ? ExtensibleSubFormatCode(p + kSubFormatOffset) : 0;
            }
        } else if (HasId(chunk, "data")) {
            haveData = true;
            layout.dataOffset = body;
            dataSize = size;
            break;
        }
        header = body + size + (size & 1);
    }

    if (fields.formatCode == 0 || fields.numChannels == 0 || fields.sampleRate == 0 || fields.bitsPerSample == 0 ||
        fields.blockAlign == 0 || !haveData) {
        return std::nullopt;
    }
    layout.bytesPerSample = fields.bitsPerSample / 8u;
    layout.frameCount = dataSize / fields.blockAlign;
    layout.format = ChooseSampleFormat(fields.formatCode, fields.bitsPerSample);
    if (layout.bytesPerSample < 1 || layout.frameCount < 1 || layout.format == SampleFormat::Unsupported) {
        return std::nullopt;
    }
    // Checked before anything is sized from the header: a frame must hold one sample of every
    // channel, so the decoded samples never outnumber the data bytes and every frame lies inside
    // the data chunk.
    if (fields.blockAlign < fields.numChannels * layout.bytesPerSample || !IsPlausibleWavSampleRate(fields.sampleRate)) {
        return std::nullopt;
    }
    return layout;
}

double ReadSample(const std::vector<std::uint8_t>& bytes, const WavLayout& layout, std::uint64_t frame,
                  std::size_t channel) {
    const std::uint64_t at = layout.dataOffset + frame * layout.fields.blockAlign + channel * layout.bytesPerSample;
    return LimitSample(ConvertSample(layout.format, bytes.data() + at));
}

// target × L ÷ source rather than (target ÷ source) × L: with integer rates the product and
// quotient stay exact, so 441 samples from 44100 Hz to 48000 Hz give 480, not 481.
std::uint64_t ResampledLength(std::uint64_t inputLength, double sourceRate, double targetRate) {
    const double exactLength = std::ceil(targetRate * static_cast<double>(inputLength) / sourceRate);
    return exactLength > 1.0 ? static_cast<std::uint64_t>(exactLength) : 1;
}

// Output sample `index` of a channel read through `input(k)` (k below inputLength): linear
// interpolation at the plan's rates, or the sample itself when it does not resample.
template <typename Input>
float PlannedSample(Input input, std::size_t inputLength, const WavResampling& plan, std::uint64_t index) {
    if (!plan.resample) {
        return static_cast<float>(LimitSample(input(index)));
    }
    const double step = 1.0 / plan.targetRate;
    const std::size_t last = inputLength - 1;
    const double position = (static_cast<double>(index) * plan.sourceRate) * step;
    const std::size_t k = std::min(static_cast<std::size_t>(std::floor(position)), last);
    const double t = std::clamp(position - static_cast<double>(k), 0.0, 1.0);
    const std::size_t next = std::min(k + 1, last);
    const double xk = input(k);
    return static_cast<float>(LimitSample(std::fma(input(next) - xk, t, xk)));
}

// The plan for inputLength frames at sourceRate; resamples when the target differs.
WavResampling MakePlan(std::uint64_t inputLength, double sourceRate, double targetRate) {
    WavResampling plan;
    plan.sourceRate = sourceRate;
    plan.targetRate = targetRate;
    plan.resample = targetRate > 0.0 && std::fabs(targetRate - sourceRate) >= 1e-6;
    plan.length = plan.resample ? ResampledLength(inputLength, sourceRate, targetRate) : inputLength;
    return plan;
}

} // namespace

std::optional<WavFormatInfo> ReadWavFormat(const std::vector<std::uint8_t>& bytes) {
    const std::optional<WavLayout> layout = ReadWavLayout(bytes);
    if (!layout) {
        return std::nullopt;
    }
    return WavFormatInfo{static_cast<double>(layout->fields.sampleRate), layout->fields.numChannels,
                         layout->frameCount};
}

std::optional<WavData> DecodeWavData(const std::vector<std::uint8_t>& bytes) {
    const std::optional<WavLayout> layout = ReadWavLayout(bytes);
    if (!layout) {
        return std::nullopt;
    }
    WavData result;
    result.sampleRate = static_cast<double>(layout->fields.sampleRate);
    result.numChannels = layout->fields.numChannels;
    result.bitsPerSample = layout->fields.bitsPerSample;
    result.channels.assign(layout->fields.numChannels, std::vector<double>(layout->frameCount, 0.0));
    for (std::uint64_t frame = 0; frame < layout->frameCount; ++frame) {
        for (std::size_t channel = 0; channel < layout->fields.numChannels; ++channel) {
            result.channels[channel][frame] = ReadSample(bytes, *layout, frame, channel);
        }
    }
    return result;
}

std::optional<std::vector<std::vector<float>>> DecodeWavDataAt(const std::vector<std::uint8_t>& bytes,
                                                                double targetSampleRate) {
    const std::optional<WavLayout> layout = ReadWavLayout(bytes);
    if (!layout || !IsPlausibleWavSampleRate(targetSampleRate)) {
        return std::nullopt;
    }
    const auto frames = static_cast<std::size_t>(layout->frameCount);
    const WavResampling plan = MakePlan(frames, layout->fields.sampleRate, targetSampleRate);
    std::vector<std::vector<float>> result(layout->fields.numChannels);
    for (std::size_t c = 0; c < result.size(); ++c) {
        const auto input = [&bytes, &layout, c](std::size_t k) { return ReadSample(bytes, *layout, k, c); };
        result[c].resize(plan.length);
        for (std::uint64_t i = 0; i < plan.length; ++i) {
            result[c][i] = PlannedSample(input, frames, plan, i);
        }
    }
    return result;
}

std::optional<WavResampling> PlanWavResampling(const WavData& data, double targetSampleRate) {
    if (data.channels.empty() || data.channels.front().empty()) {
        return std::nullopt;
    }
    const double sourceRate = data.sampleRate > 0.0 ? data.sampleRate : targetSampleRate;
    if (sourceRate <= 0.0) {
        return std::nullopt;
    }
    const std::size_t inputLength = data.channels.front().size();
    const WavResampling plan = MakePlan(inputLength, sourceRate, targetSampleRate);
    if (!IsPlausibleWavSampleRate(sourceRate) || (plan.resample && !IsPlausibleWavSampleRate(targetSampleRate))) {
        return std::nullopt;
    }
    // A hand-made record with ragged channels would be read past the end of the shorter ones.
    for (const auto& channel : data.channels) {
        if (channel.size() != inputLength) {
            return std::nullopt;
        }
    }
    return plan;
}

float ResampledWavSample(const std::vector<double>& channel, const WavResampling& plan, std::uint64_t index) {
    return PlannedSample([&channel](std::size_t k) { return channel[k]; }, channel.size(), plan, index);
}

std::vector<std::vector<float>> ResampleWavData(const WavData& data, double targetSampleRate) {
    const std::optional<WavResampling> plan = PlanWavResampling(data, targetSampleRate);
    if (!plan) {
        return {};
    }
    std::vector<std::vector<float>> result(data.channels.size());
    for (std::size_t c = 0; c < data.channels.size(); ++c) {
        std::vector<float>& y = result[c];
        y.resize(plan->length);
        for (std::uint64_t i = 0; i < plan->length; ++i) {
            y[i] = ResampledWavSample(data.channels[c], *plan, i);
        }
    }
    return result;
}

} // namespace guitarfx
