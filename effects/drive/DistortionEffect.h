#pragma once

#include "effects/drive/DriveEffect.h"

namespace guitarfx {

// Steep tanh drive into a hard clamp, rescaled to just under full scale.
class DistortionEffect : public DriveEffect {
public:
    DistortionEffect();
    static const Table& Parameters();
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
};

void RegisterDistortionEffect();

} // namespace guitarfx
