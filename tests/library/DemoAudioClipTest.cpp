/*
 * Turns JSON requests with base64 WAV data into demo clips and checks either the buffer or the
 * error text that comes back. The WAV bytes are built in memory by WavBytes, so the tests need no
 * audio files. Most cases go through PrepareDemoAudioBuffer, which decodes and, where the device
 * rate differs, resamples. Cutting channels to a common length is tested directly on
 * MakeDemoAudioBuffer.
 */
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

// Takes one inner vector per channel and returns the file as base64, the form in which a request
// carries it.
std::string FloatWav(const std::vector<std::vector<float>>& channels, unsigned rate) {
    return EncodeBase64(WavBytes::FloatFile(channels, rate).Unsigned());
}

// The request has no title, so the clip's title has to fall back to the id.
json Request(const std::string& data) {
    return {{"id", "demo-1"}, {"audio", {{"data", data}}}};
}

TEST(DemoAudioClip, RefusalsNameWhatIsWrong) {
    // The checks are told apart by their text: "audio" must be an object, its data must be present
    // and not empty, then decode as base64, then be a WAV with frames. A well-formed header with
    // zero frames gets the same answer as bytes that are no WAV at all.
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
    // Exact comparison is possible because the file stores 32-bit floats and the rates match. A
    // pass through the resampler or an integer format could change the values.
    EXPECT_EQ(result.buffer->channels[0], samples);

    request["title"] = "Clean Demo";
    result = PrepareDemoAudioBuffer(request, 48000.0);
    ASSERT_NE(result.buffer, nullptr);
    EXPECT_EQ(result.buffer->title, "Clean Demo");
}

TEST(DemoAudioClip, ResampledOnceToTheDeviceRateOrKeptAtItsOwn) {
    // The length is rounded up so that no tail is lost: 1000 frames give 1088.4, hence 1089. With
    // 441 frames the result is exactly 480, so rounding up must not add a frame there.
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
        // Opposite signs make swapped or mixed channels visible.
        std::vector<float> left(each.frames, 0.5f);
        std::vector<float> right(each.frames, -0.5f);
        const DemoAudioClipResult result =
            PrepareDemoAudioBuffer(Request(FloatWav({left, right}, 44100)), each.deviceRate);
        ASSERT_NE(result.buffer, nullptr) << result.errorDetail;
        EXPECT_EQ(result.buffer->sampleRate, each.expectedRate);
        ASSERT_EQ(result.buffer->channels.size(), 2u);
        EXPECT_EQ(result.buffer->channels[0].size(), each.expectedLength) << each.frames;
        EXPECT_EQ(result.buffer->channels[1].size(), each.expectedLength) << each.frames;
        // The sample is taken from the middle because a constant signal must stay constant there,
        // whatever the resampler does near the ends.
        EXPECT_FLOAT_EQ(result.buffer->channels[1][each.expectedLength / 2], -0.5f);
    }
}

TEST(DemoAudioClip, ChannelsAreCutToTheShortestAndNeverEmpty) {
    // Both channels end at 900 frames, the shorter of the two, so a reader can use one length for
    // all channels.
    const auto clip = MakeDemoAudioBuffer("a", "A", 48000.0,
                                          {std::vector<float>(1000, 0.1f), std::vector<float>(900, 0.2f)});
    ASSERT_NE(clip, nullptr);
    EXPECT_EQ(clip->numChannels, 2);
    EXPECT_EQ(clip->channels[0].size(), 900u);
    EXPECT_EQ(clip->channels[1].size(), 900u);

    EXPECT_EQ(MakeDemoAudioBuffer("a", "A", 48000.0, {}), nullptr);
    // Cutting to the shortest channel would leave zero frames here, so the result is null and not
    // an empty clip.
    EXPECT_EQ(MakeDemoAudioBuffer("a", "A", 48000.0, {std::vector<float>(10, 0.1f), {}}), nullptr);
}

// A clip is held whole at the device rate: its size and length are checked before it is decoded.
TEST(DemoAudioClip, ClipsBeyondTheSizeOrLengthBoundAreRefusedBeforeDecoding) {
    // Writes 8-bit PCM, where a sample takes one byte and 128 is the silent midpoint. The data
    // chunk declares frames * channels bytes and the resize appends that many. The low rate used
    // below keeps files of ten minutes small.
    const auto eightBit = [](unsigned channels, unsigned rate, double seconds) {
        const auto frames = static_cast<unsigned>(seconds * rate);
        WavBytes wav;
        wav.Riff().Fmt(1, channels, rate, 8).Data(frames * channels);
        std::vector<std::uint8_t> bytes = wav.Unsigned();
        bytes.resize(bytes.size() + static_cast<std::size_t>(frames) * channels, 128);
        return EncodeBase64(bytes);
    };
    // Four channels are refused at a duration that stereo is allowed, so the bound depends on the
    // channel count as well as on time. In the last case 4 base64 characters stand for 3 bytes:
    // the division drops at most 2 bytes and the 8 extra characters add 6, so the data is over the
    // bound. It is no WAV either, so the size message shows that the size was checked first.
    const struct {
        const char* name;
        std::string data;
        const char* detail; // null: accepted
    } cases[] = {
        {"ten minutes of stereo", eightBit(2, 1000, kMaxDemoClipSeconds), nullptr},
        {"longer than ten minutes", eightBit(1, 1000, kMaxDemoClipSeconds + 1.0), "Audio clip is too long"},
        {"ten minutes of four channels", eightBit(4, 1000, kMaxDemoClipSeconds), "Audio clip is too long"},
        {"more than 64 MB", std::string(kMaxDemoClipFileBytes / 3 * 4 + 8, 'A'), "Audio data is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // At the file's own rate: ten minutes of stereo at 48 kHz would take 230 MB.
        const DemoAudioClipResult result = PrepareDemoAudioBuffer(Request(c.data), 1000.0);
        if (c.detail == nullptr) {
            ASSERT_NE(result.buffer, nullptr) << result.errorDetail;
            EXPECT_EQ(result.buffer->channels.at(0).size(), static_cast<std::size_t>(kMaxDemoClipSeconds * 1000.0));
        } else {
            EXPECT_EQ(result.buffer, nullptr);
            EXPECT_EQ(result.errorDetail, c.detail);
        }
    }
}

} // namespace
} // namespace guitarfx::testing
