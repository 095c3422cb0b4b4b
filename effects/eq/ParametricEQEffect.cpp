/*
 * Shapes the tone with four filters in series, each fed by the one before. A table ties each key
 * to a band field and its range, and serves the defaults, the lookup, the clamping and the
 * registration alike. A setting change or a new sample rate runs the same path: limit the
 * settings, design the filters, then publish an immutable snapshot. Process works from that
 * snapshot and its own history, and never reads the band settings.
 */
#include "effects/eq/ParametricEQEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "effects/dsp/FilterDesign.h"
#include "engine/EffectRegistry.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

using Band = ParametricEQEffect::Band;

// A band setting declared once: the page's row (whose range and default the sanitising uses too)
// and the band field it sets.
struct SettingRow {
    ParameterDescriptor descriptor;
    ParametricEQEffect::BandIndex band;
    double Band::*member;
};

// Built once on first use and never changed, so pointers into it stay valid. The order here is
// also the order in which the registry receives the parameters. The shelves have no Q row because
// their slope is fixed.
const std::vector<SettingRow>& SettingRows() {
    using EQ = ParametricEQEffect;
    static const std::vector<SettingRow> rows = {
        {{"lowGain", "Low Gain", 0.0, -12.0, 12.0, "dB", "Low"}, EQ::Low, &Band::gainDb},
        {{"lowFreq", "Low Freq", 100.0, 20.0, 500.0, "Hz", "Low"}, EQ::Low, &Band::frequencyHz},
        {{"lowMidGain", "Low-Mid Gain", 0.0, -12.0, 12.0, "dB", "Low Mid"}, EQ::LowMid, &Band::gainDb},
        {{"lowMidFreq", "Low-Mid Freq", 400.0, 100.0, 2000.0, "Hz", "Low Mid"}, EQ::LowMid, &Band::frequencyHz},
        {{"lowMidQ", "Low-Mid Q", 1.0, 0.1, 10.0, "amount", "Low Mid"}, EQ::LowMid, &Band::q},
        {{"highMidGain", "High-Mid Gain", 0.0, -12.0, 12.0, "dB", "High Mid"}, EQ::HighMid, &Band::gainDb},
        {{"highMidFreq", "High-Mid Freq", 2000.0, 500.0, 8000.0, "Hz", "High Mid"}, EQ::HighMid, &Band::frequencyHz},
        {{"highMidQ", "High-Mid Q", 1.0, 0.1, 10.0, "amount", "High Mid"}, EQ::HighMid, &Band::q},
        {{"highGain", "High Gain", 0.0, -12.0, 12.0, "dB", "High"}, EQ::High, &Band::gainDb},
        {{"highFreq", "High Freq", 8000.0, 2000.0, 16000.0, "Hz", "High"}, EQ::High, &Band::frequencyHz},
    };
    return rows;
}

const SettingRow* FindRow(const std::string& key) {
    for (const auto& row : SettingRows()) {
        if (row.descriptor.key == key) {
            return &row;
        }
    }
    return nullptr;
}

// Not finite: the default. Otherwise limited, the upper bound first, so that a range whose upper
// bound fell below its lower one (very low sample rates) still ends at or under the limit.
double Sanitised(double value, double lowest, double highest, double fallback) {
    if (!std::isfinite(value)) {
        return fallback;
    }
    // At a 2000 Hz sample rate the frequency limit is 980, below the high shelf's minimum of 2000.
    // A stored 8000 then becomes 980; testing the lower bound first could return 2000, above half
    // the rate.
    if (value > highest) {
        return highest;
    }
    return value < lowest ? lowest : value;
}

// The filter designs divide by a0, so a value near zero would give enormous coefficients.
bool UsableDivisor(double a0) { return std::isfinite(a0) && std::fabs(a0) >= 1e-9; }

// Takes a history value as 0 when it is not finite.
float Finite(float value) { return std::isfinite(value) ? value : 0.0f; }

} // namespace

// The handover starts with a default set because Process dereferences what it acquires without a
// null check. That set has generation 0, equal to the initial applied generation.
ParametricEQEffect::ParametricEQEffect() : coefficientSets(std::make_unique<CoefficientSet>()) {
    for (const auto& row : SettingRows()) {
        bands[row.band].*(row.member) = row.descriptor.defaultValue;
    }
    // The shelves' slope is fixed; their Q is not a setting.
    bands[Low].q = 0.707;
    bands[High].q = 0.707;
}

void ParametricEQEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    // Needs the newly accepted sample rate, since both the frequency limit and the filter designs
    // depend on it.
    UpdateBands();
    Reset();
}

void ParametricEQEffect::Reset() { history.fill(History{}); }

void ParametricEQEffect::SetParameter(const std::string& key, double value) {
    if (const SettingRow* found = FindRow(key)) {
        // Stored raw; the update below limits it before any filter is designed. A low gain of 20
        // is therefore read back as 12.
        bands[found->band].*(found->member) = value;
    }
    UpdateBands(); // also for a key the EQ does not know
}

double ParametricEQEffect::GetParameter(const std::string& key) const {
    const SettingRow* found = FindRow(key);
    // An unknown key reads as 0, which a caller cannot tell from a setting of 0.
    return found != nullptr ? bands[found->band].*(found->member) : 0.0;
}

void ParametricEQEffect::ClampBandParameters() {
    // Frequencies also stay below the sample rate's limit.
    const double limit = std::max(0.49 * sampleRate, 20.0);
    for (const auto& row : SettingRows()) {
        const ParameterDescriptor& d = row.descriptor;
        // Only frequencies depend on the rate. At 22050 Hz the limit is 10804.5, so the high shelf
        // stops there and not at 16000, while gains and Q keep their table ranges.
        const double highest = row.member == &Band::frequencyHz ? std::min(limit, d.max) : d.max;
        double& value = bands[row.band].*(row.member);
        value = Sanitised(value, d.min, highest, d.defaultValue);
    }
}

void ParametricEQEffect::ComputePeakingBand(Band& band) const {
    // Default coefficients go in first and remain when the gain is practically zero or the divisor
    // is unusable, so nothing from an earlier setting survives.
    band.coefficients = {};
    if (std::fabs(band.gainDb) < 0.001) {
        return;
    }
    // Square root of the linear gain, as peaking designs use it: 12 dB gives 10^0.3, about 2.0. It
    // serves only to test the divisor here; the filter design starts from the settings again.
    const double a = std::pow(10.0, band.gainDb * 0.025);
    const double alpha = std::sin(2.0 * std::numbers::pi * band.frequencyHz / sampleRate) * 0.5 / band.q;
    if (UsableDivisor(1.0 + alpha / a)) {
        band.coefficients = BiquadCoefficientsFloat::From(filters::Peak(sampleRate, band.frequencyHz, band.q, band.gainDb));
    }
}

void ParametricEQEffect::ComputeShelf(Band& band, bool high) const {
    band.coefficients = {};
    if (std::fabs(band.gainDb) < 0.001) {
        return;
    }
    // Fixed slope 1: Q = 1/√2.
    const double w0 = 2.0 * std::numbers::pi * band.frequencyHz / sampleRate;
    const double a = std::pow(10.0, band.gainDb * 0.025);
    const double k = std::sin(w0) * std::sqrt(a) * std::numbers::sqrt2;
    const double c = std::cos(w0);
    // The leading coefficient of the shelf design. The two shelves differ only in the sign of the
    // cosine term.
    const double a0 = high ? (a + 1.0) - (a - 1.0) * c + k : (a + 1.0) + (a - 1.0) * c + k;
    if (!UsableDivisor(a0)) {
        return;
    }
    const double q = 1.0 / std::numbers::sqrt2;
    band.coefficients = BiquadCoefficientsFloat::From(
        high ? filters::HighShelf(sampleRate, band.frequencyHz, q, band.gainDb)
             : filters::LowShelf(sampleRate, band.frequencyHz, q, band.gainDb));
}

void ParametricEQEffect::UpdateBands() {
    // Must come before the designs, which divide by Q and use the frequency as it stands.
    ClampBandParameters();
    ComputeShelf(bands[Low], false);
    ComputePeakingBand(bands[LowMid]);
    ComputePeakingBand(bands[HighMid]);
    ComputeShelf(bands[High], true);

    auto set = std::make_unique<CoefficientSet>();
    for (int i = 0; i < BandCount; ++i) {
        // The last check before publishing: a band whose float coefficients are not finite falls
        // back to the defaults, so the other bands still work.
        if (!bands[i].coefficients.IsFinite()) {
            bands[i].coefficients = {};
        }
        set->coefficients[i] = bands[i].coefficients;
        set->enabled[i] = bands[i].enabled;
    }
    // Incremented before use, so the first published set carries 1 and differs from the audio
    // thread's initial 0.
    set->generation = ++generation;
    // Ownership passes to the handover, so the set must not be changed after this call.
    coefficientSets.Publish(std::move(set));
}

void ParametricEQEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (numSamples <= 0) {
        return;
    }
    const CoefficientSet& set = *coefficientSets.Acquire();
    if (set.generation != appliedGeneration) {
        appliedGeneration = set.generation;
        history.fill(History{}); // new coefficients start from a clear history
    }
    const float* inLeft = input != nullptr ? input->left : nullptr;
    const float* inRight = input != nullptr ? input->right : nullptr;
    float* outLeft = output != nullptr ? output->left : nullptr;
    float* outRight = output != nullptr ? output->right : nullptr;

    for (int i = 0; i < numSamples; ++i) {
        float left = inLeft != nullptr ? inLeft[i] : 0.0f;
        float right = inRight != nullptr ? inRight[i] : 0.0f;
        for (int b = 0; b < BandCount; ++b) {
            // A disabled band hands the sample on untouched, and its history stands still
            // meanwhile.
            if (!set.enabled[b]) {
                continue;
            }
            const BiquadCoefficientsFloat& c = set.coefficients[b];
            History& h = history[b];
            // A non-finite sample enters the band as silence, which keeps it out of the history
            // where it would feed back.
            const float xL = std::isfinite(left) ? left : 0.0f;
            const float xR = std::isfinite(right) ? right : 0.0f;

            const float x1L = Finite(h.x1L), x2L = Finite(h.x2L), y1L = Finite(h.y1L), y2L = Finite(h.y2L);
            // No division by a0 appears here, so the coefficients must already be normalised to
            // it.
            float yL = c.b0 * xL + c.b1 * x1L + c.b2 * x2L - c.a1 * y1L - c.a2 * y2L;
            bool restartRight = false;
            if (std::isfinite(yL)) {
                h.x2L = x1L;
                h.x1L = xL;
                h.y2L = y1L;
                h.y1L = yL;
            } else {
                // The band blew up: pass the sample through and restart from it.
                yL = xL;
                h.x2L = 0.0f;
                // The sample is recorded as both input and output, as if the band had been passing
                // the signal through.
                h.x1L = xL;
                h.y2L = 0.0f;
                h.y1L = xL;
                // Both channels restart on the same sample, so the right one below is computed
                // from its current input alone.
                restartRight = true;
            }

            const float x1R = restartRight ? 0.0f : Finite(h.x1R);
            const float x2R = restartRight ? 0.0f : Finite(h.x2R);
            const float y1R = restartRight ? 0.0f : Finite(h.y1R);
            const float y2R = restartRight ? 0.0f : Finite(h.y2R);
            float yR = c.b0 * xR + c.b1 * x1R + c.b2 * x2R - c.a1 * y1R - c.a2 * y2R;
            if (std::isfinite(yR)) {
                h.x2R = x1R;
                h.x1R = xR;
                h.y2R = y1R;
                h.y1R = yR;
            } else {
                yR = xR;
                h.x2R = 0.0f;
                h.x1R = xR;
                h.y2R = 0.0f;
                h.y1R = xR;
                // The left history is cleared too, but the left output already computed for this
                // sample stands.
                h.x1L = h.x2L = h.y1L = h.y2L = 0.0f;
            }
            left = yL;
            right = yR;
        }
        if (outLeft != nullptr) {
            outLeft[i] = left;
        }
        if (outRight != nullptr) {
            outRight[i] = right;
        }
    }
}

void RegisterParametricEQEffect() {
    EffectDefinition definition;
    definition.type = "4b4025ca-64cd-4180-be79-81873b618dba";
    definition.aliases = {"eq_parametric"};
    definition.name = "Parametric EQ";
    definition.category = "eq";
    definition.description = "4-band parametric equalizer";
    // The registered descriptors are the rows used for clamping, so the ranges shown and enforced
    // cannot drift apart.
    for (const auto& row : SettingRows()) {
        definition.parameters.push_back(row.descriptor);
    }
    EffectRegistry::Instance().Register(definition.type, definition,
                                        [] { return std::make_unique<ParametricEQEffect>(); });
}

} // namespace guitarfx
