#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace guitarfx {

// One prepared demo clip; never changed once it is handed to the audio thread.
struct DemoAudioBuffer {
    std::string id;
    std::string title;
    double sampleRate = 0.0; // the rate the samples were resampled to
    std::int32_t numChannels = 0;
    std::vector<std::vector<float>> channels; // all of one length, at least one sample
};

// A clip, or why there is none (the detail the page is told).
struct DemoAudioClipResult {
    std::shared_ptr<const DemoAudioBuffer> buffer;
    std::string errorDetail;
};

// A clip of samples already at `sampleRate`, every channel cut to the shortest; null when there is
// no channel or an empty one.
std::shared_ptr<const DemoAudioBuffer> MakeDemoAudioBuffer(std::string id, std::string title, double sampleRate,
                                                           std::vector<std::vector<float>> channels);

// A clip is refused before it is decoded when its WAV file is larger than this, or when it would
// last longer than ten minutes or hold more samples than ten minutes of stereo at the device rate.
inline constexpr std::size_t kMaxDemoClipFileBytes = std::size_t{64} << 20;
inline constexpr double kMaxDemoClipSeconds = 600.0;

// Decodes a "previewDemoAudio" request ("audio"."data" a whole WAV file in base64, "id", "title")
// and resamples it once to the device rate, or to the file's own rate when the device gives none.
// Every channel is cut to the shortest. Message thread: reads, decodes and allocates, straight from
// the file's bytes to the device rate. A member of
// the wrong type ("id" a number) throws the JSON library's type error.
DemoAudioClipResult PrepareDemoAudioBuffer(const nlohmann::json& request, double deviceSampleRate);

} // namespace guitarfx
