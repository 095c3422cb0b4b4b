/*
 * Puts takes into the single held slot, riffCapture, trims them there and saves them to the
 * library. An imported WAV and a stored take opened for editing are both decoded and swapped in by
 * HoldRiffTake; these and a trim are announced to the UI by SendHeldRiffTake. Saving writes the
 * audio file, then the index, and only then empties the slot, so a failure at either step leaves
 * the take held. The slot is changed under controllerMutex, while this thread reads a finished
 * take without it.
 */
#include "controller/PluginController.h"

#include <cmath>
#include <new>
#include <utility>

#include "controller/RiffMessageFields.h"
#include "effects/dsp/WavData.h"
#include "engine/PathText.h"
#include "practice/RiffLibraryIndex.h"
#include "practice/StereoWavWriter.h"
#include "storage/FileUtilities.h"
#include "storage/UtcTimestamp.h"

namespace guitarfx {

using nlohmann::json;
namespace fs = std::filesystem;

// Out-of-range numbers are corrected, not refused: a tempoBpm of 500 becomes 300, and a timeSigNum
// of 0 or -3 becomes 1. Without a tempoBpm the metronome's tempo is used.
void PluginController::HandleImportRiffWavRequest(const json& message) {
    RiffCaptureSettings settings;
    settings.tempoBpm = ReadRiffTempo(message, GetMetronomeTempo());
    settings.timeSigNum = AtLeast(ReadRiffInteger(message, "timeSigNum", 4), 1);
    settings.timeSigDen = AtLeast(ReadRiffInteger(message, "timeSigDen", 4), 1);
    settings.bars = AtLeast(ReadRiffInteger(message, "bars", 1), 1);
    settings.countInBars = 0;
    settings.patternType = message.value("patternType", std::string("click"));
    settings.patternId = message.value("patternId", std::string());
    settings.presetId = activePresetId;
    // There may be no current preset; the name is then empty while the id is still recorded.
    settings.presetName = currentPreset ? currentPreset->name : std::string();
    const std::string data = message.value("data", std::string());
    if (data.empty()) {
        SendError("Riff Library", "Dropped WAV data is missing");
        return;
    }
    const std::vector<std::uint8_t> bytes = DecodeBase64(data);
    if (bytes.empty()) {
        SendError("Riff Library", "Failed to decode dropped WAV data");
        return;
    }
    const std::optional<WavData> wav = DecodeWavData(bytes);
    if (!wav) {
        SendError("Riff Library", "Unsupported WAV file (expected PCM/float WAV)");
        return;
    }
    // A WAV can decode and still hold no samples. It is refused here so that an empty take does
    // not replace the one held.
    if (wav->channels.empty() || wav->channels[0].empty()) {
        SendError("Riff Library", "Dropped WAV has no audio samples");
        return;
    }
    HoldRiffTake(MakeRiffTakeFromWav(*wav, settings, MakeTakeId(), host.GetSampleRate()), "import", "");
}

// The ratios refer to the take as it is held now, so a second trim cuts the already shortened
// audio, and what was cut off is no longer in the slot.
void PluginController::HandleTrimCapturedRiffRequest(const json& message) {
    const double startRatio = message.value("startRatio", 0.0);
    const double endRatio = message.value("endRatio", 1.0);
    PublishRiffCaptureNotices();
    bool held = false;
    {
        std::lock_guard lock(controllerMutex);
        held = riffCapture.HoldsTake();
    }
    if (!held) {
        SendError("Riff Library", "No captured take available to trim");
        return;
    }
    // A complete take is changed only on this thread, so it is copied without the mutex; the
    // copies are swapped in under it.
    const auto [first, last] = ChooseRiffTakeRange(riffCapture.left.size(), startRatio, endRatio);
    const auto from = static_cast<std::ptrdiff_t>(first);
    const auto to = static_cast<std::ptrdiff_t>(last);
    // Allocation and copying are done before the lock, which then covers little more than two
    // swaps. The old buffers end up in these locals and are freed after the lock is released.
    std::vector<float> left(riffCapture.left.begin() + from, riffCapture.left.begin() + to);
    std::vector<float> right(riffCapture.right.begin() + from, riffCapture.right.begin() + to);
    {
        std::lock_guard lock(controllerMutex);
        riffCapture.left.swap(left);
        riffCapture.right.swap(right);
        // Both positions must follow the new length: a take cut from 96000 to 48000 samples has
        // 48000 in each.
        riffCapture.position = riffCapture.endPosition = riffCapture.left.size();
        riffCapture.countInSamples = 0;
    }
    SendHeldRiffTake("trim", "");
}

// The audio is held under a new take id, so a later save is filed under that id and not under the
// original's. The original id is only passed on in the message to the UI.
void PluginController::HandleLoadRiffTakeForEditRequest(const json& message) {
    const std::string takeId = message.value("takeId", std::string());
    if (takeId.empty()) {
        SendError("Riff Library", "Missing takeId for edit");
        return;
    }
    const std::optional<json> take = FindRiffTake(takeId);
    if (!take) {
        SendError("Riff Library", "Take not found");
        return;
    }
    const RiffTakeFileRead file = ReadRiffTakeFile(*take);
    if (file.bytes.empty()) {
        SendError("Riff Library", file.error);
        return;
    }
    const std::optional<WavData> wav = DecodeWavData(file.bytes);
    if (!wav) {
        SendError("Riff Library", "Unable to decode take WAV file");
        return;
    }
    if (wav->channels.empty() || wav->channels[0].empty()) {
        SendError("Riff Library", "Take WAV has no audio samples");
        return;
    }
    const RiffCaptureSettings settings = ReadRiffTakeSettings(*take, GetMetronomeTempo(), "");
    HoldRiffTake(MakeRiffTakeFromWav(*wav, settings, MakeTakeId(), host.GetSampleRate()), "editLoad", takeId);
}

// PublishRiffCaptureNotices runs while the previous capture state is still in place. The take
// arrives fully built, so no decoding is done under the lock.
void PluginController::HoldRiffTake(RiffCaptureState take, const char* source, const std::string& originalTakeId) {
    PublishRiffCaptureNotices();
    {
        std::lock_guard lock(controllerMutex);
        std::swap(riffCapture, take);
    }
    // `take` now holds what was there before, freed on return.
    SendHeldRiffTake(source, originalTakeId);
}

// Reads riffCapture without the mutex, so it has to run on the thread that has just put the take
// there. Empty ids are left out of the message: an import or a trim carries no "originalTakeId".
void PluginController::SendHeldRiffTake(const char* source, const std::string& originalTakeId) {
    const RiffCaptureSettings& settings = riffCapture.settings;
    json stopped = BuildRiffCaptureStoppedMessage(settings.bars);
    stopped["tempoBpm"] = settings.tempoBpm;
    stopped["timeSigNum"] = settings.timeSigNum;
    stopped["timeSigDen"] = settings.timeSigDen;
    stopped["metronomeClickEnabled"] = settings.metronomeClickEnabled;
    stopped["patternType"] = settings.patternType;
    if (!settings.patternId.empty())
        stopped["patternId"] = settings.patternId;
    stopped["source"] = source;
    if (!originalTakeId.empty())
        stopped["originalTakeId"] = originalTakeId;
    SendUiMessage(stopped.dump());
}

// Saves the held take, with members of the message taking precedence over the settings it was
// captured with. A missing member keeps the take's own value.
void PluginController::HandleSaveRiffTakeRequest(const json& message) {
    PublishRiffCaptureNotices();
    bool held = false;
    {
        std::lock_guard lock(controllerMutex);
        held = riffCapture.HoldsTake();
    }
    if (!held) {
        SendError("Riff Library", "No completed take to save");
        return;
    }
    // A complete take is changed only on this thread: it is read below without the mutex.
    const RiffCaptureState& take = riffCapture;
    // The edits go into a copy, so the held take keeps its own settings if the save fails and is
    // tried again.
    RiffCaptureSettings settings = take.settings;
    // Without this check a missing tempoBpm would still pass through the limits, and a take held
    // at 20 would be saved as 30.
    if (message.contains("tempoBpm"))
        settings.tempoBpm = ReadRiffTempo(message, settings.tempoBpm);
    settings.timeSigNum = AtLeast(ReadRiffInteger(message, "timeSigNum", settings.timeSigNum), 1);
    settings.timeSigDen = AtLeast(ReadRiffInteger(message, "timeSigDen", settings.timeSigDen), 1);
    settings.bars = AtLeast(ReadRiffInteger(message, "bars", settings.bars), 1);
    settings.metronomeClickEnabled = message.value("metronomeClickEnabled", settings.metronomeClickEnabled);
    // Unlike the reads above, a member that is not a string is skipped instead of throwing. Null
    // therefore keeps the take's value, while an empty string replaces it.
    for (const auto& [key, target] : {std::pair{"patternType", &settings.patternType},
                                      std::pair{"patternId", &settings.patternId},
                                      std::pair{"presetId", &settings.presetId}}) {
        if (const auto member = message.find(key); member != message.end() && member->is_string())
            *target = member->get<std::string>();
    }
    // A given id files the take under that riff; an absent or empty one starts a new riff.
    std::string riffId = message.value("riffId", std::string());
    if (riffId.empty())
        riffId = MakeRiffId();
    // The riff id names the take folder.
    if (HasControlCharacter(riffId)) {
        SendError("Riff Library", "Invalid riffId");
        return;
    }
    const std::string title = message.value("title", std::string("New Riff"));

    const fs::path root = GetRiffLibraryRoot();
    const fs::path path = GetRiffTakeFilePath(root, riffId, title, take.takeId);
    const auto rate = static_cast<std::int32_t>(std::nearbyint(take.sampleRate));
    // The file is written before the index is touched, so that the index does not list a take
    // whose audio could not be written.
    if (!WriteStereoWavFile(path, take.left, take.right, rate)) {
        SendError("Riff Library", "Failed to write WAV file");
        return;
    }
    const RiffTakeFile file{take.takeId, path, take.left.size(), take.sampleRate, take.bitsPerSample};
    const std::string now = FormatUtcTimestamp();
    json library;
    bool saved = false;
    {
        std::lock_guard lock(riffMutex);
        // The take joins the library its file was written into.
        FollowRiffLibraryPath();
        AddRiffTakeToIndex(riffLibraryIndex, root, riffId, message, BuildRiffTakeRecord(file, settings, now), now);
        saved = SaveRiffLibraryIndex(riffLibraryIndex);
        // Read back either way: after a failed save the index shows what is stored, without the take.
        ReloadRiffLibraryIndex();
        library = riffLibraryIndex;
    }
    if (!saved) {
        // The take stays held for another try; its file is listed nowhere.
        std::error_code ignored;
        // The overload with an error code reports failure without throwing, so a file that cannot
        // be removed does not keep the error message below from being sent.
        fs::remove(path, ignored);
        SendError("Riff Library", "Failed to save the riff library index");
        return;
    }
    // `take` refers to riffCapture itself. After the swap below it would name the empty state, so
    // the id is copied first.
    const std::string takeId = take.takeId;
    // Swapping in a default state empties the slot, and the old buffers are freed on return,
    // outside the lock.
    RiffCaptureState dropped;
    {
        std::lock_guard lock(controllerMutex);
        std::swap(riffCapture, dropped);
    }
    SendUiMessage(json{{"type", "riffSaved"},
                       {"riffId", riffId},
                       {"takeId", takeId},
                       {"path", PathToGenericUtf8(path)},
                       {"library", std::move(library)}}
                      .dump());
    // Sent after the slot is emptied, so its capture summary no longer describes the saved take.
    SendRiffLibraryState();
}

} // namespace guitarfx
