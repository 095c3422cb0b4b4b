/*
 * Turns three knob values into three biquad sections, runs each channel of a stereo block through
 * them in series and blends the result with the dry input. A change of bass, presence or
 * brightness goes from SetParameter into UpdateFilters, which edits stagedSections and publishes a
 * copy for Process to acquire at a block's start. Mix and the enabled switch skip that route: they
 * are atomics that Process loads itself. The filter memory in states is cleared by Reset, which
 * Prepare runs after the rebuild.
 */
#include "effects/cab/SimpleCabEffect.h"

#include <algorithm>
#include <memory>

#include "effects/dsp/FilterDesign.h"
#include "effects/dsp/ParameterRow.h"
#include "engine/EffectRegistry.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

} // namespace

SimpleCabEffect::SectionSet SimpleCabEffect::ZeroSections() {
    SectionSet zero;
    zero.fill(BiquadCoefficients{0.0, 0.0, 0.0, 0.0, 0.0});
    return zero;
}

SimpleCabEffect::SimpleCabEffect()
    : stagedSections(ZeroSections()), sections(std::make_unique<SectionSet>(ZeroSections())) {
    // The four knob atomics have no initialiser in the class, so the table's defaults must be
    // written before anything reads them.
    Parameters().ApplyDefaults(*this);
}

void SimpleCabEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    // Setters called while the sample rate is not above 0 only store their values; this call turns
    // them into coefficients.
    UpdateFilters();
    Reset();
}

void SimpleCabEffect::Reset() {
    for (auto& channels : states) {
        channels[0].Reset();
        channels[1].Reset();
    }
}

void SimpleCabEffect::UpdateFilters() {
    // Written as a negated comparison so that a NaN rate is refused too.
    if (!(sampleRate > 0.0)) {
        return;
    }
    const double lowEnd = bass.load(kRelaxed);
    const double top = brightness.load(kRelaxed);
    const double peak = presence.load(kRelaxed);
    // More bass lowers the corner: 140 Hz at 0, 100 Hz at the default 0.5, 60 Hz at 1.
    stagedSections[HighPass] = filters::HighPass(sampleRate, 140.0 - 80.0 * lowEnd, 0.707);
    stagedSections[LowPass] = filters::LowPass(sampleRate, 4000.0 + 4000.0 * top, 0.707);
    // 2 to 6 dB at 2000 to 3500 Hz, Q 1.5.
    stagedSections[PresencePeak] = filters::Peak(sampleRate, 2000.0 + 1500.0 * peak, 1.5, 2.0 + 4.0 * peak);
    sections.Publish(std::make_unique<SectionSet>(stagedSections));
}

const SimpleCabEffect::Table& SimpleCabEffect::Parameters() {
    static const Table table{
        {MakeParameterRow("bass", "Bass", 0.5, 0.0, 1.0, "amount"), &SimpleCabEffect::bass},
        {MakeParameterRow("presence", "Presence", 0.5, 0.0, 1.0, "amount"), &SimpleCabEffect::presence},
        {MakeParameterRow("brightness", "Brightness", 0.5, 0.0, 1.0, "amount"), &SimpleCabEffect::brightness},
        {MakeParameterRow("mix", "Mix", 1.0, 0.0, 1.0, "amount"), &SimpleCabEffect::mix},
    };
    return table;
}

void SimpleCabEffect::SetParameter(const std::string& key, double value) {
    if (key == "enabled") {
        cabinetEnabled.store(value > 0.5, kRelaxed);
        return;
    }
    const auto* row = Parameters().Set(*this, key, value);
    // A null row means the table took no value. Mix shapes no filter, so changing it needs no
    // rebuild.
    if (row != nullptr && row->member != &SimpleCabEffect::mix) {
        UpdateFilters();
    }
}

double SimpleCabEffect::GetParameter(const std::string& key) const {
    if (key == "enabled") {
        return cabinetEnabled.load(kRelaxed) ? 1.0 : 0.0;
    }
    return Parameters().GetOr(*this, key);
}

void SimpleCabEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (input == nullptr || output == nullptr || numSamples <= 0) {
        return;
    }
    const float* inputs[2] = {input->left, input->right};
    float* outputs[2] = {output->left, output->right};
    if (!cabinetEnabled.load(kRelaxed)) {
        for (int j = 0; j < 2; ++j) {
            // In-place buffers already hold the dry signal, so only distinct ones are copied.
            if (inputs[j] != nullptr && outputs[j] != nullptr && inputs[j] != outputs[j]) {
                std::copy_n(inputs[j], numSamples, outputs[j]);
            }
        }
        return;
    }
    // Acquired once, so both channels and every sample of the block use the same coefficients.
    const SectionSet& c = *sections.Acquire();
    const double wet = mix.load(kRelaxed);
    for (int j = 0; j < 2; ++j) {
        if (inputs[j] == nullptr || outputs[j] == nullptr) {
            continue;
        }
        for (int i = 0; i < numSamples; ++i) {
            const double x = inputs[j][i];
            double y = states[HighPass][j].Process(c[HighPass], x);
            y = states[LowPass][j].Process(c[LowPass], y);
            y = states[PresencePeak][j].Process(c[PresencePeak], y);
            // At mix 0.25 this gives 0.75 of the input plus 0.25 of the filtered signal. x was
            // read beforehand, so input and output may share a buffer.
            outputs[j][i] = static_cast<float>(x - x * wet + y * wet);
        }
    }
}

void RegisterSimpleCabEffect() {
    EffectDefinition definition;
    definition.type = "27e0eaa3-b023-4b5a-b783-cce65254c0d3";
    // GetTypeId returns this alias rather than the type string above.
    definition.aliases = {"cab_simple"};
    definition.name = "Simple Cabinet";
    definition.category = "cab";
    definition.description = "Filter-based cabinet simulation (no IR required)";
    definition.parameters = SimpleCabEffect::Parameters().Descriptors();
    EffectRegistry::Instance().Register(definition.type, definition,
                                        [] { return std::make_unique<SimpleCabEffect>(); });
}

} // namespace guitarfx
