#pragma once

#include "engine/EffectProcessor.h"

namespace guitarfx {

// The step of the controller's audio block that belongs to the practice tools, which live above
// the controller. Called on the audio thread with the controller mutex held: no allocation, no
// waiting. A null right channel is mono.
class AudioBlockSteps {
public:
    virtual ~AudioBlockSteps() = default;

    // Riff capture; sees the dry input, before the demo preview or the test tone reach it.
    virtual void CaptureRiff(const ChannelPair& input, int numSamples) = 0;
};

} // namespace guitarfx
