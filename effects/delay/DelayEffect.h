#pragma once

#include <cstdint>
#include <vector>

#include "effects/dsp/ParameterTable.h"
#include "effects/dsp/RelaxedValue.h"
#include "effects/modulation/TempoSync.h"
#include "engine/EffectProcessor.h"

namespace guitarfx {

// Stereo echo whose feedback is filtered on every pass (high cut, low cut), optionally saturated,
// crossed between the channels in ping-pong mode, with a spread that delays the right channel
// further, a sine modulation of the delay time and ducking of the echoes while the input is loud.
// The time is set in ms or follows the tempo ("bpm", sent by the graph before every block).
class DelayEffect : public EffectProcessor {
public:
    using Table = ParameterTable<DelayEffect, RelaxedValue<double>>;
    // The plain settings; the tempo-sync rows and the "stereoMode" choice are kept beside them.
    static const Table& Parameters();

    DelayEffect();

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return "delay_digital"; }
    std::string GetCategory() const override { return "delay"; }

    // The delay time in force: the set time, or the tempo-synced one limited to 1..2000 ms.
    double GetEffectiveTimeMs() const;
    void UpdateDelayTimes();
    void UpdateToneFilters();

    // Derived values, for displays and tests.
    double GetDelaySamples() const { return delaySamples.Load(); }
    double GetSpreadSamples() const { return spreadSamples.Load(); }
    float GetLowPassCoefficient() const { return lowPassCoefficient.Load(); }
    float GetHighPassCoefficient() const { return highPassCoefficient.Load(); }

private:
    struct Distances {
        double delay = 0.0;
        double spread = 0.0;
    };
    Distances ComputeDistances() const;

    std::vector<float> delayLineLeft;
    std::vector<float> delayLineRight;
    std::uint64_t writeIndex = 0;
    RelaxedValue<double> delaySamples{0.0};
    RelaxedValue<double> spreadSamples{0.0};
    RelaxedValue<double> time;
    RelaxedValue<double> feedback;
    RelaxedValue<double> mix;
    RelaxedValue<double> highCut;
    RelaxedValue<double> lowCut;
    TempoSyncSettings tempoSync; // bpm, sync mode, sync division
    RelaxedValue<int> stereoMode{0};
    RelaxedValue<double> spread;
    RelaxedValue<double> modRate;
    RelaxedValue<double> modDepth;
    RelaxedValue<double> drive;
    RelaxedValue<double> ducking;
    RelaxedValue<float> lowPassCoefficient{1.0f};
    RelaxedValue<float> highPassCoefficient{1.0f};
    float lowPassStateLeft = 0.0f;
    float lowPassStateRight = 0.0f;
    float highPassOutputLeft = 0.0f;
    float highPassOutputRight = 0.0f;
    float highPassInputLeft = 0.0f;
    float highPassInputRight = 0.0f;
    float lfoPhase = 0.0f;
    float envelope = 0.0f;
};

void RegisterDelayEffect();

} // namespace guitarfx
