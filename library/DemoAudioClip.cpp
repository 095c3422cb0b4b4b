#include "library/DemoAudioClip.h"

#include <algorithm>

#include "effects/dsp/WavData.h"
#include "storage/FileUtilities.h"

namespace guitarfx {

namespace {

DemoAudioClipResult Refused(const char* detail) {
    return {nullptr, detail};
}

} // namespace

std::shared_ptr<const DemoAudioBuffer> MakeDemoAudioBuffer(std::string id, std::string title, double sampleRate,
                                                           std::vector<std::vector<float>> channels) {
    const bool anyEmpty =
        std::any_of(channels.begin(), channels.end(), [](const std::vector<float>& channel) { return channel.empty(); });
    if (channels.empty() || anyEmpty)
        return nullptr;
    std::size_t shortest = channels.front().size();
    for (const std::vector<float>& channel : channels)
        shortest = std::min(shortest, channel.size());
    for (std::vector<float>& channel : channels)
        channel.resize(shortest);
    auto buffer = std::make_shared<DemoAudioBuffer>();
    buffer->id = std::move(id);
    buffer->title = std::move(title);
    buffer->sampleRate = sampleRate;
    buffer->numChannels = static_cast<std::int32_t>(channels.size());
    buffer->channels = std::move(channels);
    return buffer;
}

DemoAudioClipResult PrepareDemoAudioBuffer(const nlohmann::json& request, double deviceSampleRate) {
    const auto audio = request.find("audio");
    if (audio == request.end() || !audio->is_object())
        return Refused("Audio payload is missing");
    const std::string data = audio->value("data", std::string());
    if (data.empty())
        return Refused("Audio payload did not include data");
    const std::vector<std::uint8_t> bytes = DecodeBase64(data);
    if (bytes.empty())
        return Refused("Unable to decode audio data");
    const std::optional<WavData> wav = DecodeWavData(bytes);
    if (!wav)
        return Refused("Unsupported WAV format");
    const double targetRate = deviceSampleRate > 0.0 ? deviceSampleRate : wav->sampleRate;
    if (!(targetRate > 0.0))
        return Refused("Target sample rate is invalid");

    // A wrong-typed "id" or "title" is the caller's type error, as for any page message.
    std::string id = request.value("id", std::string());
    std::string title = request.value("title", id);
    std::shared_ptr<const DemoAudioBuffer> buffer =
        MakeDemoAudioBuffer(std::move(id), std::move(title), targetRate, ResampleWavData(*wav, targetRate));
    if (!buffer)
        return Refused("Audio buffer is empty");
    return {std::move(buffer), {}};
}

} // namespace guitarfx
