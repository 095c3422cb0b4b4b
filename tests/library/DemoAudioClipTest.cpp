#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "library/DemoAudioClip.h"
#include "storage/FileUtilities.h"
#include "tests/support/WavBytes.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;

std::string FloatWav(const std::vector<std::vector<float>>& channels, unsigned rate) {
    return EncodeBase64(WavBytes::FloatFile(channels, rate).Unsigned());
}

json Request(const std::string& data) {
    return {{"id", "demo-1"}, {"audio", {{"data", data}}}};
}

TEST(DemoAudioClip, RefusalsNameWhatIsWrong) {
    const struct {
        const char* name;
        json request;
        const char* detail;
    } cases[] = {
        {"no audio", {{"id", "x"}}, "Audio payload is missing"},
        {"audio as text", {{"audio", "UklGRg=="}}, "Audio payload is missing"},
        {"no data", {{"audio", json::object()}}, "Audio payload did not include data"},
        {"empty data", Request(""), "Audio payload did not include data"},
        {"not base64", Request("%%%%"), "Unable to decode audio data"},
        {"not a WAV file", Request(EncodeBase64({'h', 'e', 'l', 'l', 'o'})), "Unsupported WAV format"},
        {"no frames", Request(EncodeBase64(WavBytes().Riff().Fmt(3, 1, 48000, 32).Data(0).Unsigned())),
         "Unsupported WAV format"},
    };
    for (const auto& each : cases) {
        const DemoAudioClipResult result = PrepareDemoAudioBuffer(each.request, 48000.0);
        EXPECT_EQ(result.buffer, nullptr) << each.name;
        EXPECT_EQ(result.errorDetail, each.detail) << each.name;
    }
}

TEST(DemoAudioClip, ClipAtTheDeviceRateKeepsItsSamplesAndNames) {
    const std::vector<float> samples{0.5f, -0.25f, 0.125f, 1.0f};
    json request = Request(FloatWav({samples}, 48000));
    DemoAudioClipResult result = PrepareDemoAudioBuffer(request, 48000.0);
    ASSERT_NE(result.buffer, nullptr) << result.errorDetail;
    EXPECT_EQ(result.buffer->id, "demo-1");
    EXPECT_EQ(result.buffer->title, "demo-1");
    EXPECT_EQ(result.buffer->sampleRate, 48000.0);
    EXPECT_EQ(result.buffer->numChannels, 1);
    ASSERT_EQ(result.buffer->channels.size(), 1u);
    EXPECT_EQ(result.buffer->channels[0], samples);

    request["title"] = "Clean Demo";
    result = PrepareDemoAudioBuffer(request, 48000.0);
    ASSERT_NE(result.buffer, nullptr);
    EXPECT_EQ(result.buffer->title, "Clean Demo");
}

TEST(DemoAudioClip, ResampledOnceToTheDeviceRateOrKeptAtItsOwn) {
    const struct {
        unsigned frames;
        double deviceRate;
        std::size_t expectedLength;
        double expectedRate;
    } cases[] = {
        {1000, 48000.0, 1089, 48000.0}, // ceil(1000 * 48000 / 44100)
        {441, 48000.0, 480, 48000.0},
        {441, 0.0, 441, 44100.0}, // a device without a rate plays the file at its own
    };
    for (const auto& each : cases) {
        std::vector<float> left(each.frames, 0.5f);
        std::vector<float> right(each.frames, -0.5f);
        const DemoAudioClipResult result =
            PrepareDemoAudioBuffer(Request(FloatWav({left, right}, 44100)), each.deviceRate);
        ASSERT_NE(result.buffer, nullptr) << result.errorDetail;
        EXPECT_EQ(result.buffer->sampleRate, each.expectedRate);
        ASSERT_EQ(result.buffer->channels.size(), 2u);
        EXPECT_EQ(result.buffer->channels[0].size(), each.expectedLength) << each.frames;
        EXPECT_EQ(result.buffer->channels[1].size(), each.expectedLength) << each.frames;
        EXPECT_FLOAT_EQ(result.buffer->channels[1][each.expectedLength / 2], -0.5f);
    }
}

TEST(DemoAudioClip, ChannelsAreCutToTheShortestAndNeverEmpty) {
    const auto clip = MakeDemoAudioBuffer("a", "A", 48000.0,
                                          {std::vector<float>(1000, 0.1f), std::vector<float>(900, 0.2f)});
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->numChannels, 2);
    EXPECT_EQ(clip->channels[0].size(), 900u);
    EXPECT_EQ(clip->channels[1].size(), 900u);

    EXPECT_EQ(MakeDemoAudioBuffer("a", "A", 48000.0, {}), nullptr);
    EXPECT_EQ(MakeDemoAudioBuffer("a", "A", 48000.0, {std::vector<float>(10, 0.1f), {}}), nullptr);
}

} // namespace
} // namespace guitarfx::testing
