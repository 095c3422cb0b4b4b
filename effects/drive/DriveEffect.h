#pragma once

#include <atomic>
#include <cmath>
#include <string>

#include "effects/dsp/ParameterTable.h"
#include "effects/dsp/SoftClipper.h"
#include "engine/EffectDefinition.h"
#include "engine/EffectProcessor.h"

namespace guitarfx {

// What sets one drive pedal apart from its siblings, besides its waveshaper.
struct DriveVoicing {
    const char* typeId;
    float bassCornerHz; // fixed low-pass that splits the bass off before the shaper
    float toneSpanHz; // tone corner = toneBaseHz + toneSpanHz × tone
    float toneBaseHz;
    float trebleLift; // β: how much treble tone settings above 0.5 add
};

// The frame shared by the overdrive, distortion and fuzz pedals: bass split, waveshaper, tone
// low-pass with treble lift, level, dry/wet mix and a fixed soft clipper that keeps every output
// at or below full scale. Each subclass supplies its waveshaper.
//
// Every setting is one atomic scalar; Process reads them once per block.
class DriveEffect : public EffectProcessor {
public:
    void Prepare(double newSampleRate, int newMaxBlockSize) override;
    void Reset() override;
    void SetParameter(const std::string& key, double value) override;
    double GetParameter(const std::string& key) const override;
    std::string GetTypeId() const override { return voicing.typeId; }
    std::string GetCategory() const override { return "drive"; }

    // One-pole factors, for tests and displays.
    float GetToneCoefficient() const { return toneCoeff.load(std::memory_order_relaxed); }
    float GetLowCoefficient() const { return lowCoeff.load(std::memory_order_relaxed); }

    using Table = ParameterTable<DriveEffect, std::atomic<float>>;
    // The rows every pedal has; only the default drive differs.
    static Table MakeParameters(double defaultDrive);

protected:
    DriveEffect(const DriveVoicing& pedalVoicing, const Table& table);

    // Runs one block with a shaper `float shaper(float x, float lowPassed)` built for this block.
    template <typename Shaper>
    void ProcessWithShaper(const ChannelPair* input, ChannelPair* output, int numSamples,
                           const Shaper& shaper);

    float CurrentDrive() const { return drive.load(std::memory_order_relaxed); }

private:
    void UpdateToneCoefficient();

    const DriveVoicing voicing;
    const Table& parameters;
    std::atomic<float> drive;
    std::atomic<float> tone;
    std::atomic<float> levelDb;
    std::atomic<float> mix;
    std::atomic<float> toneCoeff{0.0f};
    float toneState[2] = {0.0f, 0.0f};
    float lowState[2] = {0.0f, 0.0f};
    std::atomic<float> lowCoeff{0.0f};
};

// The definition the three pedals share but for their identity and rows.
EffectDefinition MakeDriveDefinition(const char* type, const char* typeId, const char* name,
                                     const char* description, const DriveEffect::Table& parameters);

template <typename Shaper>
void DriveEffect::ProcessWithShaper(const ChannelPair* input, ChannelPair* output, int numSamples,
                                    const Shaper& shaper) {
    if (output == nullptr || numSamples <= 0) {
        return;
    }
    const float toneAmount = tone.load(std::memory_order_relaxed);
    const float wet = mix.load(std::memory_order_relaxed);
    const float levelGain = static_cast<float>(std::pow(10.0, levelDb.load(std::memory_order_relaxed) * 0.05));
    const float toneFactor = toneCoeff.load(std::memory_order_relaxed);
    const float lowFactor = lowCoeff.load(std::memory_order_relaxed);
    const float beta = voicing.trebleLift;
    const SoftClipper clipper = SoftClipper::ForKnee(0.92f);
    const float dryGain = 1.0f - wet;

    const float* inputs[2] = {input != nullptr ? input->left : nullptr,
                              input != nullptr ? input->right : nullptr};
    float* outputs[2] = {output->left, output->right};
    for (int channel = 0; channel < 2; ++channel) {
        const float* in = inputs[channel];
        float* out = outputs[channel];
        float lp = lowState[channel];
        float toneLp = toneState[channel];
        for (int i = 0; i < numSamples; ++i) {
            const float x = in != nullptr ? in[i] : 0.0f;
            lp += lowFactor * (x - lp);
            const float y = shaper(x, lp);
            toneLp += toneFactor * (y - toneLp);
            const float z = toneAmount > 0.5f ? y + beta * (toneAmount - 0.5f) * (y - toneLp)
                                              : toneLp + 2.0f * toneAmount * (y - toneLp);
            const float o = clipper.Apply(z * levelGain * wet + x * dryGain);
            if (out != nullptr) {
                out[i] = o;
            }
        }
        lowState[channel] = lp;
        toneState[channel] = toneLp;
    }
}

} // namespace guitarfx
