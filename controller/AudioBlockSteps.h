#pragma once

#include "engine/EffectProcessor.h"

namespace guitarfx {

// The steps of the controller's audio block that belong to the practice tools and the demo
// preview, which live above the controller. Called on the audio thread with the controller mutex
// held: no allocation, no waiting. A null right channel is mono.
class AudioBlockSteps {
public:
    virtual ~AudioBlockSteps() = default;

    // Riff capture; sees the dry input, before the preview or the test tone reach it.
    virtual void CaptureRiff(const ChannelPair& input, int numSamples) = 0;
    // Adds the playing demo clip into the input, so that it passes through the effects.
    virtual void AddDemoPreview(ChannelPair& input, int numSamples) = 0;
    virtual bool IsDemoPreviewPlaying() const = 0;
    // The capture click in guidance mode follows a riff preview and stops with it.
    virtual bool IsGuidanceClickActive() const = 0;
    virtual void ResetGuidanceClick() = 0;
    // Adds the metronome click, or the capture click, into the output.
    virtual void RenderClick(ChannelPair& output, int numSamples) = 0;
};

} // namespace guitarfx
