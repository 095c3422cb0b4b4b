#include "OfflineRender.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <system_error>
#include <vector>

#include "effects/dsp/WavData.h"
#include "engine/MultiPresetMixer.h"
#include "engine/PathText.h"
#include "engine/PresetFile.h"
#include "nam/RegisterAllEffects.h"
#include "practice/StereoWavWriter.h"
#include "storage/FileUtilities.h"

namespace guitarfx {

namespace {

constexpr int kLargestBlock = 65536;

OfflineRenderResult Failure(std::string message) {
    OfflineRenderResult result;
    result.error = std::move(message);
    return result;
}

std::string Quoted(const std::filesystem::path& path) {
    return "\"" + PathToUtf8(path) + "\"";
}

bool IsReadableFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

} // namespace

OfflineRenderResult RenderPresetOffline(const OfflineRenderOptions& options) {
    static std::once_flag registered;
    std::call_once(registered, [] { RegisterAllEffects(); });

    if (options.blockSize < 1 || options.blockSize > kLargestBlock) {
        return Failure("block size must be between 1 and " + std::to_string(kLargestBlock));
    }
    if (!IsReadableFile(options.presetPath)) {
        return Failure("preset file not found: " + Quoted(options.presetPath));
    }
    const std::optional<Preset> preset = LoadPresetFile(options.presetPath);
    if (!preset) {
        return Failure("not a valid preset document: " + Quoted(options.presetPath));
    }
    if (!IsReadableFile(options.inputWavPath)) {
        return Failure("input WAV file not found: " + Quoted(options.inputWavPath));
    }
    const std::optional<WavData> wav = DecodeWavData(ReadBinaryFile(options.inputWavPath));
    if (!wav || wav->channels.empty()) {
        return Failure("not a readable WAV file: " + Quoted(options.inputWavPath));
    }

    const std::size_t frames = wav->channels[0].size();
    const auto toFloat = [frames](const std::vector<double>& channel) {
        std::vector<float> samples(frames, 0.0f);
        std::transform(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(std::min(frames, channel.size())),
                       samples.begin(), [](double v) { return static_cast<float>(v); });
        return samples;
    };
    std::vector<float> inputLeft = toFloat(wav->channels[0]);
    std::vector<float> inputRight = wav->channels.size() > 1 ? toFloat(wav->channels[1]) : inputLeft;
    std::vector<float> outputLeft(frames, 0.0f);
    std::vector<float> outputRight(frames, 0.0f);

    MultiPresetMixer mixer;
    mixer.Prepare(wav->sampleRate, options.blockSize);
    const std::string presetId = preset->id.empty() ? std::string("offline") : preset->id;
    mixer.AddActivePreset(*preset, presetId, preset->name);

    const auto started = std::chrono::steady_clock::now();
    for (std::size_t start = 0; start < frames; start += static_cast<std::size_t>(options.blockSize)) {
        const int count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(options.blockSize), frames - start));
        const ChannelPair input{inputLeft.data() + start, inputRight.data() + start};
        ChannelPair output{outputLeft.data() + start, outputRight.data() + start};
        mixer.Process(&input, &output, count);
    }
    const auto finished = std::chrono::steady_clock::now();

    OfflineRenderResult result;
    result.sampleRate = wav->sampleRate;
    result.frames = static_cast<std::int64_t>(frames);
    result.processingSeconds = std::chrono::duration<double>(finished - started).count();
    for (std::size_t i = 0; i < frames; ++i) {
        result.outputPeak = std::max({result.outputPeak, std::fabs(outputLeft[i]), std::fabs(outputRight[i])});
    }
    const auto rate = static_cast<std::int32_t>(std::lround(wav->sampleRate));
    if (!WriteStereoWavFile(options.outputWavPath, outputLeft, outputRight, rate)) {
        return Failure("could not write the output WAV file: " + Quoted(options.outputWavPath));
    }
    result.ok = true;
    return result;
}

} // namespace guitarfx
