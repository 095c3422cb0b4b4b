#include "controller/PluginController.h"

namespace guitarfx {

bool PluginController::ProcessBlock(ChannelPair input, ChannelPair output, int numSamples) {
    // Never wait: a handler holding the mutex is rebuilding what the block uses.
    std::unique_lock lock(controllerMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    ProcessBlockInternal(input, output, numSamples);
    return true;
}

void PluginController::ProcessBlockInternal(ChannelPair input, ChannelPair output, int numSamples) {
    // The capture records the dry input, before the preview and the test tone reach it.
    if (ProcessRiffCaptureBlock(riffCapture, input, numSamples))
        ResetGuidanceClick(false);
    if (const RiffCaptureNotices& notices = riffCapture.notices; notices.started || notices.progress || notices.stopped)
        riffNoticesRaised.store(true, std::memory_order_release);
    if (blockSteps != nullptr)
        blockSteps->CaptureRiff(input, numSamples);
    demoPreview->Render(input, numSamples);
    // A guidance click follows the riff preview it was configured for and ends with it.
    if (IsGuidanceClickActive()) {
        if (demoPreview->IsPlaying()) {
            previewWasPlaying = true;
        } else if (previewWasPlaying) {
            ResetGuidanceClick(true);
            previewWasPlaying = false;
        }
    }
    signalPathTest.ApplyTone(input, numSamples);
    mixer.SetTempo(GetMetronomeTempo());
    mixer.Process(&input, &output, numSamples);
    // The chain's own output: measured after the click, a muted or broken chain would pass
    // whenever the metronome runs.
    signalPathTest.MeasureOutput(output, numSamples);
    RenderMetronomeClick(output, numSamples);
}

void PluginController::RenderMetronomeClick(ChannelPair& output, int numSamples) {
    if (output.left == nullptr || output.right == nullptr || !host.IsStandalone())
        return;
    const bool captureMode = captureClickActive;
    if (!captureMode && !metronomeEnabled.load(std::memory_order_relaxed))
        return;
    if (clickResetRequested.exchange(false, std::memory_order_acq_rel))
        clickGenerator.Reset();
    MetronomeClickBlock block;
    block.sampleRate = host.GetSampleRate();
    block.levelDb = metronomeVolumeDb.load(std::memory_order_relaxed);
    block.pan = metronomePan.load(std::memory_order_relaxed);
    // Patterns and samples are replaced only under the mutex this block holds.
    if (captureMode) {
        block.tempoBpm = captureTempo;
        block.beatsPerBar = captureBeatsPerBar;
        block.beatFactor = captureBeatFactor;
        block.pattern = capturePattern;
        block.samples = captureClickSamples.get();
    } else {
        block.tempoBpm = GetMetronomeTempo();
        block.pattern = metronomeBeatPattern;
        block.samples = clickSamples.get();
    }
    clickGenerator.Render(output.left, output.right, numSamples, block);
}

void PluginController::OnTunerResult(const MultiPresetMixer::TunerResult& result) {
    // The audio thread never waits: while the tick copies the last result this one is dropped;
    // the next analysis follows 2048 samples later.
    std::unique_lock lock(tunerMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    latestTunerResult = result;
    tunerResultPending = true;
}

} // namespace guitarfx
