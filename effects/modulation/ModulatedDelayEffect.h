#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "effects/modulation/ModulatedDelayRead.h"
#include "effects/modulation/TempoSyncedEffect.h"

namespace guitarfx {

// The two lines of a stereo modulated delay and their shared write position.
struct StereoDelayLines {
    std::vector<float> left;
    std::vector<float> right;
    int length = 0;
    int writeIndex = 0;

    void Allocate(int newLength) {
        length = newLength;
        left.assign(static_cast<std::size_t>(length), 0.0f);
        right.assign(static_cast<std::size_t>(length), 0.0f);
        writeIndex = 0;
    }

    void Clear() {
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        writeIndex = 0;
    }

    float ReadLeft(double delaySamples) const { return ReadModulatedDelay(left, length, writeIndex, delaySamples); }
    float ReadRight(double delaySamples) const { return ReadModulatedDelay(right, length, writeIndex, delaySamples); }

    // Writes one stereo sample and moves on.
    void Push(float leftSample, float rightSample) {
        left[static_cast<std::size_t>(writeIndex)] = leftSample;
        right[static_cast<std::size_t>(writeIndex)] = rightSample;
        writeIndex = writeIndex + 1 == length ? 0 : writeIndex + 1;
    }
};

// What chorus and flanger add to the LFO frame: two swept delay lines, the centre "delay" and the
// "feedback" into the lines.
template <typename Effect>
class ModulatedDelayEffect : public TempoSyncedEffect<Effect> {
protected:
    StereoDelayLines lines;
    RelaxedValue<float> delay;
    RelaxedValue<float> feedback;
};

} // namespace guitarfx
