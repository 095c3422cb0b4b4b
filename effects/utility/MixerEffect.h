#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "effects/dsp/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/MixerInputWeighting.h"

namespace guitarfx {

// Joins up to four parallel branches. The graph weights each incoming edge by its port's level,
// pan and mute (read through MixerInputWeighting); Process then applies the master level to the
// sum. Settings are written on the message thread and read on the audio thread, each whole.
//
// Keys: "masterLevel", and "level_" / "pan_" / "delay_" / "mute_" followed by the input index.
// The per-input delay is stored, reported and backed by cleared delay lines; the mix applies
// level, pan and mute only.
class MixerEffect : public EffectProcessor, public MixerInputWeighting {
public:
    // "masterLevel"; the per-input keys are parsed beside it.
    using Table = ParameterTable<MixerEffect, std::atomic<double>>;
    static const Table& Parameters();

    MixerEffect();

    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void Process(const ChannelPair* input, ChannelPair* output, int numSamples) override;
    // A malformed index ("level_x", one beyond int range) or one outside 0..3 is ignored.
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return "mixer"; }
    std::string GetCategory() const override { return "utility"; }

    bool IsInputMuted(int input) const override;
    float GetInputGain(int input) const override;
    float GetInputPanLeft(int input) const override;
    float GetInputPanRight(int input) const override;

    float GetMasterGain() const { return masterGain.load(std::memory_order_relaxed); }
    std::uint64_t GetDelaySamples(int input) const;
    std::size_t GetDelayLineLength() const { return delayLineLeft[0].size(); }

    // Recomputes the derived gains and delay of one input (0..3; others do nothing).
    void UpdateInput(int input);
    void UpdateAllInputs();

private:
    static constexpr std::size_t kInputs = kInputCount;

    std::atomic<double> masterLevelDb;
    std::atomic<float> masterGain{1.0f};
    std::array<std::atomic<double>, kInputs> inputLevelDb{};
    std::array<std::atomic<double>, kInputs> inputPan{};
    std::array<std::atomic<double>, kInputs> inputDelayMs{};
    std::array<std::atomic<bool>, kInputs> inputMute{};
    std::array<std::atomic<float>, kInputs> inputGain{};
    std::array<std::atomic<float>, kInputs> inputPanLeft{};
    std::array<std::atomic<float>, kInputs> inputPanRight{};
    std::array<std::atomic<std::uint64_t>, kInputs> delaySamples{};
    std::array<std::vector<float>, kInputs> delayLineLeft;
    std::array<std::vector<float>, kInputs> delayLineRight;
    std::array<std::uint64_t, kInputs> writePosition{};
};

void RegisterMixerEffect();

} // namespace guitarfx
