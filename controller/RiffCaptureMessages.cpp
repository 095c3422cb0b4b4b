/*
 * Starts, stops and reports riff recordings. The state in riffCapture is shared with the audio
 * thread and guarded by controllerMutex, so slow work such as allocating and freeing buffers or
 * building waveform peaks is done outside the lock. BeginRiffCapture prepares a take on the side
 * and swaps it in; notices raised while it records are turned into page messages by
 * PublishRiffCaptureNotices. Starting and stopping both publish pending notices first, so the page
 * hears of earlier events before new ones.
 */
#include "controller/PluginController.h"

#include <new>
#include <utility>

#include "controller/RiffMessageFields.h"
#include "practice/WaveformPeaks.h"

namespace guitarfx {

using nlohmann::json;

bool PluginController::TryHandleRiffAudioMessage(const json& message, const std::string& type) {
    if (type == "armRiffCapture")
        HandleArmRiffCaptureRequest(message);
    else if (type == "startRiffCapture")
        HandleStartRiffCaptureRequest(message);
    else if (type == "stopRiffCapture")
        HandleStopRiffCaptureRequest(message);
    else if (type == "importRiffWav")
        HandleImportRiffWavRequest(message);
    else if (type == "trimCapturedRiff")
        HandleTrimCapturedRiffRequest(message);
    else if (type == "previewRiffTake")
        HandlePreviewRiffTakeRequest(message);
    else if (type == "previewCapturedRiff")
        HandlePreviewCapturedRiffRequest(message);
    else
        return false;
    return true;
}

void PluginController::HandleArmRiffCaptureRequest(const json& message) {
    BeginRiffCapture(message, true);
}

void PluginController::HandleStartRiffCaptureRequest(const json& message) {
    BeginRiffCapture(message, false);
}

void PluginController::BeginRiffCapture(const json& message, bool arm) {
    // Goes first because the swap below replaces riffCapture together with any notices not yet
    // sent.
    PublishRiffCaptureNotices();
    // An arm waits for nothing but another arm or a recording; a start replaces a waiting arm.
    const auto busy = [this, arm] { return riffCapture.active || (arm && riffCapture.armed); };
    const char* busyText = arm ? "Capture or arm is already active" : "Capture is already running";

    RiffCaptureSettings settings;
    settings.tempoBpm = ReadRiffTempo(message, GetMetronomeTempo());
    settings.timeSigNum = AtLeast(ReadRiffInteger(message, "timeSigNum", 4), 1);
    settings.timeSigDen = AtLeast(ReadRiffInteger(message, "timeSigDen", 4), 1);
    // An arm without bars gets 16 and a start gets 1; 0 or less becomes 1. An arm of 100 bars is
    // then cut to 64, while a start keeps 100 and leaves the judgement to CheckRiffCaptureLimits.
    settings.bars = AtLeast(ReadRiffInteger(message, "bars", arm ? 16 : 1), 1);
    if (arm)
        settings.bars = std::min(settings.bars, 64);
    settings.countInBars = AtLeast(ReadRiffInteger(message, "countInBars", 1), 0);
    settings.metronomeClickEnabled = message.value("metronomeClickEnabled", true);
    settings.patternType = message.value("patternType", std::string("click"));
    settings.patternId = message.value("patternId", std::string());
    settings.beatPattern = message.value("beatPattern", metronomeBeatPattern);
    settings.presetId = activePresetId;
    settings.presetName = currentPreset ? currentPreset->name : std::string();

    {
        // A first look, so a refused request costs no allocation. The lock is let go afterwards,
        // which is why the same question is asked again before the swap.
        std::lock_guard lock(controllerMutex);
        if (busy()) {
            SendError("Riff Capture", busyText);
            return;
        }
    }
    const double sampleRate = host.GetSampleRate();
    // Written as a negation so that NaN is refused too: NaN > 0.0 is false, but NaN <= 0.0 is
    // false as well and would let it through.
    if (!(sampleRate > 0.0)) {
        SendError("Riff Capture", "Audio device sample rate is unavailable");
        return;
    }
    if (const std::optional<std::string> problem = CheckRiffCaptureLimits(settings, sampleRate)) {
        SendError("Riff Capture", *problem);
        return;
    }

    // The take buffers are allocated and zeroed here, without the mutex, and swapped in whole.
    RiffCaptureState capture;
    try {
        capture = PrepareRiffCapture(settings, sampleRate, MakeTakeId(), arm);
    } catch (const std::bad_alloc&) {
        SendError("Riff Capture", "Not enough memory for the take");
        return;
    }
    // Both are read before the swap, after which capture holds the former take.
    const std::string takeId = capture.takeId;
    const std::uint64_t takeSamples = capture.left.size();
    {
        std::lock_guard lock(controllerMutex);
        // The audio thread may have started an armed capture meanwhile.
        if (busy()) {
            SendError("Riff Capture", busyText);
            return;
        }
        std::swap(riffCapture, capture);
        // Done under the same lock as the swap, so no other holder of the mutex sees the new take
        // with the old click.
        ConfigureCaptureClick(settings, false);
    }
    // `capture` now holds what was there before, freed here.

    json reply = {{"type", arm ? "riffCaptureArmed" : "riffCaptureStarted"},
                  {"takeId", takeId},
                  {"tempoBpm", settings.tempoBpm},
                  {"timeSigNum", settings.timeSigNum},
                  {"timeSigDen", settings.timeSigDen},
                  {"countInBars", settings.countInBars},
                  {"bars", settings.bars},
                  {"metronomeClickEnabled", settings.metronomeClickEnabled}};
    if (!arm)
        reply["estimatedSeconds"] = static_cast<double>(takeSamples) / sampleRate;
    SendUiMessage(reply.dump());
}

void PluginController::HandleStopRiffCaptureRequest(const json& message) {
    const bool canceled = message.value("canceled", false);
    PublishRiffCaptureNotices();
    // Declared outside the lock: a canceled take's buffers are swapped into it and freed when the
    // method ends, after the mutex is released.
    RiffCaptureStop stop;
    {
        std::lock_guard lock(controllerMutex);
        stop = StopRiffCapture(canceled);
    }
    if (stop.canceledTakeId) {
        SendUiMessage(json{{"type", "riffCaptureCanceled"}, {"takeId", *stop.canceledTakeId}}.dump());
    } else if (stop.stoppedBars) {
        // No capture runs now, so the held take is read without the mutex.
        json stopped = BuildRiffCaptureStoppedMessage(*stop.stoppedBars);
        stopped["metronomeClickEnabled"] = riffCapture.settings.metronomeClickEnabled;
        SendUiMessage(stopped.dump());
    }
}

// The caller holds controllerMutex. Returns either the canceled take's id or the number of bars
// kept, or neither when no take is armed, running or complete.
PluginController::RiffCaptureStop PluginController::StopRiffCapture(bool canceled) {
    RiffCaptureStop stop;
    RiffCaptureState& capture = riffCapture;
    if (!capture.active && !capture.armed && !capture.complete)
        return stop;
    // An arm that has not heard the input yet holds nothing to keep.
    if (canceled || (capture.armed && !capture.active)) {
        stop.canceledTakeId = capture.takeId;
        std::swap(stop.dropped, capture);
        ResetGuidanceClick(false);
        return stop;
    }
    // Whichever comes first, the planned end or the position reached. With a count-in of 96,000
    // samples, stopping at 300,000 keeps 204,000; stopping at 50,000 keeps 0, where the plain
    // subtraction would wrap around because it is unsigned.
    const std::uint64_t end = std::min(capture.endPosition, capture.position);
    const std::uint64_t captured = end > capture.countInSamples ? end - capture.countInSamples : 0;
    // Shrinking keeps the capacity: nothing is freed under the mutex.
    if (capture.left.size() > captured)
        capture.left.resize(captured);
    if (capture.right.size() > captured)
        capture.right.resize(captured);
    capture.active = false;
    capture.armed = false;
    // A stop within the count-in leaves no complete take, yet stoppedBars is still set, so the
    // page gets a stopped message with hasAudio false.
    capture.complete = captured != 0;
    // Dropped because the caller reports the stop itself; a notice raised since the last publish
    // would announce it twice.
    capture.notices = RiffCaptureNotices();
    ResetGuidanceClick(false);
    stop.stoppedBars = CountRiffBars(captured, capture.settings, capture.sampleRate);
    return stop;
}

void PluginController::PublishRiffCaptureNotices() {
    RiffCaptureNotices notices;
    std::string takeId;
    RiffCaptureSettings settings;
    // Clearing the flag before reading the notices loses none: one raised later sets it again for
    // the next call. With the flag down, the mutex is not touched.
    if (!riffNoticesRaised.exchange(false, std::memory_order_acq_rel))
        return;
    {
        std::lock_guard lock(controllerMutex);
        const RiffCaptureNotices& raised = riffCapture.notices;
        if (!raised.started && !raised.progress && !raised.stopped)
            return;
        notices = raised;
        riffCapture.notices = RiffCaptureNotices();
        takeId = riffCapture.takeId;
        settings = riffCapture.settings;
    }
    if (notices.started) {
        const json started = {{"type", "riffCaptureStarted"},
                              {"takeId", takeId},
                              {"bars", settings.bars},
                              {"tempoBpm", settings.tempoBpm},
                              {"timeSigNum", settings.timeSigNum},
                              {"timeSigDen", settings.timeSigDen},
                              {"countInBars", 0},
                              {"barAlignOffsetSamples", notices.barAlignOffsetSamples}};
        SendUiMessage(started.dump());
    }
    if (notices.progress) {
        const json progress = {{"type", "riffCaptureProgress"},
                               {"capturedSamples", notices.progressSamples},
                               {"waveformPeaks", notices.progressPeaks}};
        SendUiMessage(progress.dump());
    }
    // The take is complete: the audio thread no longer writes it.
    if (notices.stopped)
        SendUiMessage(BuildRiffCaptureStoppedMessage(notices.stoppedBars).dump());
}

// Reads the take without locking, so it may be called only while no capture writes it. The
// hasAudio member tells that both channels hold samples, not that they are audible.
json PluginController::BuildRiffCaptureStoppedMessage(std::int32_t bars) const {
    const RiffCaptureState& capture = riffCapture;
    return {{"type", "riffCaptureStopped"},
            {"takeId", capture.takeId},
            {"bars", bars},
            {"capturedSamples", static_cast<std::uint64_t>(capture.left.size())},
            {"sampleRate", capture.sampleRate},
            {"hasAudio", !capture.left.empty() && !capture.right.empty()},
            {"waveformPeaks", BuildWaveformPeaks(capture.left, capture.right, RiffCaptureState::kPeakCount)}};
}

} // namespace guitarfx
