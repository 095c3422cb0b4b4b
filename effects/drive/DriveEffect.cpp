#include "effects/drive/DriveEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/Numeric.h"

namespace guitarfx {

namespace {

// 1 − e^(−2π f / fs): the step is formed in double, the rest in single precision.
float OnePoleFactor(float cornerHz, double rate) {
    const auto step = static_cast<float>(2.0 * std::numbers::pi * cornerHz / std::max(rate, 1.0));
    return 1.0f - std::exp(-step);
}

} // namespace

DriveEffect::DriveEffect(const DriveVoicing& pedalVoicing)
    : voicing(pedalVoicing), drive(pedalVoicing.defaultDrive) {}

void DriveEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    lowCoeff.store(OnePoleFactor(voicing.bassCornerHz, sampleRate), std::memory_order_relaxed);
    UpdateToneCoefficient();
    Reset();
}

void DriveEffect::Reset() {
    std::fill(std::begin(toneState), std::end(toneState), 0.0f);
    std::fill(std::begin(lowState), std::end(lowState), 0.0f);
}

void DriveEffect::UpdateToneCoefficient() {
    const float corner = voicing.toneBaseHz + voicing.toneSpanHz * tone.load(std::memory_order_relaxed);
    toneCoeff.store(OnePoleFactor(corner, sampleRate), std::memory_order_relaxed);
}

void DriveEffect::SetParameter(const std::string& key, double value) {
    if (key == "drive") {
        drive.store(static_cast<float>(ClampToRange(value, 0.0, 1.0)), std::memory_order_relaxed);
    } else if (key == "tone") {
        tone.store(static_cast<float>(ClampToRange(value, 0.0, 1.0)), std::memory_order_relaxed);
        UpdateToneCoefficient();
    } else if (key == "level") {
        levelDb.store(static_cast<float>(ClampToRange(value, -12.0, 12.0)), std::memory_order_relaxed);
    } else if (key == "mix") {
        mix.store(static_cast<float>(ClampToRange(value, 0.0, 1.0)), std::memory_order_relaxed);
    }
}

double DriveEffect::GetParameter(const std::string& key) const {
    if (key == "drive") {
        return drive.load(std::memory_order_relaxed);
    }
    if (key == "tone") {
        return tone.load(std::memory_order_relaxed);
    }
    if (key == "level") {
        return levelDb.load(std::memory_order_relaxed);
    }
    if (key == "mix") {
        return mix.load(std::memory_order_relaxed);
    }
    return 0.0;
}

EffectDefinition MakeDriveDefinition(const char* type, const char* typeId, const char* name,
                                     const char* description, double defaultDrive) {
    EffectDefinition definition;
    definition.type = type;
    definition.aliases = {typeId};
    definition.name = name;
    definition.category = "drive";
    definition.description = description;
    definition.parameters = {
        {"drive", "Drive", defaultDrive, 0.0, 1.0, "amount"},
        {"tone", "Tone", 0.5, 0.0, 1.0, "amount"},
        {"level", "Level", 0.0, -12.0, 12.0, "dB"},
        {"mix", "Mix", 1.0, 0.0, 1.0, "amount"},
    };
    return definition;
}

} // namespace guitarfx
