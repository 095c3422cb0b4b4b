#pragma once

#include "effects/drive/DriveEffect.h"

namespace guitarfx {

// Soft, asymmetric clipping that keeps part of the bass clean.
class OverdriveEffect : public DriveEffect {
public:
    OverdriveEffect();
    static const Table& Parameters();
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
};

void RegisterOverdriveEffect();

} // namespace guitarfx
