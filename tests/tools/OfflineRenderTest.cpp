#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "OfflineRender.h"
#include "effects/dsp/WavData.h"
#include "effects/utility/GainEffect.h"
#include "engine/PresetFile.h"
#include "practice/StereoWavWriter.h"
#include "storage/BinaryFile.h"
#include "storage/FileUtilities.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WavBytes.h"

namespace guitarfx {
namespace {

using testing::TempFolder;

constexpr int kRate = 48000;
// A slot at the centre pan reaches each side through cos(pi/4) (constant-power pan law).
const double kCentrePan = std::cos(M_PI / 4.0);

Preset GainPreset(double gainDb) {
    Preset preset;
    preset.id = "gain-preset";
    preset.name = "Gain";
    GraphNode in{"__input__", "input"};
    GraphNode gain{"boost", kGainTypeKey};
    gain.params["gainDb"] = gainDb;
    GraphNode out{"__output__", "output"};
    preset.graph.nodes = {in, gain, out};
    preset.graph.edges = {{"__input__", "boost"}, {"boost", "__output__"}};
    return preset;
}

// A 220 Hz sine at 0.25 on the left and 0.125 on the right, 0.1 s.
void WriteSineWav(const std::filesystem::path& path) {
    std::vector<float> left(kRate / 10), right(kRate / 10);
    for (std::size_t i = 0; i < left.size(); ++i) {
        const float s = static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / kRate));
        left[i] = 0.25f * s;
        right[i] = 0.125f * s;
    }
    ASSERT_TRUE(WriteStereoWavFile(path, left, right, kRate));
}

double Peak(const std::vector<double>& channel) {
    double peak = 0.0;
    for (double v : channel) {
        peak = std::max(peak, std::fabs(v));
    }
    return peak;
}

TEST(OfflineRenderTest, GainPresetScalesTheFileAtEveryBlockSize) {
    TempFolder folder;
    ASSERT_TRUE(SavePresetFile(GainPreset(6.0), folder / "gain.json"));
    WriteSineWav(folder / "in.wav");
    const double gain = std::pow(10.0, 6.0 / 20.0) * kCentrePan;

    for (int block : {1, 64, 256, 1000}) {
        SCOPED_TRACE(block);
        OfflineRenderOptions options{folder / "gain.json", folder / "in.wav", folder / "out.wav", block};
        const OfflineRenderResult result = RenderPresetOffline(options);
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(result.frames, kRate / 10);
        EXPECT_DOUBLE_EQ(result.sampleRate, kRate);
        EXPECT_GT(result.RealTimeFraction(), 0.0);

        const std::optional<WavData> out = DecodeWavData(ReadBinaryFile(folder / "out.wav"));
        ASSERT_TRUE(out.has_value());
        ASSERT_EQ(out->channels.size(), 2u);
        ASSERT_EQ(out->channels[0].size(), static_cast<std::size_t>(kRate / 10));
        EXPECT_NEAR(Peak(out->channels[0]), 0.25 * gain, 2e-3);
        EXPECT_NEAR(Peak(out->channels[1]), 0.125 * gain, 2e-3);
        EXPECT_NEAR(result.outputPeak, 0.25 * gain, 2e-3);
    }
}

TEST(OfflineRenderTest, MonoFileFeedsBothSides) {
    TempFolder folder;
    ASSERT_TRUE(SavePresetFile(GainPreset(0.0), folder / "p.json"));
    // 16-bit mono at 44.1 kHz, 4 frames of 0.5 (16384).
    testing::WavBytes wav;
    wav.Riff().Fmt(1, 1, 44100, 16).Data(8);
    for (int i = 0; i < 4; ++i) wav.U16(16384);
    wav.WriteTo(folder, "mono.wav");

    const OfflineRenderResult result = RenderPresetOffline({folder / "p.json", folder / "mono.wav", folder / "out.wav", 3});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_DOUBLE_EQ(result.sampleRate, 44100.0);
    const std::optional<WavData> out = DecodeWavData(ReadBinaryFile(folder / "out.wav"));
    ASSERT_TRUE(out.has_value());
    EXPECT_DOUBLE_EQ(out->sampleRate, 44100.0);
    ASSERT_EQ(out->channels.size(), 2u);
    for (const auto& channel : out->channels) {
        ASSERT_EQ(channel.size(), 4u);
        for (double v : channel) EXPECT_NEAR(v, 0.5 * kCentrePan, 1e-4);
    }
}

TEST(OfflineRenderTest, ClearErrorsForBadInput) {
    TempFolder folder;
    ASSERT_TRUE(SavePresetFile(GainPreset(0.0), folder / "good.json"));
    WriteSineWav(folder / "good.wav");
    ASSERT_TRUE(WriteBinaryFile(folder / "bad.json", {'{', '"', 'x'}));
    ASSERT_TRUE(WriteBinaryFile(folder / "bad.wav", {'R', 'I', 'F', 'F', 1, 2, 3}));

    struct Case {
        const char* preset;
        const char* wav;
        int block;
        const char* message;
    };
    const Case cases[] = {
        {"missing.json", "good.wav", 256, "preset file not found"},
        {"bad.json", "good.wav", 256, "not a valid preset document"},
        {"good.json", "missing.wav", 256, "input WAV file not found"},
        {"good.json", "bad.wav", 256, "not a readable WAV file"},
        {"good.json", "good.wav", 0, "block size must be between 1 and 65536"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const OfflineRenderResult result =
            RenderPresetOffline({folder / c.preset, folder / c.wav, folder / "out.wav", c.block});
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.error.find(c.message), std::string::npos) << result.error;
        EXPECT_FALSE(std::filesystem::exists(folder / "out.wav"));
    }
}

TEST(OfflineRenderTest, UnwritableOutputIsAnError) {
    TempFolder folder;
    ASSERT_TRUE(SavePresetFile(GainPreset(0.0), folder / "p.json"));
    WriteSineWav(folder / "in.wav");
    const OfflineRenderResult result = RenderPresetOffline({folder / "p.json", folder / "in.wav", "/dev/full", 128});
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find("could not write the output WAV file"), std::string::npos);
}

} // namespace
} // namespace guitarfx
