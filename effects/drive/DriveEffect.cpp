/*
 * Holds the settings and filter coefficients that drive pedals share. Prepare derives both
 * coefficients from the rate, and a change of tone renews the tone one alone. The audio loop is a
 * template in the header, which loads these values at the start of each block.
 */
#include "effects/drive/DriveEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "effects/dsp/ParameterRow.h"

namespace guitarfx {

namespace {

// 1 − e^(−2π f / fs): the step is formed in double, the rest in single precision.
float OnePoleFactor(float cornerHz, double rate) {
    // Rates below 1 count as 1, which rules out a division by zero. A corner of 140 Hz at 48 kHz
    // gives a factor of about 0.018.
    const auto step = static_cast<float>(2.0 * std::numbers::pi * cornerHz / std::max(rate, 1.0));
    return 1.0f - std::exp(-step);
}

} // namespace

// Keeps a reference to the table, which must outlive the pedal, but its own copy of the voicing.
DriveEffect::DriveEffect(const DriveVoicing& pedalVoicing, const Table& table)
    : voicing(pedalVoicing), parameters(table) {
    parameters.ApplyDefaults(*this);
}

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

// Level stays in dB here; ProcessWithShaper converts it, 12 dB giving a gain of about 3.98.
DriveEffect::Table DriveEffect::MakeParameters(double defaultDrive) {
    return Table{
        {MakeParameterRow("drive", "Drive", defaultDrive, 0.0, 1.0, "amount"), &DriveEffect::drive},
        {MakeParameterRow("tone", "Tone", 0.5, 0.0, 1.0, "amount"), &DriveEffect::tone},
        {MakeParameterRow("level", "Level", 0.0, -12.0, 12.0, "dB"), &DriveEffect::levelDb},
        {MakeParameterRow("mix", "Mix", 1.0, 0.0, 1.0, "amount"), &DriveEffect::mix},
    };
}

void DriveEffect::SetParameter(const std::string& key, double value) {
    const Table::Row* row = parameters.Set(*this, key, value);
    // Only tone feeds a stored coefficient; the other settings are used directly.
    if (row != nullptr && row->member == &DriveEffect::tone) {
        UpdateToneCoefficient();
    }
}

double DriveEffect::GetParameter(const std::string& key) const { return parameters.GetOr(*this, key); }

EffectDefinition MakeDriveDefinition(const char* type, const char* typeId, const char* name,
                                     const char* description, const DriveEffect::Table& parameters) {
    EffectDefinition definition;
    definition.type = type;
    definition.aliases = {typeId};
    definition.name = name;
    definition.category = "drive";
    definition.description = description;
    definition.parameters = parameters.Descriptors();
    return definition;
}

} // namespace guitarfx
