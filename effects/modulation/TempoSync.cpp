/*
 * Converts a tempo and a note division into an oscillator rate or a time, and holds the settings
 * that choose between free and synced rate. Setters limit values before storing them, and
 * EffectiveRateHz reads them back to compute the rate. The descriptor functions supply the
 * matching parameter rows.
 */
#include "effects/modulation/TempoSync.h"

#include <algorithm>
#include <array>

#include "engine/EffectRegistry.h"
#include "engine/Numeric.h"

namespace guitarfx {

namespace {

// Indexed by syncDivision, so the order must agree with the division labels, and reordering
// changes what a stored index means. Index 4, the default, is one beat.
constexpr std::array<double, kTempoDivisionCount> kDivisionBeats = {
    4.0,       2.0,       3.0,   4.0 / 3.0, 1.0,       1.5,   2.0 / 3.0,  0.5,
    0.75,      1.0 / 3.0, 0.25,  0.375,     1.0 / 6.0, 0.125, 1.0 / 12.0,
};

} // namespace

double TempoDivisionBeats(int division) {
    return kDivisionBeats[static_cast<std::size_t>(std::clamp(division, 0, kTempoDivisionCount - 1))];
}

double ClampTempoBpm(double bpm) { return ClampToRange(bpm, kMinTempoBpm, kMaxTempoBpm); }

double ComputeTempoSyncedRateHz(double bpm, int division) {
    const double beats = TempoDivisionBeats(division);
    // At 120 bpm, index 7 (half a beat) gives 4 Hz.
    return (1.0 / 60.0) / std::max(beats, 1e-9) * ClampTempoBpm(bpm);
}

double ComputeTempoSyncedTimeMs(double bpm, int division) {
    // At 120 bpm, index 8 (0.75 beats) gives 375 ms. The tempo clamp keeps the divisor at 30 or
    // more.
    return TempoDivisionBeats(division) * 60000.0 / ClampTempoBpm(bpm);
}

std::vector<ParameterDescriptor> MakeTempoSyncParameters() {
    ParameterDescriptor mode;
    mode.key = "syncMode";
    mode.name = "Sync";
    mode.defaultValue = 0.0;
    mode.min = 0.0;
    mode.max = 1.0;
    mode.unit = "enum";
    mode.group = "timing";
    mode.step = 1.0;
    mode.labels = MakeSyncModeChoices();

    ParameterDescriptor division;
    division.key = "syncDivision";
    division.name = "Division";
    division.defaultValue = 4.0;
    division.min = 0.0;
    // The last valid index, which has to follow kTempoDivisionCount.
    division.max = 14.0;
    division.unit = "enum";
    division.group = "timing";
    division.step = 1.0;
    division.labels = MakeTempoDivisionChoices();
    return {mode, division};
}

std::vector<ParameterDescriptor> WithTempoSyncParameters(std::vector<ParameterDescriptor> rows) {
    const auto syncRows = MakeTempoSyncParameters();
    // Rows rate, depth, mix become rate, syncMode, syncDivision, depth, mix. An empty list takes
    // the insertion at its start.
    rows.insert(rows.begin() + (rows.empty() ? 0 : 1), syncRows.begin(), syncRows.end());
    return rows;
}

bool TempoSyncSettings::SetParameter(const std::string& key, double value) {
    if (key == "bpm") {
        bpm.Store(ClampTempoBpm(value));
    } else if (key == "syncMode") {
        // The cast truncates, so 0.9 still means free rate and only 1 or more turns sync on.
        syncMode.Store(static_cast<int>(ClampToRange(value, 0.0, 1.0)));
    } else if (key == "syncDivision") {
        syncDivision.Store(static_cast<int>(ClampToRange(value, 0.0, kTempoDivisionCount - 1.0)));
    } else {
        return false;
    }
    return true;
}

bool TempoSyncSettings::GetParameter(const std::string& key, double& value) const {
    if (key == "bpm") {
        value = bpm.Load();
    } else if (key == "syncMode") {
        value = syncMode.Load();
    } else if (key == "syncDivision") {
        value = syncDivision.Load();
    } else {
        // The value stays untouched here, and the caller goes on to its other keys.
        return false;
    }
    return true;
}

float TempoSyncSettings::EffectiveRateHz(float freeRate, double lowestRate, double highestRate) const {
    if (syncMode.Load() != 1) {
        return freeRate;
    }
    const double synced = ComputeTempoSyncedRateHz(bpm.Load(), syncDivision.Load());
    // At 300 bpm, a twelfth of a beat asks for 60 Hz; a range ending at 8 Hz returns 8, which no
    // longer matches the division.
    return static_cast<float>(std::clamp(synced, lowestRate, highestRate));
}

} // namespace guitarfx
