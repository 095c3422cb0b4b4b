/*
 * Stores the shift and mix and forwards shift changes to the stereo engine. Mix goes through the
 * table, while the shift takes its own path so that it can be rounded and handed on.
 */
#include "effects/pitch/SemitoneShiftEffect.h"

#include <cmath>

#include "engine/Numeric.h"

namespace guitarfx {

SemitoneShiftEffect::SemitoneShiftEffect(const Table& parameters, bool wholeSemitones,
                                         TonalityLimitFunction tonalityLimit)
    : parameters(parameters), wholeSemitones(wholeSemitones), tonalityLimit(tonalityLimit) {
    parameters.ApplyDefaults(*this);
}

SemitoneShiftEffect::Table SemitoneShiftEffect::MakeParameters(double lowestSemitones) {
    return Table{
        {{"semitones", "Semitones", 0.0, lowestSemitones, 12.0, "st", "", false, 1.0, {}},
         &SemitoneShiftEffect::semitones},
        {{"mix", "Mix", 1.0, 0.0, 1.0, "amount", "", false, 0.0, {}}, &SemitoneShiftEffect::mix},
    };
}

void SemitoneShiftEffect::SetParameter(const std::string& key, double value) {
    if (key != "semitones") {
        parameters.Set(*this, key, value);
        return;
    }
    // Rounded before it is stored, so the audio thread never sees a fraction of a whole step.
    const auto& row = parameters.Rows().front().descriptor;
    // Relies on "semitones" being the first row of the table. In whole steps 2.6 becomes 3, and 13
    // is first limited to 12.
    double shift = ClampToRange(value, row.min, row.max);
    if (wholeSemitones) {
        shift = std::round(shift);
        if (shift == semitones.load()) {
            return;
        }
    }
    semitones.store(shift);
    // Before preparation the shift is only stored; there is no running engine or usable rate to
    // derive the limit from.
    if (shifter.IsPrepared() && sampleRate > 0.0) {
        shifter.SetShift(static_cast<float>(shift), tonalityLimit(sampleRate));
    }
}

double SemitoneShiftEffect::GetParameter(const std::string& key) const { return parameters.GetOr(*this, key); }

} // namespace guitarfx
