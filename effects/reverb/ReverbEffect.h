#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "effects/dsp/Biquad.h"
#include "effects/dsp/ParameterTable.h"
#include "effects/reverb/StereoPreDelay.h"
#include "engine/EffectProcessor.h"
#include "engine/RealtimeHandover.h"

namespace guitarfx {

// Delay times (ms), gains and the constants that turn the parameters into coefficients, for one
// character of the algorithmic reverb.
struct ReverbVoicing {
    std::array<double, 8> leftLines{};
    std::array<double, 8> rightLines{};
    std::array<double, 4> leftAllPasses{};
    std::array<double, 4> rightAllPasses{};
    std::array<double, 4> earlyTapTimes{};
    std::array<float, 4> earlyTapGains{};
    double decayScale = 0.0;
    double dampingOffset = 0.0;
    double diffusionOffset = 0.0;
    double modulationOffset = 0.0;
    double earlyBlendBase = 0.0;
    double sizeBase = 0.0;
    double sizeSpan = 0.0;
    double feedbackBase = 0.0;
    double feedbackSpan = 0.0;
    double directGain = 0.0;
    double earlyGainScale = 0.0;
    double earlyBlendMinimum = 0.0;
    double earlyBlendMaximum = 0.0;
};

// 1 Chamber, 2 Spring, any other value Room.
ReverbVoicing GetReverbVoicing(int character);

// The user-facing settings of the algorithmic reverb.
struct ReverbParameters {
    double decay = 0.46;
    double size = 0.42;
    double damping = 0.56;
    double diffusion = 0.54;
    double preDelay = 8.0; // ms
    double lowCut = 170.0; // Hz
    double highCut = 9800.0; // Hz
    double tone = 0.5;
    double width = 0.88;
    double modRate = 0.5; // Hz
    double modDepth = 0.07;
    double ducking = 0.08;
    double drive = 0.0;
    double mix = 0.22;
};

// Everything Process reads besides its running state. The message thread computes it whole and
// hands it to the audio thread, which takes it at the start of a block.
struct ReverbNetwork {
    ReverbParameters parameters;
    std::array<float, 16> lineLengths{}; // samples: eight left, then eight right
    std::array<float, 8> allPassLengths{}; // samples: four left, then four right
    std::array<std::size_t, 4> earlyTapsLeft{};
    std::array<std::size_t, 4> earlyTapsRight{};
    std::array<float, 4> earlyGains{};
    std::size_t preDelay = 1;
    float allPassInputScale = 0.125f;
    float directGain = 0.42f;
    float earlyBlend = 0.3f;
    float feedbackTarget = 0.78f;
    float dampingTarget = 0.3f;
    float diffusionTarget = 0.6f;
    float lowPassTarget = 0.1f;
    float highPassTarget = 0.98f;
    float sizeScaleTarget = 1.0f;
    float modulationFactor = 0.0008f;
    double lfoIncrement = 0.0; // radians per sample
    float duckingAttack = 0.03f;
    float duckingRelease = 0.002f;
    bool springColouring = false;
    BiquadCoefficients bandPass1{1.0, 0.0, -1.0, 0.0, 0.0};
    BiquadCoefficients bandPass2{1.0, 0.0, -1.0, 0.0, 0.0};
    // Raised by every "character" change; the audio thread clears the tail when it sees a new count.
    std::uint64_t clearRequests = 0;
};

// Stereo feedback-delay-network reverb: pre-delay with early taps, eight modulated lines per side
// mixed by a Householder reflection, four modulated all-passes per side, output filters, ducking,
// width and mix. One class serves the Room, Chamber and Advanced definitions.
class ReverbEffect : public EffectProcessor {
public:
    static constexpr int kRoom = 0;
    static constexpr int kChamber = 1;
    static constexpr int kSpring = 2;
    static constexpr int kAdvanced = 3;

    explicit ReverbEffect(int character);

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override;
    std::string GetCategory() const override { return "reverb"; }

    int GetCharacter() const { return character; }
    // The set-up as the message thread last computed it.
    const ReverbNetwork& GetNetwork() const { return network; }
    // Line sizes in samples: lines 0-7 left, 8-15 right; all-passes 0-3 left, 4-7 right.
    std::size_t GetLineSize(int line) const { return lines[static_cast<std::size_t>(line)].size(); }
    std::size_t GetAllPassSize(int stage) const { return allPasses[static_cast<std::size_t>(stage)].size(); }
    std::size_t GetPreDelayLineSize() const { return preDelayLines.Size(); }

    // Every setting any character takes, as the Advanced reverb shows them; Room and Chamber show
    // a few of them with defaults of their own. "character" is kept beside the table.
    using Table = ParameterTable<ReverbParameters, double>;
    static const Table& Parameters();

private:
    int VoicingInForce() const;
    void UpdateNetwork();
    void ClearRunningState();

    int character;
    int selectedCharacter = 0;
    ReverbNetwork network; // message thread
    RealtimeHandover<ReverbNetwork> handover;

    // Audio-thread state, sized in Prepare.
    detail::StereoPreDelay preDelayLines;
    std::array<std::vector<float>, 16> lines;
    std::array<std::size_t, 16> linePositions{};
    std::array<float, 16> dampingStates{};
    std::array<std::vector<float>, 8> allPasses;
    std::array<std::size_t, 8> allPassPositions{};
    float lowPassLeft = 0.0f;
    float lowPassRight = 0.0f;
    float highPassInputLeft = 0.0f;
    float highPassInputRight = 0.0f;
    float highPassOutputLeft = 0.0f;
    float highPassOutputRight = 0.0f;
    float envelope = 0.0f;
    double lfoPhase = 0.0;
    BiquadStateTdf2 bandPass1Left;
    BiquadStateTdf2 bandPass1Right;
    BiquadStateTdf2 bandPass2Left;
    BiquadStateTdf2 bandPass2Right;
    std::uint64_t appliedClearRequests = 0;

    // Smoothed values.
    float currentFeedback = 0.78f;
    float currentDamping = 0.3f;
    float currentDiffusion = 0.6f;
    float currentLowPass = 0.1f;
    float currentHighPass = 0.98f;
    float currentSizeScale = 1.0f;
    float currentMix = 0.24f;
    float currentWidth = 1.0f;
    float smoothing = 0.002f;
    float sizeSmoothing = 0.0001f;
};

// Registers the Room, Chamber and Advanced definitions.
void RegisterReverbEffect();

namespace detail {
// Saturation of the signal entering the network: tanh((1 + 5k)·x) / tanh(1 + 5k), x when k <= 0.
float ReverbDrive(float x, float k);
} // namespace detail

} // namespace guitarfx
