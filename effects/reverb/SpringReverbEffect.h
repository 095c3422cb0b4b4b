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

// Band-pass with b1 = 0, run in single precision: y = b0·x + s1; s1 = s2 − a1·y; s2 = b2·x − a2·y.
struct SpringBandPass {
    float b0 = 1.0f;
    float b2 = -1.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
};

// Start values come from the parameter table.
struct SpringParameters {
    double decay = 0.0;
    double tone = 0.0;
    double drive = 0.0;
    double mix = 0.0;
};

// Everything Process reads besides its running state, computed on the message thread and handed
// over whole at a block boundary.
struct SpringTank {
    SpringParameters parameters;
    std::size_t preDelay = 1; // samples
    float feedbackTarget = 0.7f;
    float dampingTarget = 0.2f;
    float outputToneTarget = 0.18f;
    float sizeTarget = 1.0f; // time scale of the spring and all-pass lines
    float inputHighPass = 0.95f;
    SpringBandPass bandPass1;
    SpringBandPass bandPass2;
    float envelopeAttack = 0.0f;
    float envelopeRelease = 0.0f;
};

// A spring tank: short pre-delay, three chirpy all-passes and three cross-coupled, saturating spring
// lines per side, and a "drip" of band-passed tank output that follows the picking level.
class SpringReverbEffect : public EffectProcessor {
public:
    SpringReverbEffect();

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return "reverb_spring"; }
    std::string GetCategory() const override { return "reverb"; }

    // The set-up as the message thread last computed it.
    const SpringTank& GetTank() const { return tank; }
    std::size_t GetPreDelayLineSize() const { return preDelayLines.Size(); }
    // Spring lines 0-2 left, 3-5 right; all-passes likewise.
    std::size_t GetSpringLineSize(int line) const { return springs[static_cast<std::size_t>(line)].size(); }
    std::size_t GetAllPassSize(int stage) const { return allPasses[static_cast<std::size_t>(stage)].size(); }

    using Table = ParameterTable<SpringParameters, double>;
    static const Table& Parameters();

private:
    void UpdateTank();
    void ClearRunningState();

    SpringTank tank; // message thread
    RealtimeHandover<SpringTank> handover;

    detail::StereoPreDelay preDelayLines;
    std::array<std::vector<float>, 6> springs;
    std::array<std::size_t, 6> springPositions{};
    std::array<float, 6> dampingStates{};
    std::array<std::vector<float>, 6> allPasses;
    std::array<std::size_t, 6> allPassPositions{};

    float currentFeedback = 0.7f;
    float currentDamping = 0.2f;
    float currentOutputTone = 0.18f;
    float currentTimeScale = 1.0f;
    float currentMix = 0.18f;
    float currentDrive = 0.18f;
    float smoothing = 0.0f;
    float timeScaleSmoothing = 0.0f;

    float outputLeft = 0.0f;
    float outputRight = 0.0f;
    float highPassInputLeft = 0.0f;
    float highPassInputRight = 0.0f;
    float highPassOutputLeft = 0.0f;
    float highPassOutputRight = 0.0f;
    float envelope = 0.0f;
    // s1, s2 of band-pass 1 left, right, then band-pass 2 left, right.
    std::array<float, 8> bandPassStates{};
};

void RegisterSpringReverbEffect();

namespace detail {
// Unit-peak band-pass for the drip; b0 = 1, b2 = −1, a1 = a2 = 0 without a sample rate.
SpringBandPass DesignBandPassFloat(double sampleRate, double frequency, double q);
// tanh((1 + 6k)·x) / tanh(1 + 6k); x when k <= 0.
float SpringDrive(float x, float k);
} // namespace detail

} // namespace guitarfx
