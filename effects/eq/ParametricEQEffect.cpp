#include "effects/eq/ParametricEQEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "effects/dsp/FilterDesign.h"
#include "engine/EffectRegistry.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

struct SettingKey {
    const char* key;
    ParametricEQEffect::BandIndex band;
    double ParametricEQEffect::Band::*member;
};

using Band = ParametricEQEffect::Band;

constexpr SettingKey kSettingKeys[] = {
    {"lowGain", ParametricEQEffect::Low, &Band::gainDb},
    {"lowFreq", ParametricEQEffect::Low, &Band::frequencyHz},
    {"lowMidGain", ParametricEQEffect::LowMid, &Band::gainDb},
    {"lowMidFreq", ParametricEQEffect::LowMid, &Band::frequencyHz},
    {"lowMidQ", ParametricEQEffect::LowMid, &Band::q},
    {"highMidGain", ParametricEQEffect::HighMid, &Band::gainDb},
    {"highMidFreq", ParametricEQEffect::HighMid, &Band::frequencyHz},
    {"highMidQ", ParametricEQEffect::HighMid, &Band::q},
    {"highGain", ParametricEQEffect::High, &Band::gainDb},
    {"highFreq", ParametricEQEffect::High, &Band::frequencyHz},
};

const SettingKey* FindKey(const std::string& key) {
    for (const auto& entry : kSettingKeys) {
        if (key == entry.key) {
            return &entry;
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
    if (value > highest) {
        return highest;
    }
    return value < lowest ? lowest : value;
}

bool UsableDivisor(double a0) { return std::isfinite(a0) && std::fabs(a0) >= 1e-9; }

// Takes a history value as 0 when it is not finite.
float Finite(float value) { return std::isfinite(value) ? value : 0.0f; }

} // namespace

ParametricEQEffect::ParametricEQEffect() : coefficientSets(std::make_unique<CoefficientSet>()) {
    bands[Low].frequencyHz = 100.0;
    bands[Low].q = 0.707;
    bands[LowMid].frequencyHz = 400.0;
    bands[LowMid].q = 1.0;
    bands[HighMid].frequencyHz = 2000.0;
    bands[HighMid].q = 1.0;
    bands[High].frequencyHz = 8000.0;
    bands[High].q = 0.707;
}

void ParametricEQEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    UpdateBands();
    Reset();
}

void ParametricEQEffect::Reset() { history.fill(History{}); }

void ParametricEQEffect::SetParameter(const std::string& key, double value) {
    if (const SettingKey* found = FindKey(key)) {
        bands[found->band].*(found->member) = value;
    }
    UpdateBands(); // also for a key the EQ does not know
}

double ParametricEQEffect::GetParameter(const std::string& key) const {
    const SettingKey* found = FindKey(key);
    return found != nullptr ? bands[found->band].*(found->member) : 0.0;
}

void ParametricEQEffect::ClampBandParameters() {
    const double limit = std::max(0.49 * sampleRate, 20.0);
    for (auto& band : bands) {
        band.gainDb = Sanitised(band.gainDb, -12.0, 12.0, 0.0);
    }
    bands[Low].frequencyHz = Sanitised(bands[Low].frequencyHz, 20.0, std::min(limit, 500.0), 100.0);
    bands[LowMid].frequencyHz = Sanitised(bands[LowMid].frequencyHz, 100.0, std::min(limit, 2000.0), 400.0);
    bands[HighMid].frequencyHz = Sanitised(bands[HighMid].frequencyHz, 500.0, std::min(limit, 8000.0), 2000.0);
    bands[High].frequencyHz = Sanitised(bands[High].frequencyHz, 2000.0, std::min(limit, 16000.0), 8000.0);
    bands[LowMid].q = Sanitised(bands[LowMid].q, 0.1, 10.0, 1.0);
    bands[HighMid].q = Sanitised(bands[HighMid].q, 0.1, 10.0, 1.0);
}

void ParametricEQEffect::ComputePeakingBand(Band& band) const {
    band.coefficients = {};
    if (std::fabs(band.gainDb) < 0.001) {
        return;
    }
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
    ClampBandParameters();
    ComputeShelf(bands[Low], false);
    ComputePeakingBand(bands[LowMid]);
    ComputePeakingBand(bands[HighMid]);
    ComputeShelf(bands[High], true);

    auto set = std::make_unique<CoefficientSet>();
    for (int i = 0; i < BandCount; ++i) {
        if (!bands[i].coefficients.IsFinite()) {
            bands[i].coefficients = {};
        }
        set->coefficients[i] = bands[i].coefficients;
        set->enabled[i] = bands[i].enabled;
    }
    set->generation = ++generation;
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
            if (!set.enabled[b]) {
                continue;
            }
            const BiquadCoefficientsFloat& c = set.coefficients[b];
            History& h = history[b];
            const float xL = std::isfinite(left) ? left : 0.0f;
            const float xR = std::isfinite(right) ? right : 0.0f;

            const float x1L = Finite(h.x1L), x2L = Finite(h.x2L), y1L = Finite(h.y1L), y2L = Finite(h.y2L);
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
                h.x1L = xL;
                h.y2L = 0.0f;
                h.y1L = xL;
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
    definition.parameters = {
        {"lowGain", "Low Gain", 0.0, -12.0, 12.0, "dB", "Low"},
        {"lowFreq", "Low Freq", 100.0, 20.0, 500.0, "Hz", "Low"},
        {"lowMidGain", "Low-Mid Gain", 0.0, -12.0, 12.0, "dB", "Low Mid"},
        {"lowMidFreq", "Low-Mid Freq", 400.0, 100.0, 2000.0, "Hz", "Low Mid"},
        {"lowMidQ", "Low-Mid Q", 1.0, 0.1, 10.0, "amount", "Low Mid"},
        {"highMidGain", "High-Mid Gain", 0.0, -12.0, 12.0, "dB", "High Mid"},
        {"highMidFreq", "High-Mid Freq", 2000.0, 500.0, 8000.0, "Hz", "High Mid"},
        {"highMidQ", "High-Mid Q", 1.0, 0.1, 10.0, "amount", "High Mid"},
        {"highGain", "High Gain", 0.0, -12.0, 12.0, "dB", "High"},
        {"highFreq", "High Freq", 8000.0, 2000.0, 16000.0, "Hz", "High"},
    };
    EffectRegistry::Instance().Register(definition.type, definition,
                                        [] { return std::make_unique<ParametricEQEffect>(); });
}

} // namespace guitarfx
