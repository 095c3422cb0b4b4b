/*
 * Checks that a pair of float channels becomes a 16-bit stereo WAV, byte by byte in memory and as
 * a file on disk. Encoded bytes are picked apart with ReadLe at fixed offsets, and a written file
 * is read whole and compared with the encoder's output for the same take. Refused input must leave
 * neither bytes nor folders behind. The last test sends a take through the decoder, so the two
 * sides are also checked against each other. The tests share no state; those that write use a
 * temporary folder of their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "effects/dsp/WavData.h"
#include "practice/StereoWavWriter.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Puts the byte at `offset` lowest: 80 BB 00 00 gives 0xBB80, which is 48000. `at` throws when the
// data is too short, so a truncated file fails the test instead of being read past its end.
// `width` may be 4 at most, the size of the result.
std::uint32_t ReadLe(const Bytes& bytes, std::size_t offset, int width) {
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) {
        value |= static_cast<std::uint32_t>(bytes.at(offset + i)) << (8 * i);
    }
    return value;
}

// Packs four characters in the order ReadLe does, so an id compares as a plain number: "RIFF"
// becomes 0x46464952. The last character is widened to unsigned before its shift by 24, which
// could otherwise reach the sign bit of an int.
std::uint32_t Id(const char* text) {
    return static_cast<std::uint8_t>(text[0]) | static_cast<std::uint8_t>(text[1]) << 8 |
           static_cast<std::uint8_t>(text[2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[3])) << 24;
}

// A file that cannot be opened gives an empty result, which then differs from the expected bytes.
Bytes ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(StereoWavWriterTest, OneFrameFileHasTheFixedHeader) {
    const Bytes bytes = EncodeStereoWav({0.0f}, {0.0f}, 48000);
    ASSERT_EQ(bytes.size(), 48u);
    struct Field {
        const char* name;
        std::size_t offset;
        int width;
        std::uint32_t expected;
    };
    // The sizes follow from one frame of two 2-byte samples: data size 4, RIFF size 48 - 8 = 40,
    // byte rate 48000 * 4 = 192000.
    const Field fields[] = {
        {"RIFF id", 0, 4, Id("RIFF")},   {"RIFF size", 4, 4, 40},       {"WAVE id", 8, 4, Id("WAVE")},
        {"fmt id", 12, 4, Id("fmt ")},   {"fmt size", 16, 4, 16},       {"format", 20, 2, 1},
        {"channels", 22, 2, 2},          {"rate", 24, 4, 48000},        {"byte rate", 28, 4, 192000},
        {"block align", 32, 2, 4},       {"bits", 34, 2, 16},           {"data id", 36, 4, Id("data")},
        {"data size", 40, 4, 4},
    };
    for (const auto& f : fields) {
        EXPECT_EQ(ReadLe(bytes, f.offset, f.width), f.expected) << f.name;
    }

    testing::TempFolder folder;
    const auto path = folder / "riffs" / "takes" / "take.wav"; // folders are created
    ASSERT_TRUE(WriteStereoWavFile(path, {0.0f}, {0.0f}, 48000));
    EXPECT_EQ(ReadAll(path), bytes);
}

TEST(StereoWavWriterTest, SampleConversion) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float sample;
        std::int16_t expected;
    };
    // The scale is 32767 on both sides, so -32768 is not expected even below negative full scale.
    // Halves round away from zero: 0.5 * 32767 = 16383.5 gives 16384, and its negative -16384. NaN
    // has a fixed result too, the lower limit.
    const Case cases[] = {
        {"above full scale", 1.5f, 32767},
        {"full scale", 1.0f, 32767},
        {"negative full scale", -1.0f, -32767},
        {"below negative full scale", -1.5f, -32767},
        {"NaN", nan, -32767},
        {"infinity", inf, 32767},
        {"minus infinity", -inf, -32767},
        {"half a step rounds up", 0.5f / 32767.0f, 1},
        {"minus half a step rounds down", -0.5f / 32767.0f, -1},
        {"quarter step", 0.25f / 32767.0f, 0},
        {"half", 0.5f, 16384},
        {"minus half", -0.5f, -16384},
        {"zero", 0.0f, 0},
    };
    for (const auto& c : cases) {
        // Once in each channel, the other one silent: left comes first in a frame.
        const Bytes inLeft = EncodeStereoWav({c.sample}, {0.0f}, 44100);
        const Bytes inRight = EncodeStereoWav({0.0f}, {c.sample}, 44100);
        // Fatal, since the reads below need the four sample bytes at 44 to 47.
        ASSERT_EQ(inLeft.size(), 48u) << c.name;
        ASSERT_EQ(inRight.size(), 48u) << c.name;
        // ReadLe does not extend the sign: -32767 is stored as 0x8001 and read as 32769, and the
        // cast to 16 bits brings the sign back.
        EXPECT_EQ(static_cast<std::int16_t>(ReadLe(inLeft, 44, 2)), c.expected) << c.name;
        EXPECT_EQ(ReadLe(inLeft, 46, 2), 0u) << c.name;
        EXPECT_EQ(ReadLe(inRight, 44, 2), 0u) << c.name;
        EXPECT_EQ(static_cast<std::int16_t>(ReadLe(inRight, 46, 2)), c.expected) << c.name;
    }
}

TEST(StereoWavWriterTest, RefusedTakesGiveNothing) {
    struct Case {
        const char* name;
        std::vector<float> left;
        std::vector<float> right;
        std::int32_t rate;
    };
    // "both empty" is the case that tests for emptiness alone, as a single empty channel also
    // makes the lengths differ.
    const Case cases[] = {
        {"lengths differ", {0.1f, 0.2f}, {0.1f}, 48000},
        {"empty left", {}, {0.1f}, 48000},
        {"empty right", {0.1f}, {}, 48000},
        {"both empty", {}, {}, 48000},
        {"rate 0", {0.1f}, {0.1f}, 0},
        {"negative rate", {0.1f}, {0.1f}, -44100},
    };
    testing::TempFolder folder;
    for (const auto& c : cases) {
        EXPECT_TRUE(EncodeStereoWav(c.left, c.right, c.rate).empty()) << c.name;
        EXPECT_FALSE(WriteStereoWavFile(folder / "sub" / "take.wav", c.left, c.right, c.rate)) << c.name;
        // The input has to be refused before folders are created. The folder is shared by the
        // cases, so once one of them creates "sub", the later ones report it too.
        EXPECT_FALSE(std::filesystem::exists(folder / "sub")) << c.name;
    }
}

TEST(StereoWavWriterTest, WritingReplacesAnEarlierTakeAndReportsFailure) {
    testing::TempFolder folder;
    const auto path = folder / "take.wav";
    // The longer take goes first: 44 + 1000 * 4 = 4044 bytes against 52 for the second, so a
    // leftover tail would show in the comparison.
    ASSERT_TRUE(WriteStereoWavFile(path, std::vector<float>(1000, 0.5f), std::vector<float>(1000, 0.5f), 48000));
    ASSERT_TRUE(WriteStereoWavFile(path, {0.25f, -0.25f}, {0.0f, 0.0f}, 44100));
    EXPECT_EQ(ReadAll(path), EncodeStereoWav({0.25f, -0.25f}, {0.0f, 0.0f}, 44100));

    // A file standing where the folder should be.
    EXPECT_FALSE(WriteStereoWavFile(path / "inner.wav", {0.1f}, {0.1f}, 48000));
}

TEST(StereoWavWriterTest, DecoderReadsBackWhatWasWritten) {
    std::vector<float> left(1000);
    std::vector<float> right(1000);
    for (std::size_t i = 0; i < left.size(); ++i) {
        // Both channels stay below full scale, so no clamping enters the comparison, and they
        // differ in level and frequency, so swapped channels would be noticed.
        left[i] = static_cast<float>(0.9 * std::sin(0.05 * static_cast<double>(i)));
        right[i] = static_cast<float>(-0.3 * std::cos(0.11 * static_cast<double>(i)));
    }
    const auto decoded = DecodeWavData(EncodeStereoWav(left, right, 44100));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->sampleRate, 44100.0);
    EXPECT_EQ(decoded->numChannels, 2);
    EXPECT_EQ(decoded->bitsPerSample, 16);
    ASSERT_EQ(decoded->channels.size(), 2u);
    ASSERT_EQ(decoded->channels[0].size(), 1000u);
    for (std::size_t i = 0; i < left.size(); ++i) {
        // Written against 32767, read against 32768.
        EXPECT_EQ(decoded->channels[0][i], std::lround(left[i] * 32767.0f) / 32768.0) << i;
        EXPECT_EQ(decoded->channels[1][i], std::lround(right[i] * 32767.0f) / 32768.0) << i;
    }
}

} // namespace
} // namespace guitarfx
