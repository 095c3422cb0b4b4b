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
    AudioBlockSteps* steps = blockSteps;
    // The capture records the dry input, before the preview and the test tone reach it.
    if (ProcessRiffCaptureBlock(riffCapture, input, numSamples))
        ResetRiffClick(false);
    if (steps != nullptr) {
        steps->CaptureRiff(input, numSamples);
        steps->AddDemoPreview(input, numSamples);
        if (steps->IsGuidanceClickActive()) {
            if (steps->IsDemoPreviewPlaying()) {
                previewWasPlaying = true;
            } else if (previewWasPlaying) {
                steps->ResetGuidanceClick();
                previewWasPlaying = false;
            }
        }
    }
    signalPathTest.ApplyTone(input, numSamples);
    mixer.SetTempo(GetMetronomeTempo());
    mixer.Process(&input, &output, numSamples);
    RenderMetronomeClick(output, numSamples);
    // The test measures the whole chain including the click.
    signalPathTest.MeasureOutput(output, numSamples);
}

void PluginController::RenderMetronomeClick(ChannelPair& output, int numSamples) {
    if (output.left == nullptr || output.right == nullptr || !host.IsStandalone())
        return;
    if (metronomeEnabled.load(std::memory_order_relaxed)) {
        if (clickResetRequested.exchange(false, std::memory_order_acq_rel))
            clickGenerator.Reset();
        MetronomeClickBlock block;
        block.sampleRate = host.GetSampleRate();
        block.tempoBpm = GetMetronomeTempo();
        block.levelDb = metronomeVolumeDb.load(std::memory_order_relaxed);
        block.pan = metronomePan.load(std::memory_order_relaxed);
        // The pattern and the samples are replaced only under the mutex this block holds.
        block.pattern = metronomeBeatPattern;
        block.samples = clickSamples.get();
        clickGenerator.Render(output.left, output.right, numSamples, block);
    }
    // The capture click of the practice tools.
    if (blockSteps != nullptr)
        blockSteps->RenderClick(output, numSamples);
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
