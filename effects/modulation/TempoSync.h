#pragma once

#include <string>
#include <vector>

#include "effects/dsp/RelaxedValue.h"
#include "engine/EffectDefinition.h"

namespace guitarfx {

inline constexpr int kTempoDivisionCount = 15;
inline constexpr double kMinTempoBpm = 30.0;
inline constexpr double kMaxTempoBpm = 300.0;

// Length in beats (quarter notes) of a "syncDivision" index; the index is clamped to 0..14.
double TempoDivisionBeats(int division);

// Tempo limited to 30..300 bpm; a value that is not a number gives 30.
double ClampTempoBpm(double bpm);

// Rate in Hz of one cycle per division: bpm / 60 / beats.
double ComputeTempoSyncedRateHz(double bpm, int division);

// Length in ms of one division at the tempo (not limited to any effect's range).
double ComputeTempoSyncedTimeMs(double bpm, int division);

// The "syncMode" and "syncDivision" rows every tempo-synced effect lists right after "rate".
std::vector<ParameterDescriptor> MakeTempoSyncParameters();

// A tempo-synced effect's rows: its own, with the sync rows right after the first one (the rate or
// time they replace).
std::vector<ParameterDescriptor> WithTempoSyncParameters(std::vector<ParameterDescriptor> rows);

// The tempo-sync members shared by chorus, flanger, phaser and tremolo. "bpm" arrives on the audio
// thread before each block while the others come from the message thread, so each is an atomic.
struct TempoSyncSettings {
    RelaxedValue<double> bpm{120.0};
    RelaxedValue<int> syncMode{0};
    RelaxedValue<int> syncDivision{4};

    // Takes "bpm", "syncMode" or "syncDivision"; false for any other key.
    bool SetParameter(const std::string& key, double value);
    // Reads "bpm", "syncMode" or "syncDivision" into value; false for any other key.
    bool GetParameter(const std::string& key, double& value) const;

    // The free rate, or the synced rate limited to the effect's own rate range.
    float EffectiveRateHz(float freeRate, double lowestRate, double highestRate) const;
};

} // namespace guitarfx
