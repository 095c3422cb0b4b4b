/*
 * Feeds hand-built WAV files to ReadIrWavFile and checks the samples, channel count and result it
 * returns. WavBytes chains the chunks in the order they land in the file, which makes wrong
 * orders, false sizes and odd formats easy to write. Accepted files must convert to exact float
 * values; refused ones must leave an empty result, and for bad samples or rates a reason on
 * stderr. A last test bounds the memory used when a header declares far more data than the file
 * holds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "effects/convolution/IrWavFile.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WavBytes.h"

namespace guitarfx {
namespace {

using testing::WavBytes;

TEST(IrWavFileTest, SampleFormatsConvertAsDocumented) {
    testing::TempFolder temp;
    struct Case {
        const char* name;
        WavBytes file;
        std::vector<float> expected;
        unsigned channels;
    };
    std::vector<Case> cases;
    // 16-bit samples are divided by 32767, so the positive extreme is exactly 1 and -32768 goes
    // slightly past -1.
    cases.push_back({"16-bit extremes", WavBytes().Riff().Fmt(1, 1, 44100, 16).Data(4).U16(32767).U16(0x8000),
                     {1.0f, -1.0000305f}, 1});
    // Bytes are little-endian: 00 00 80 is -8388608 and FF FF 7F is 8388607. The divisor is
    // 8388608, so here the positive end stays just below 1.
    cases.push_back({"24-bit extremes", WavBytes().Riff().Fmt(1, 1, 44100, 24).Data(6).Raw({0, 0, 0x80, 0xFF, 0xFF, 0x7F}),
                     {-1.0f, 0.99999988f}, 1});
    // Divided by 2^31: 0x40000000 is 2^30 and gives 0.5.
    cases.push_back({"32-bit integer", WavBytes().Riff().Fmt(1, 1, 44100, 32).Data(8).U32(0x80000000u).U32(0x40000000u),
                     {-1.0f, 0.5f}, 1});
    cases.push_back({"32-bit float kept unclamped", WavBytes().Riff().Fmt(3, 2, 48000, 32).Data(8).Float(1.5f).Float(-0.25f),
                     {1.5f, -0.25f}, 2});
    cases.push_back({"extensible PCM, 40-byte fmt", WavBytes().Riff().FmtExtensible(1, 1, 16, 40).Data(2).U16(16384),
                     {16384 * 3.0518509e-05f}, 1});
    // Eight bytes more than the usual 40 must be skipped by the declared size, or the data chunk
    // would not be found.
    cases.push_back({"extensible float, 48-byte fmt", WavBytes().Riff().FmtExtensible(3, 1, 32, 48).Data(4).Float(0.75f),
                     {0.75f}, 1});
    // RIFF chunks start on even offsets, so a size of 3 is followed by one byte that the size does
    // not count. Without skipping it the reader would look for the next chunk id one byte early.
    cases.push_back({"odd LIST chunk skipped with its pad byte",
                     WavBytes().Riff().Fmt(1, 1, 44100, 16).Text("LIST").U32(3).Raw({1, 2, 3, 0}).Data(2).U16(32767),
                     {1.0f}, 1});
    cases.push_back({"chunks after the first data chunk are not read",
                     WavBytes().Riff().Fmt(1, 1, 44100, 16).Data(2).U16(32767).Data(2).U16(0), {1.0f}, 1});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        IrWavData data;
        ASSERT_TRUE(ReadIrWavFile(cases[i].file.WriteTo(temp, std::to_string(i) + ".wav"), data)) << cases[i].name;
        EXPECT_EQ(data.samples, cases[i].expected) << cases[i].name;
        EXPECT_EQ(data.numChannels, cases[i].channels) << cases[i].name;
    }
}

// Covers unsupported encodings, broken chunk order and data that ends early or holds no whole
// frame. The reader must report failure and also clear what the caller passed in.
TEST(IrWavFileTest, MalformedFilesAreRefusedWithAnEmptyResult) {
    testing::TempFolder temp;
    struct Case {
        const char* name;
        WavBytes file;
    };
    std::vector<Case> cases;
    cases.push_back({"8-bit PCM", WavBytes().Riff().Fmt(1, 1, 44100, 8).Data(2).Raw({1, 2})});
    cases.push_back({"64-bit float", WavBytes().Riff().Fmt(3, 1, 44100, 64).Data(8).U32(0).U32(0)});
    cases.push_back({"ADPCM", WavBytes().Riff().Fmt(2, 1, 44100, 16).Data(2).U16(0)});
    // 20 bytes end before the sub-format field that tells PCM from float in an extensible header.
    cases.push_back({"extensible with a 20-byte fmt", WavBytes().Riff().FmtExtensible(1, 1, 16, 20).Data(2).U16(0)});
    cases.push_back({"data before fmt", WavBytes().Riff().Data(2).U16(0).Fmt(1, 1, 44100, 16)});
    cases.push_back({"zero channels", WavBytes().Riff().Fmt(1, 0, 44100, 16).Data(2).U16(0)});
    // 100 bytes are declared but 4 follow; the two samples present are not returned as a partial
    // result.
    cases.push_back({"truncated data", WavBytes().Riff().Fmt(1, 1, 44100, 16).Data(100).U16(1).U16(2)});
    cases.push_back({"empty data", WavBytes().Riff().Fmt(1, 1, 44100, 16).Data(0)});
    cases.push_back({"one byte of 16-bit data", WavBytes().Riff().Fmt(1, 1, 44100, 16).Data(1).Raw({0})});
    cases.push_back({"no data chunk", WavBytes().Riff().Fmt(1, 1, 44100, 16)});
    cases.push_back({"not RIFF", WavBytes().Text("RIFX").U32(0).Text("WAVE")});
    cases.push_back({"not WAVE", WavBytes().Text("RIFF").U32(0).Text("AVI ")});
    cases.push_back({"empty file", WavBytes()});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        IrWavData data;
        // Filled beforehand, so the emptiness check fails if the reader returns without clearing
        // the old samples.
        data.samples = {1.0f};
        EXPECT_FALSE(ReadIrWavFile(cases[i].file.WriteTo(temp, std::to_string(i) + ".wav"), data)) << cases[i].name;
        EXPECT_TRUE(data.samples.empty()) << cases[i].name;
        EXPECT_EQ(data.numChannels, 0) << cases[i].name;
        EXPECT_EQ(data.sampleRate, 0.0) << cases[i].name;
    }
    IrWavData data;
    EXPECT_FALSE(ReadIrWavFile(temp / "missing.wav", data));
}

// These files are well formed, so the refusal rests on the values alone. The log must hold the
// reason text and the file name, which makes the wording part of what is tested.
TEST(IrWavFileTest, UnplayableSamplesAndRatesAreRefusedWithTheirReason) {
    testing::TempFolder temp;
    struct Case {
        const char* name;
        WavBytes file;
        const char* reason;
    };
    std::vector<Case> cases;
    // The bad value comes second, so checking only the first sample would miss it.
    cases.push_back({"NaN sample",
                     WavBytes().Riff().Fmt(3, 1, 48000, 32).Data(8).Float(0.5f).Float(std::numeric_limits<float>::quiet_NaN()),
                     "non-finite sample"});
    cases.push_back({"infinite sample",
                     WavBytes().Riff().Fmt(3, 2, 48000, 32).Data(8).Float(-std::numeric_limits<float>::infinity()).Float(0.0f),
                     "non-finite sample"});
    cases.push_back({"rate 0 Hz", WavBytes().Riff().Fmt(1, 1, 0, 16).Data(2).U16(100), "implausible sample rate"});
    // 1 Hz is refused like 0 Hz, so a test for a nonzero rate is not enough.
    cases.push_back({"rate 1 Hz", WavBytes().Riff().Fmt(1, 1, 1, 16).Data(2).U16(100), "implausible sample rate"});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto path = cases[i].file.WriteTo(temp, "refused" + std::to_string(i) + ".wav");
        IrWavData data;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(ReadIrWavFile(path, data));
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(cases[i].reason), std::string::npos) << log;
        EXPECT_NE(log.find(path.filename().string()), std::string::npos) << log;
        EXPECT_TRUE(data.samples.empty());
        EXPECT_EQ(data.numChannels, 0);
    }
}

TEST(IrWavFileTest, HugeDeclaredDataSizeFailsWithoutReservingIt) {
    testing::TempFolder temp;
    const auto path = WavBytes().Riff().Fmt(1, 2, 48000, 16).Data(0xFFFFFFF0u).U16(1).WriteTo(temp, "liar.wav");
    IrWavData data;
    // Opened after the file is written, so the writer's allocations do not count. The header
    // claims almost 4 GiB while two bytes follow, and no single allocation may reach 1 MiB.
    testing::AllocationScope scope;
    EXPECT_FALSE(ReadIrWavFile(path, data));
    EXPECT_LT(scope.LargestBytes(), 1u << 20) << "nothing sized from the declared chunk";
}

} // namespace
} // namespace guitarfx
