#pragma once

#include "effects/drive/DriveEffect.h"

namespace guitarfx {

// Biased, bass-heavy clipping that hardens with the playing level, with a small dead zone that
// makes quiet notes sputter.
class FuzzEffect : public DriveEffect {
public:
    FuzzEffect();
    static const Table& Parameters();
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
};

void RegisterFuzzEffect();

} // namespace guitarfx
