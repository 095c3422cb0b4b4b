#pragma once

namespace guitarfx {

// The per-input weights of a mixer node. The graph feeds a mixer node each incoming edge
// separately and weights it by the edge's port through this interface, so the engine needs no
// knowledge of the mixer effect itself. Read on the audio thread: every value is read whole.
class MixerInputWeighting {
public:
    static constexpr int kInputCount = 4;

    virtual ~MixerInputWeighting() = default;

    // input is 0 .. kInputCount - 1.
    virtual bool IsInputMuted(int input) const = 0;
    virtual float GetInputGain(int input) const = 0;
    virtual float GetInputPanLeft(int input) const = 0;
    virtual float GetInputPanRight(int input) const = 0;
};

} // namespace guitarfx
