/*
 * Builds WAV files in memory, byte by byte, and checks what the decoder, the resampler and the
 * header reader make of them. Small writers append little-endian fields to a byte vector, chunk
 * helpers wrap those into headers and bodies, and Wav puts the RIFF header in front. The helpers
 * do not check their arguments against each other, so a table row can describe a broken file as
 * easily as a good one. The tests then go from single samples through chunk layout and refusals to
 * resampling, and end by comparing one-pass decoding with decoding followed by resampling.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "effects/dsp/WavData.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/WavBytes.h"

namespace guitarfx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low `width` bytes of `value`, lowest first, and drops what lies above them. For
// 48000 (0xBB80) and width 4 it writes 80 BB 00 00. The value is 64 bits wide, so width may go up
// to 8 before the shift becomes undefined.
void PutLe(Bytes& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// Reads exactly four characters, so a shorter tag must be filled up by the caller, as the trailing
// space in "fmt " does.
void PutId(Bytes& out, const char* id) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(id[i]));
    }
}

// Joins the parts in the order given and puts nothing between them, so chunk padding must already
// be inside each part.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// One chunk; `declaredSize` overrides the size field, `pad` adds the pad byte after an odd body.
Bytes Chunk(const char* id, const Bytes& body, std::optional<std::uint32_t> declaredSize = std::nullopt,
            bool pad = true) {
    Bytes out;
    PutId(out, id);
    // The size field counts the body alone, without the header or the pad byte: a 3-byte body
    // declares 3 but takes 8 + 3 + 1 = 12 bytes in the file.
    PutLe(out, declaredSize.value_or(static_cast<std::uint32_t>(body.size())), 4);
    out.insert(out.end(), body.begin(), body.end());
    if (pad && body.size() % 2 == 1) {
        out.push_back(0);
    }
    return out;
}

// Lays out the 16 bytes shared by the plain and the extensible format chunk: 2 + 2 + 4 + 4 + 2 +
// 2. Block align is passed in rather than derived from channels and bits, which lets tests state
// frames that are too small or carry padding.
Bytes FmtFields(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t blockAlign,
                std::uint16_t bits) {
    Bytes body;
    PutLe(body, format, 2);
    PutLe(body, channels, 2);
    PutLe(body, rate, 4);
    // The bytes per second are multiplied in 64 bits, and PutLe then keeps the low 32. At 48000 Hz
    // with 2-byte frames that is 96000; at 4 GHz the product no longer fits the field and is cut
    // without overflowing on the way.
    PutLe(body, static_cast<std::uint64_t>(rate) * blockAlign, 4);
    PutLe(body, blockAlign, 2);
    PutLe(body, bits, 2);
    return body;
}

Bytes Fmt(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t blockAlign,
          std::uint16_t bits) {
    return Chunk("fmt ", FmtFields(format, channels, rate, blockAlign, bits));
}

// The standard sub-format GUIDs: a format code and a fixed tail.
Bytes SubFormatGuid(std::uint16_t code) {
    Bytes guid;
    // The code takes four bytes and the tail twelve, which gives the 16 bytes of a GUID; index 15
    // is therefore the last tail byte.
    PutLe(guid, code, 4);
    const Bytes tail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    guid.insert(guid.end(), tail.begin(), tail.end());
    return guid;
}

// WAVE_FORMAT_EXTENSIBLE naming `guid` as its sub-format, cut or padded to `chunkSize` bytes.
Bytes FmtExtensible(const Bytes& guid, std::uint16_t channels, std::uint16_t bits, std::size_t chunkSize = 40) {
    // Block align comes from the arguments here, so frames have no padding: 2 channels of 32 bits
    // give 2 * 32 / 8 = 8 bytes.
    Bytes body = FmtFields(0xFFFE, channels, 48000, static_cast<std::uint16_t>(channels * bits / 8), bits);
    // Length of the extension that follows: 2 bytes of valid bits, 4 of channel mask and 16 of
    // GUID make 22. It stays 22 even when the chunk is cut or padded below.
    PutLe(body, 22, 2);
    PutLe(body, bits, 2);
    // The channel mask names front left and front right for stereo, and front centre otherwise.
    PutLe(body, channels == 2 ? 0x3 : 0x4, 4);
    body.insert(body.end(), guid.begin(), guid.end());
    // The fields above add up to 16 + 2 + 22 = 40 bytes. A size of 38 cuts the last two GUID
    // bytes, 16 leaves just the plain fields, and 48 adds eight zeros. Chunk then declares the new
    // length, so the chunk itself remains well formed.
    body.resize(chunkSize, 0);
    return Chunk("fmt ", body);
}

Bytes Wav(std::initializer_list<Bytes> chunks) {
    const Bytes content = Concat(chunks);
    Bytes out;
    PutId(out, "RIFF");
    // The RIFF size counts from the "WAVE" tag onwards, hence the 4, and leaves out its own 8-byte
    // header. A file with one 16-bit sample is 46 bytes long and declares 38.
    PutLe(out, 4 + content.size(), 4);
    PutId(out, "WAVE");
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Int16s(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) {
        // The cast keeps the low 16 bits in two's complement, so -7 becomes 0xFFF9 and is stored
        // as F9 FF.
        PutLe(out, static_cast<std::uint16_t>(v), 2);
    }
    return out;
}

Bytes Float32(float value) {
    std::uint32_t bits = 0;
    // Copies the bit pattern instead of converting the number: 0.5f is 0x3F000000 and is stored as
    // 00 00 00 3F. A NaN passes through as a NaN.
    std::memcpy(&bits, &value, sizeof bits);
    Bytes out;
    PutLe(out, bits, 4);
    return out;
}

Bytes Float64(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    Bytes out;
    PutLe(out, bits, 8);
    return out;
}

// The smallest valid file the refusal tests start from: 12 bytes of RIFF header, 24 of fmt chunk,
// 8 of data header, then two bytes per sample.
Bytes MonoPcm16(std::initializer_list<int> samples) {
    return Wav({Fmt(1, 1, 48000, 2, 16), Chunk("data", Int16s(samples))});
}

TEST(WavDataTest, SampleConversionByFormatAndDepth) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::uint16_t format;
        std::uint16_t bits;
        Bytes sample;
        double expected;
    };
    // Integer samples are divided by the size of their negative range, so the lowest value gives
    // exactly -1.0 and the highest stays one step below 1.0. Eight-bit samples are unsigned around
    // 128: 0xFF gives (255 - 128) / 128 = 0.9921875. Wider ones are signed, so 24-bit FF FF FF
    // must be sign-extended to -1. Floating-point input is limited to -1..1, with NaN going to -1.
    const Case cases[] = {
        {"8-bit lowest", 1, 8, {0x00}, -1.0},
        {"8-bit middle", 1, 8, {0x80}, 0.0},
        {"8-bit highest", 1, 8, {0xFF}, 0.9921875},
        {"16-bit lowest", 1, 16, {0x00, 0x80}, -1.0},
        {"16-bit highest", 1, 16, {0xFF, 0x7F}, 0.999969482421875},
        {"24-bit lowest", 1, 24, {0x00, 0x00, 0x80}, -1.0},
        {"24-bit minus one step", 1, 24, {0xFF, 0xFF, 0xFF}, -1.0 / 8388608.0},
        {"24-bit highest", 1, 24, {0xFF, 0xFF, 0x7F}, 8388607.0 / 8388608.0},
        {"32-bit lowest", 1, 32, {0x00, 0x00, 0x00, 0x80}, -1.0},
        {"32-bit half", 1, 32, {0x00, 0x00, 0x00, 0x40}, 0.5},
        {"float quarter", 3, 32, Float32(0.25f), 0.25},
        {"float above full scale", 3, 32, Float32(1.5f), 1.0},
        {"float below full scale", 3, 32, Float32(-3.0f), -1.0},
        {"float NaN", 3, 32, Float32(std::numeric_limits<float>::quiet_NaN()), -1.0},
        {"double", 3, 64, Float64(-0.125), -0.125},
        {"double NaN", 3, 64, Float64(nan), -1.0},
        {"unknown code read as PCM", 7, 16, {0x00, 0x40}, 0.5},
    };
    for (const auto& c : cases) {
        const auto blockAlign = static_cast<std::uint16_t>(c.bits / 8);
        const auto decoded = DecodeWavData(Wav({Fmt(c.format, 1, 48000, blockAlign, c.bits), Chunk("data", c.sample)}));
        ASSERT_TRUE(decoded.has_value()) << c.name;
        ASSERT_EQ(decoded->channels.size(), 1u) << c.name;
        // For the 8-bit rows the one-byte body is followed by a pad byte; a length of 1 shows that
        // the pad byte is not taken for a second sample.
        ASSERT_EQ(decoded->channels[0].size(), 1u) << c.name;
        // Exact comparison works because the scales are powers of two, so the divisions lose no
        // bits.
        EXPECT_EQ(decoded->channels[0][0], c.expected) << c.name;
        EXPECT_EQ(decoded->bitsPerSample, c.bits) << c.name;
    }
}

TEST(WavDataTest, ExtensibleFilesAreReadByTheirSubFormat) {
    // Frames are interleaved left, right, left, right. The left channel gets 0.5 and 1.5, the
    // latter limited to 1.0, and the right one gets -0.25 and 0.125.
    Bytes floatStereo = Concat({Float32(0.5f), Float32(-0.25f), Float32(1.5f), Float32(0.125f)});
    Bytes pcm24 = {0x00, 0x00, 0x40, 0xFF, 0xFF, 0xFF};
    Bytes otherGuid = SubFormatGuid(3);
    // The code stays 3, which the first row accepts; just the last tail byte changes, so the
    // refusal must come from comparing the tail.
    otherGuid[15] ^= 0xFF;
    struct Case {
        const char* name;
        Bytes file;
        std::vector<std::vector<double>> expected; // empty: refused
    };
    // An extensible file is stricter than a plain one: sub-format code 2 is refused, while the
    // plain code 7 in the test above is read as PCM. A chunk longer than 40 bytes is accepted, a
    // shorter one is not, since the GUID would be incomplete.
    const Case cases[] = {
        {"float 32 stereo", Wav({FmtExtensible(SubFormatGuid(3), 2, 32), Chunk("data", floatStereo)}),
         {{0.5, 1.0}, {-0.25, 0.125}}},
        {"float 32 with a longer chunk", Wav({FmtExtensible(SubFormatGuid(3), 1, 32, 48), Chunk("data", Float32(-0.5f))}),
         {{-0.5}}},
        {"PCM 24", Wav({FmtExtensible(SubFormatGuid(1), 1, 24), Chunk("data", pcm24)}), {{0.5, -1.0 / 8388608.0}}},
        {"unknown sub-format code", Wav({FmtExtensible(SubFormatGuid(2), 1, 16), Chunk("data", Int16s({0}))}), {}},
        {"PCM code with a foreign GUID tail", Wav({FmtExtensible(otherGuid, 1, 32), Chunk("data", Float32(0.5f))}), {}},
        {"38-byte chunk", Wav({FmtExtensible(SubFormatGuid(3), 1, 32, 38), Chunk("data", Float32(0.5f))}), {}},
        {"16-byte chunk", Wav({FmtExtensible(SubFormatGuid(1), 1, 16, 16), Chunk("data", Int16s({0}))}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = DecodeWavData(c.file);
        if (c.expected.empty()) {
            EXPECT_FALSE(decoded.has_value());
            continue;
        }
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->numChannels, static_cast<std::int32_t>(c.expected.size()));
        EXPECT_EQ(decoded->channels, c.expected);
    }
}

TEST(WavDataTest, MalformedFilesAreRefusedWhole) {
    Bytes truncated = MonoPcm16({1});
    // The full file has 46 bytes, so cutting it to 43 ends it inside the size field of the data
    // chunk.
    truncated.resize(43);
    Bytes notRiff = MonoPcm16({1});
    notRiff[3] = 'X';
    Bytes notWave = MonoPcm16({1});
    // Index 8 is the first letter of "WAVE", after the 4-byte "RIFF" tag and the 4-byte size.
    notWave[8] = 'A';
    const Bytes oneSample = Int16s({100});

    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Refusal means no result at all, not a partial one. Chunks are walked in file order: a LIST
    // that claims 1000 bytes before the data is an error, and so is a fmt chunk that comes after
    // it. Block align must hold one sample per channel, so two 16-bit channels need 4 bytes and 2
    // is refused. Sample rates have a lower and an upper limit as well, shown by 1 Hz and 4 GHz.
    const Case cases[] = {
        {"43 bytes", truncated},
        {"not RIFF", notRiff},
        {"not WAVE", notWave},
        {"data chunk of size 0", Wav({Fmt(1, 1, 48000, 2, 16), Chunk("data", {})})},
        {"data declares more than present", Wav({Fmt(1, 1, 48000, 2, 16), Chunk("data", Int16s({1, 2}), 8)})},
        {"chunk before data overruns the buffer",
         Wav({Fmt(1, 1, 48000, 2, 16), Chunk("LIST", {1, 2}, 1000), Chunk("data", oneSample)})},
        {"fmt after data", Wav({Chunk("data", oneSample), Fmt(1, 1, 48000, 2, 16)})},
        {"no fmt", Wav({Chunk("LIST", {1, 2, 3, 4}), Chunk("data", oneSample)})},
        {"no data", Wav({Fmt(1, 1, 48000, 2, 16), Chunk("LIST", {1, 2, 3, 4})})},
        {"fmt shorter than its fields", Wav({Chunk("fmt ", {1, 0, 1, 0, 0x80, 0xBB, 0, 0, 0, 0, 0, 0, 2, 0}),
                                             Chunk("data", oneSample)})},
        {"format code 0", Wav({Fmt(0, 1, 48000, 2, 16), Chunk("data", oneSample)})},
        {"no channels", Wav({Fmt(1, 0, 48000, 2, 16), Chunk("data", oneSample)})},
        {"rate 0", Wav({Fmt(1, 1, 0, 2, 16), Chunk("data", oneSample)})},
        {"block align 0", Wav({Fmt(1, 1, 48000, 0, 16), Chunk("data", oneSample)})},
        {"bits 0", Wav({Fmt(1, 1, 48000, 2, 0), Chunk("data", oneSample)})},
        {"bits under a byte", Wav({Fmt(1, 1, 48000, 2, 4), Chunk("data", oneSample)})},
        {"float with 24 bits", Wav({Fmt(3, 1, 48000, 3, 24), Chunk("data", {0, 0, 0})})},
        {"PCM with 12 bits", Wav({Fmt(1, 1, 48000, 2, 12), Chunk("data", oneSample)})},
        {"PCM with 64 bits", Wav({Fmt(1, 1, 48000, 8, 64), Chunk("data", Float64(0.5))})},
        {"block align below one sample per channel", Wav({Fmt(1, 2, 48000, 2, 16), Chunk("data", oneSample)})},
        {"rate of 1 Hz", Wav({Fmt(1, 1, 1, 2, 16), Chunk("data", oneSample)})},
        {"rate of 4 GHz", Wav({Fmt(1, 1, 4000000000u, 2, 16), Chunk("data", oneSample)})},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(DecodeWavData(c.bytes).has_value()) << c.name;
    }
}

TEST(WavDataTest, HugeChannelCountIsRefusedBeforeAnythingIsAllocated) {
    // 100 KB claiming 65535 channels of 16 bits in 4-byte frames: read as written it would ask for
    // 65535 x 25000 doubles.
    const Bytes hostile = Wav({Fmt(1, 65535, 48000, 4, 16), Chunk("data", Bytes(100000, 0x11))});
    const Bytes honest = Wav({Fmt(1, 2, 48000, 4, 16), Chunk("data", Bytes(100000, 0x11))});
    {
        // The inner block ends this scope before the second one opens, so the two counts stay
        // separate.
        testing::AllocationScope scope;
        EXPECT_FALSE(DecodeWavData(hostile).has_value());
        EXPECT_EQ(scope.Count(), 0u);
    }
    testing::AllocationScope scope;
    const auto decoded = DecodeWavData(honest);
    EXPECT_GT(scope.Count(), 0u); // the counter sees the decoder's allocations
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->channels[1].size(), 25000u);
}

TEST(WavDataTest, ChunkWalkAndFrameLayout) {
    struct Case {
        const char* name;
        Bytes bytes;
        int channels;
        std::vector<double> firstChannel;
    };
    // Value of one 16-bit step, a power of two, so small multiples such as 7 * step are exact and
    // can be compared with ==.
    const double step = 1.0 / 32768.0;
    // After the data chunk the walk no longer matters, so a LIST claiming 0xFFFFFFF0 bytes there
    // does no harm. In the row with two fmt chunks, the 8-bit one would turn the bytes 00 40 into
    // -1.0 and -0.5; the later 16-bit one gives the single 0.5. With 4-byte mono frames of 16
    // bits, the second half of each frame (999) is skipped. Three 16-bit values in 4-byte stereo
    // frames give one whole frame.
    const Case cases[] = {
        // LIST of size 5 plus its pad byte: the next header lies 14 bytes after the LIST header.
        {"odd LIST before data", Wav({Fmt(1, 1, 48000, 2, 16), Chunk("LIST", {1, 2, 3, 4, 5}), Chunk("data", Int16s({7, -7}))}),
         1, {7 * step, -7 * step}},
        {"odd last chunk without pad byte", Wav({Fmt(1, 1, 48000, 1, 8), Chunk("data", {0x80, 0xC0, 0x40}, std::nullopt, false)}),
         1, {0.0, 0.5, -0.5}},
        {"broken chunk after data ignored",
         Wav({Fmt(1, 1, 48000, 2, 16), Chunk("data", Int16s({3})), Chunk("LIST", {1, 2}, 0xFFFFFFF0u)}), 1, {3 * step}},
        {"later fmt replaces earlier", Wav({Fmt(1, 1, 48000, 1, 8), Fmt(1, 1, 48000, 2, 16), Chunk("data", Int16s({0x4000}))}),
         1, {0.5}},
        {"padding inside a frame skipped", Wav({Fmt(1, 1, 48000, 4, 16), Chunk("data", Int16s({5, 999, -5, 999}))}),
         1, {5 * step, -5 * step}},
        {"partial last frame ignored", Wav({Fmt(1, 2, 48000, 4, 16), Chunk("data", Int16s({1, 2, 3}))}), 2, {1 * step}},
        {"frames interleave channels", Wav({Fmt(1, 2, 48000, 4, 16), Chunk("data", Int16s({1, 2, 3, 4}))}), 2,
         {1 * step, 3 * step}},
    };
    for (const auto& c : cases) {
        const auto decoded = DecodeWavData(c.bytes);
        ASSERT_TRUE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded->numChannels, c.channels) << c.name;
        ASSERT_EQ(decoded->channels.size(), static_cast<std::size_t>(c.channels)) << c.name;
        EXPECT_EQ(decoded->channels[0], c.firstChannel) << c.name;
        // Channels must have equal lengths, also when the last frame is incomplete: the left
        // sample of that frame is not kept either.
        for (const auto& channel : decoded->channels) {
            EXPECT_EQ(channel.size(), c.firstChannel.size()) << c.name;
        }
    }
}

TEST(WavDataTest, DataSizeNotAMultipleOfTheFrameGivesWholeFrames) {
    Bytes data(1001);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The cast wraps at 256, so byte 998 holds 998 - 768 = 230, which is 0xE6.
        data[i] = static_cast<std::uint8_t>(i);
    }
    const auto decoded = DecodeWavData(Wav({Fmt(1, 2, 44100, 4, 16), Chunk("data", data)}));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->sampleRate, 44100.0);
    EXPECT_EQ(decoded->numChannels, 2);
    EXPECT_EQ(decoded->bitsPerSample, 16);
    ASSERT_EQ(decoded->channels.size(), 2u);
    // 1001 / 4 gives 250 whole frames and one byte left over.
    EXPECT_EQ(decoded->channels[0].size(), 250u);
    EXPECT_EQ(decoded->channels[1].size(), 250u);
    // Last frame's right sample: bytes 998 and 999 (0xE6, 0xE7) as little-endian 16 bits.
    EXPECT_EQ(decoded->channels[1][249], static_cast<std::int16_t>(0xE7E6) / 32768.0);
}

// Builds decoder-like input without a file. Channels may be empty or of unequal length, which the
// refusal test relies on.
WavData Record(double rate, std::vector<std::vector<double>> channels) {
    WavData data;
    data.sampleRate = rate;
    // Must come before the move below, which leaves `channels` without its contents.
    data.numChannels = static_cast<std::int32_t>(channels.size());
    data.bitsPerSample = 32;
    data.channels = std::move(channels);
    return data;
}

TEST(WavDataTest, ResamplingInterpolatesLinearlyToTheTargetLength) {
    // 441 samples at 44100 Hz last 10 ms, which is 480 samples at 48000 Hz. On a straight ramp
    // linear interpolation gives the position itself, divided by 1000, so the expected value needs
    // no second resampler.
    std::vector<double> ramp(441);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = static_cast<double>(i) / 1000.0;
    }
    std::vector<double> inverted = ramp;
    for (double& v : inverted) {
        v = -v;
    }
    const auto out = ResampleWavData(Record(44100.0, {ramp, inverted}), 48000.0);
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(out[0].size(), 480u);
    ASSERT_EQ(out[1].size(), 480u);
    for (std::size_t i = 0; i < 480; ++i) {
        // Positions past the last input sample hold that sample: output 479 falls at 479 * 0.91875
        // = 440.08 and is held at 440.
        const double position = std::min(static_cast<double>(i) * 44100.0 / 48000.0, 440.0);
        // The tolerance covers rounding, while being off by one input sample would show as 0.001.
        EXPECT_NEAR(out[0][i], position / 1000.0, 1e-6) << i;
        EXPECT_NEAR(out[1][i], -position / 1000.0, 1e-6) << i;
    }
}

TEST(WavDataTest, ResamplingLengthsAndCopies) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        WavData data;
        double target;
        std::vector<float> expected;
    };
    // Five samples at half the rate make 2.5, rounded up to 3, at positions 0, 2 and 4. Rows that
    // copy still limit the values, so 1.5 becomes 1.0 and NaN becomes -1.0. In the last row output
    // 1 lies halfway between NaN and 0.5; the expected -1.0 shows that limiting follows
    // interpolation, since limiting first would give -0.25.
    const Case cases[] = {
        {"one sample doubled", Record(48000.0, {{0.25}}), 96000.0, {0.25f, 0.25f}},
        {"halved keeps every other sample", Record(48000.0, {{0.1, 0.2, 0.3, 0.4, 0.5}}), 24000.0, {0.1f, 0.3f, 0.5f}},
        {"target within 1e-6 copies", Record(48000.0, {{0.5, 1.5, nan}}), 48000.0000005, {0.5f, 1.0f, -1.0f}},
        {"no target copies", Record(44100.0, {{0.5, -2.0}}), 0.0, {0.5f, -1.0f}},
        {"no rate takes the target's", Record(0.0, {{0.5, -0.5}}), 48000.0, {0.5f, -0.5f}},
        {"NaN limited while interpolating", Record(24000.0, {{nan, 0.5}}), 48000.0, {-1.0f, -1.0f, 0.5f, 0.5f}},
    };
    for (const auto& c : cases) {
        const auto out = ResampleWavData(c.data, c.target);
        ASSERT_EQ(out.size(), 1u) << c.name;
        // Stops on a length mismatch, because the loop below indexes both vectors by the expected
        // length.
        ASSERT_EQ(out[0].size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_FLOAT_EQ(out[0][i], c.expected[i]) << c.name << " sample " << i;
        }
    }
}

TEST(WavDataTest, ResamplingRefusesWhatCannotBePlayed) {
    struct Case {
        const char* name;
        WavData data;
        double target;
    };
    // Refusal is an empty result here, not an empty optional. A rate of 0 counts as unknown and is
    // taken from the other side, but the borrowed rate must still be plausible, so 1e12 is
    // refused. Empty and missing channels are refused even when both rates are equal and nothing
    // would need resampling.
    const Case cases[] = {
        {"no channels", Record(48000.0, {}), 48000.0},
        {"empty first channel", Record(48000.0, {{}, {0.5}}), 48000.0},
        {"neither rate known", Record(0.0, {{0.5}}), 0.0},
        {"source of 1 Hz", Record(1.0, {{0.5, 0.5}}), 48000.0},
        {"target of 1 Hz", Record(48000.0, {{0.5, 0.5}}), 1.0},
        {"target of 1 GHz", Record(48000.0, {{0.5, 0.5}}), 1e9},
        {"unknown rate with an implausible target", Record(0.0, {{0.5}}), 1e12},
        {"ragged channels", Record(48000.0, {{0.5, 0.5, 0.5}, {0.5}}), 44100.0},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(ResampleWavData(c.data, c.target).empty()) << c.name;
    }
}

// The one-pass decoder gives what decoding and then resampling gives, without the copy at the
// file's own rate; the header reader gives the figures the decoder would.
TEST(WavDataTest, DecodingAtTheTargetRateMatchesDecodingThenResampling) {
    const auto file = [](unsigned code, unsigned channels, unsigned rate, unsigned bits, unsigned frames) {
        testing::WavBytes wav;
        const unsigned bytesPerSample = bits / 8;
        wav.Riff().Fmt(code, channels, rate, bits).Data(frames * channels * bytesPerSample);
        for (unsigned i = 0; i < frames * channels * bytesPerSample; ++i)
            wav.Raw({(i * 37u + 11u) & 0xFFu});
        return wav.Unsigned();
    };
    const struct {
        unsigned code, channels, rate, bits, frames;
        double target;
    } cases[] = {
        {1, 1, 8000, 8, 1000, 48000.0},  {1, 2, 44100, 16, 441, 48000.0}, {1, 2, 96000, 24, 960, 44100.0},
        {3, 1, 48000, 32, 480, 48000.0}, {1, 3, 22050, 32, 300, 48000.0}, {1, 1, 48000, 16, 1, 96000.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.channels) + " channels, " +
                     std::to_string(c.rate) + " Hz to " + std::to_string(c.target));
        const std::vector<std::uint8_t> bytes = file(c.code, c.channels, c.rate, c.bits, c.frames);
        const std::optional<WavFormatInfo> format = ReadWavFormat(bytes);
        ASSERT_TRUE(format.has_value());
        EXPECT_EQ(format->sampleRate, c.rate);
        EXPECT_EQ(format->numChannels, static_cast<std::int32_t>(c.channels));
        EXPECT_EQ(format->frameCount, c.frames);
        const auto direct = DecodeWavDataAt(bytes, c.target);
        ASSERT_TRUE(direct.has_value());
        // Compared without tolerance, so both paths must do the same arithmetic to the last bit;
        // reordering a computation in one of them can break this.
        EXPECT_EQ(*direct, ResampleWavData(*DecodeWavData(bytes), c.target));
    }
    // The right tag but nothing after it, so the readers must check the length before looking
    // further.
    const std::vector<std::uint8_t> notWav = {'R', 'I', 'F', 'F'};
    EXPECT_FALSE(ReadWavFormat(notWav).has_value());
    EXPECT_FALSE(DecodeWavDataAt(notWav, 48000.0).has_value());
    // The file itself is valid; the target rate of 1 Hz is what gets refused, in line with
    // ResampleWavData.
    EXPECT_FALSE(DecodeWavDataAt(file(1, 1, 48000, 16, 10), 1.0).has_value());
}

} // namespace
} // namespace guitarfx
