/*
 * Plays a stored take or the held capture as a preview clip with an optional guidance click. Both
 * handlers turn their source into WAV bytes, wrap them in a request, set the click under
 * controllerMutex and pass the request to StartRiffPreview. A stored take is sent with the bytes
 * of its file, while the held one is cut to the requested range and encoded anew.
 */
#include "controller/PluginController.h"

#include <cmath>

#include "practice/RiffLibraryIndex.h"
#include "practice/StereoWavWriter.h"
#include "storage/FileUtilities.h"

namespace guitarfx {

using nlohmann::json;

namespace {

// The audio travels as Base64 text because JSON has no binary type. Every 3 bytes become 4
// characters, so 300000 bytes of WAV give 400000 characters.
json PreviewRequest(const std::string& id, const std::string& title, const std::vector<std::uint8_t>& wav) {
    return {{"type", "previewDemoAudio"},
            {"id", id},
            {"title", title},
            {"audio", {{"data", EncodeBase64(wav)}, {"contentType", "audio/wav"}}}};
}

} // namespace

void PluginController::HandlePreviewRiffTakeRequest(const json& message) {
    const std::string takeId = message.value("takeId", std::string());
    const bool enableGuidance = message.value("enableGuidance", true);
    if (takeId.empty()) {
        SendError("Riff preview", "Missing takeId");
        return;
    }
    const std::optional<json> take = FindRiffTake(takeId);
    if (!take) {
        SendError("Riff preview", "Take not found");
        return;
    }
    const RiffTakeFileRead file = ReadRiffTakeFile(*take);
    // Empty bytes mark a failed read, and the reason to show is in file.error.
    if (file.bytes.empty()) {
        SendError("Riff preview", file.error);
        return;
    }
    const json request = PreviewRequest(takeId, take->value("title", std::string("Riff")), file.bytes);
    const RiffCaptureSettings settings = ReadRiffTakeSettings(*take, GetMetronomeTempo(), metronomeBeatPattern);
    {
        std::lock_guard lock(controllerMutex);
        // With guidance off the click is reset rather than left as an earlier preview set it.
        if (enableGuidance)
            ConfigureCaptureClick(settings, true);
        else
            ResetGuidanceClick(true);
    }
    StartRiffPreview(request, enableGuidance);
}

void PluginController::HandlePreviewCapturedRiffRequest(const json& message) {
    const double startRatio = message.value("startRatio", 0.0);
    const double endRatio = message.value("endRatio", 1.0);
    bool held = false;
    {
        std::lock_guard lock(controllerMutex);
        held = riffCapture.HoldsTake();
    }
    if (!held) {
        SendError("Riff preview", "No captured take available yet");
        return;
    }
    // A complete take is changed only on this thread: it is read without the mutex, and kept whole.
    const RiffCaptureState& take = riffCapture;
    // The end is exclusive: a range of 24000 to 72000 copies 48000 samples from each channel. Only
    // the copies are cut, so the same take can be previewed again with other ratios.
    const auto [first, last] = ChooseRiffTakeRange(take.left.size(), startRatio, endRatio);
    const auto from = static_cast<std::ptrdiff_t>(first);
    const auto to = static_cast<std::ptrdiff_t>(last);
    // The encoder takes a whole-number rate. Rounding turns 47999.6 into 48000, where a plain cast
    // would give 47999.
    const std::vector<std::uint8_t> wav =
        EncodeStereoWav(std::vector<float>(take.left.begin() + from, take.left.begin() + to),
                        std::vector<float>(take.right.begin() + from, take.right.begin() + to),
                        static_cast<std::int32_t>(std::nearbyint(take.sampleRate)));
    if (wav.empty()) {
        SendError("Riff preview", "Unable to encode captured take");
        return;
    }
    const json request = PreviewRequest(take.takeId, "Captured Riff", wav);
    {
        std::lock_guard lock(controllerMutex);
        ConfigureCaptureClick(take.settings, true);
    }
    StartRiffPreview(request, true);
}

// Called without controllerMutex, which it takes itself. When no guidance was configured the
// caller has already reset the click, so a refused clip needs nothing more.
void PluginController::StartRiffPreview(const json& request, bool guidanceConfigured) {
    // The click is configured first so that it starts with the clip; a refused clip takes it back.
    if (demoPreview->StartPreview(request) || !guidanceConfigured)
        return;
    std::lock_guard lock(controllerMutex);
    ResetGuidanceClick(true);
}

} // namespace guitarfx
