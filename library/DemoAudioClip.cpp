/*
 * Turns a page request holding a base64 WAV into an immutable, shared audio buffer at the device's
 * sample rate. PrepareDemoAudioBuffer checks size and length from the cheapest evidence first, the
 * text, then the bytes, then the header, and only then decodes the samples. MakeDemoAudioBuffer
 * does the final assembly. A refusal carries a null buffer and a reason, a success a buffer and an
 * empty reason.
 */
#include "library/DemoAudioClip.h"

#include <algorithm>
#include <cmath>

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
    // Channels are cut to the shortest, so one frame index is valid in all of them: lengths 100
    // and 98 both become 98.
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
    // Read in place: the text may be tens of megabytes.
    static const std::string none;
    const auto dataMember = audio->find("data");
    // A "data" member that is not a string makes get_ref throw instead of returning a refusal.
    const std::string& data = dataMember == audio->end() ? none : dataMember->get_ref<const std::string&>();
    if (data.empty())
        return Refused("Audio payload did not include data");
    // Bounded before anything is decoded: base64 takes four characters for three bytes.
    if (data.size() / 4 > kMaxDemoClipFileBytes / 3)
        return Refused("Audio data is too large");
    const std::vector<std::uint8_t> bytes = DecodeBase64(data);
    if (bytes.empty())
        return Refused("Unable to decode audio data");
    // The estimate above rounds down, so this exact check is still needed: with a limit of 9
    // bytes, 15 characters would pass it yet can hold 11 bytes.
    if (bytes.size() > kMaxDemoClipFileBytes)
        return Refused("Audio data is too large");
    const std::optional<WavFormatInfo> wav = ReadWavFormat(bytes);
    if (!wav)
        return Refused("Unsupported WAV format");
    // Without a positive device rate the clip keeps its own rate.
    const double targetRate = deviceSampleRate > 0.0 ? deviceSampleRate : wav->sampleRate;
    // Written as a negation so that NaN is refused too.
    if (!(targetRate > 0.0))
        return Refused("Target sample rate is invalid");
    // The clip is held whole at the device rate: its length is known from the header alone.
    const double frames = std::ceil(targetRate * static_cast<double>(wav->frameCount) / wav->sampleRate);
    const double maxFrames = kMaxDemoClipSeconds * targetRate;
    // The second test caps total samples at two full-length channels, so a four-channel clip may
    // last only half the maximum time.
    if (frames > maxFrames || frames * wav->numChannels > 2.0 * maxFrames)
        return Refused("Audio clip is too long");
    std::optional<std::vector<std::vector<float>>> channels = DecodeWavDataAt(bytes, targetRate);
    if (!channels)
        return Refused("Audio buffer is empty");

    // A wrong-typed "id" or "title" is the caller's type error, as for any page message.
    std::string id = request.value("id", std::string());
    // The title defaults to the id, so it must be read before the id is moved from below.
    std::string title = request.value("title", id);
    std::shared_ptr<const DemoAudioBuffer> buffer =
        MakeDemoAudioBuffer(std::move(id), std::move(title), targetRate, std::move(*channels));
    if (!buffer)
        return Refused("Audio buffer is empty");
    return {std::move(buffer), {}};
}

} // namespace guitarfx
