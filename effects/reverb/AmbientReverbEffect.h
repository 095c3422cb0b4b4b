#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "effects/dsp/ParameterTable.h"
#include "effects/reverb/StereoPreDelay.h"
#include "engine/EffectProcessor.h"
#include "engine/RealtimeHandover.h"

namespace guitarfx {

// Start values; the diffusion starts denser than the page's default.
struct AmbientParameters {
    double decay = 0.7;
    double space = 0.72;
    double diffusion = 0.84;
    double preDelay = 26.0; // ms
    double tone = 0.42;
    double width = 1.08;
    double modRate = 0.18; // Hz
    double modDepth = 0.38;
    double mix = 0.28;
    double outputGain = 0.0; // dB
};

// Everything Process reads besides its running state, computed on the message thread and handed
// over whole at a block boundary.
struct AmbientNetwork {
    AmbientParameters parameters;
    std::size_t preDelay = 1; // samples; the read is limited to the line
    float feedbackTarget = 0.82f;
    float dampingTarget = 0.46f;
    float diffusionTarget = 0.72f;
    float outputToneTarget = 0.16f; // output low-pass step
    float sizeScaleTarget = 1.8f;
    double lfoIncrement = 0.0; // radians per sample
    float modulationDepth = 6.0f; // samples
    float outputGainTarget = 1.0f; // linear
};

// A long, wide, slowly modulated reverb: pre-delay with five early taps per side, six damped
// feedback lines per side, a cross-blend, four all-passes per side and a smoothed output stage.
class AmbientReverbEffect : public EffectProcessor {
public:
    AmbientReverbEffect();

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return "reverb_ambient"; }
    std::string GetCategory() const override { return "reverb"; }

    // The set-up as the message thread last computed it.
    const AmbientNetwork& GetNetwork() const { return network; }
    std::size_t GetPreDelayLineSize() const { return preDelayLines.Size(); }
    // Tank lines 0-5 left, 6-11 right; all-passes 0-3 left, 4-7 right; taps 0-4 left, 5-9 right.
    std::size_t GetTankLineSize(int line) const { return tankLines[static_cast<std::size_t>(line)].size(); }
    std::size_t GetAllPassSize(int stage) const { return allPasses[static_cast<std::size_t>(stage)].size(); }
    std::size_t GetEarlyTap(int tap) const { return earlyTaps[static_cast<std::size_t>(tap)]; }

    using Table = ParameterTable<AmbientParameters, double>;
    static const Table& Parameters();

private:
    void UpdateNetwork();
    void ClearRunningState();

    AmbientNetwork network; // message thread
    RealtimeHandover<AmbientNetwork> handover;

    detail::StereoPreDelay preDelayLines;
    std::array<std::vector<float>, 12> tankLines;
    std::array<std::size_t, 12> tankPositions{};
    std::array<float, 12> dampingStates{};
    std::array<std::vector<float>, 8> allPasses;
    std::array<std::size_t, 8> allPassPositions{};
    std::array<std::size_t, 10> earlyTaps{};

    float currentFeedback = 0.82f;
    float currentDamping = 0.46f;
    float currentDiffusion = 0.72f;
    float currentOutputTone = 0.16f;
    float currentSizeScale = 1.8f;
    float currentMix = 0.28f;
    float currentWidth = 1.08f;
    float currentOutputGain = 1.0f;
    float smoothing = 0.0f;
    float sizeSmoothing = 0.0f;

    float outputLeft = 0.0f;
    float outputRight = 0.0f;
    double lfoPhase = 0.0;
};

void RegisterAmbientReverbEffect();

} // namespace guitarfx
