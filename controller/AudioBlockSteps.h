#pragma once

#include "engine/EffectProcessor.h"

namespace guitarfx {

// A step outside the controller that sees each block's dry input, as the riff capture does (the
// host shell's tests watch the input through it). Called on the audio thread with the controller
// mutex held: no allocation, no waiting. A null right channel is mono.
class AudioBlockSteps {
public:
    virtual ~AudioBlockSteps() = default;

    // Riff capture; sees the dry input, before the demo preview or the test tone reach it.
    virtual void CaptureRiff(const ChannelPair& input, int numSamples) = 0;
};

} // namespace guitarfx
