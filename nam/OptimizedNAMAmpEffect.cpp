#include "nam/OptimizedNAMAmpEffect.h"

#include <cmath>
#include <iostream>
#include <memory>
#include <numbers>

#include "effects/dsp/FilterDesign.h"
#include "engine/EffectRegistry.h"
#include "engine/Numeric.h"
#include "engine/SignalHygiene.h"
#include "nam/NamBlockHelpers.h"

namespace guitarfx {

namespace {

// A section at exactly 0 dB is the identity, bit for bit.
BiquadCoefficients Section(double gainDb, BiquadCoefficients (*design)(double, double, double, double),
                           double sampleRate, double frequency, double q) {
    return gainDb == 0.0 ? BiquadCoefficients{} : design(sampleRate, frequency, q, gainDb);
}

} // namespace

OptimizedNAMAmpEffect::OptimizedNAMAmpEffect()
    : monoBuffer(static_cast<std::size_t>(maxBlockSize), 0.0f),
      modelOutput(static_cast<std::size_t>(maxBlockSize), 0.0f),
      blockSettings(std::make_unique<BlockSettings>()) {}

OptimizedNAMAmpEffect::ToneCoefficients OptimizedNAMAmpEffect::DesignToneStack(double sampleRate, double bassDb,
                                                                               double midDb, double trebleDb,
                                                                               double presenceDb) {
    const double shelfQ = 1.0 / std::numbers::sqrt2; // shelf slope 1
    ToneCoefficients coefficients{};
    coefficients[LowShelf] = Section(bassDb, filters::LowShelf, sampleRate, 100.0, shelfQ);
    coefficients[MidPeak] = Section(midDb, filters::Peak, sampleRate, 500.0, 1.0);
    coefficients[HighShelf] = Section(trebleDb, filters::HighShelf, sampleRate, 3200.0, shelfQ);
    coefficients[PresencePeak] = Section(presenceDb, filters::Peak, sampleRate, 6300.0, 1.5);
    return coefficients;
}

void OptimizedNAMAmpEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    maxBlockSize = NodeBlockSize(newMaxBlockSize);
    prepared = true;
    monoBuffer.assign(static_cast<std::size_t>(maxBlockSize), 0.0f);
    modelOutput.assign(static_cast<std::size_t>(maxBlockSize), 0.0f);
    model.Reset(sampleRate, maxBlockSize);
    CheckSampleRate();
    tone = DesignToneStack(sampleRate, bassDb, midDb, trebleDb, presenceDb);
    PublishSettings();
}

void OptimizedNAMAmpEffect::Reset() {
    model.ResetState();
    std::fill(monoBuffer.begin(), monoBuffer.end(), 0.0f);
    std::fill(modelOutput.begin(), modelOutput.end(), 0.0f);
    for (auto& state : toneState) {
        state.Reset();
    }
}

void OptimizedNAMAmpEffect::SetParameter(const std::string& key, double value) {
    if (levels.SetParameter(key, value)) {
        PublishSettings();
        return;
    }
    double* toneControl = key == "bass"       ? &bassDb
                          : key == "mid"      ? &midDb
                          : key == "treble"   ? &trebleDb
                          : key == "presence" ? &presenceDb
                                              : nullptr;
    if (toneControl != nullptr) {
        *toneControl = ClampToRange(value, -10.0, 10.0);
        if (sampleRate > 0.0) {
            tone = DesignToneStack(sampleRate, bassDb, midDb, trebleDb, presenceDb);
        }
        PublishSettings();
    } else if (key == "enabled") {
        modelEnabled = value > 0.5;
        PublishSettings();
    }
}

void OptimizedNAMAmpEffect::SetConfig(const std::string& key, const std::string& value) {
    if (levels.SetConfig(key, value)) {
        PublishSettings();
    } else if (key == "useOptimized") {
        preferOptimized = ParseConfigFlag(value);
        if (!modelPath.empty()) {
            LoadResource(modelPath);
        }
    }
}

double OptimizedNAMAmpEffect::GetParameter(const std::string& key) const {
    if (const auto level = levels.GetParameter(key)) {
        return *level;
    }
    if (key == "bass") {
        return bassDb;
    }
    if (key == "mid") {
        return midDb;
    }
    if (key == "treble") {
        return trebleDb;
    }
    if (key == "presence") {
        return presenceDb;
    }
    if (key == "enabled") {
        return modelEnabled ? 1.0 : 0.0;
    }
    return 0.0;
}

bool OptimizedNAMAmpEffect::LoadResource(const std::filesystem::path& path) {
    model.Release();
    try {
        if (!model.Load(path, preferOptimized, sampleRate, maxBlockSize)) {
            return false;
        }
        modelPath = path;
        sampleRateMismatch = false; // a new model warns once of its own mismatch
        CheckSampleRate();
        levels.SetModelLevels(model.Levels());
        PublishSettings();
        return true;
    } catch (const platform::namcore::UnsupportedModelError& unsupported) {
        std::cerr << "[OptimizedNAMAmpEffect] ERROR: unsupported model " << QuotedPath(path) << ": "
                  << unsupported.what() << std::endl;
    } catch (...) {
    }
    model.Release();
    return false;
}

void OptimizedNAMAmpEffect::CheckSampleRate() {
    if (!model.HasModel()) {
        sampleRateMismatch = false;
        return;
    }
    sampleRateMismatch = WarnOnceOnSampleRateMismatch("OptimizedNAMAmpEffect", model.ExpectedSampleRate(), sampleRate,
                                                      prepared, sampleRateMismatch);
}

void OptimizedNAMAmpEffect::PublishSettings() {
    auto settings = std::make_unique<BlockSettings>();
    settings->totalInputGain = levels.TotalInputGain();
    settings->totalOutputGain = levels.TotalOutputGain();
    settings->modelEnabled = modelEnabled;
    settings->tone = tone;
    blockSettings.Publish(std::move(settings));
}

void OptimizedNAMAmpEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    const int n = UsableBlockLength(std::min(numSamples, maxBlockSize), static_cast<int>(monoBuffer.size()));
    if (n == 0) {
        return;
    }
    const BlockSettings& settings = *blockSettings.Acquire();
    if (!MixInputToMono(input, output, monoBuffer.data(), n, static_cast<float>(settings.totalInputGain))) {
        return;
    }
    if (!model.HasModel() || !settings.modelEnabled) {
        CopyToOutputs(output, monoBuffer.data(), n);
        return;
    }
    model.Process(monoBuffer.data(), modelOutput.data(), n);

    const float outputGain = static_cast<float>(settings.totalOutputGain);
    for (int i = 0; i < n; ++i) {
        float value = modelOutput[static_cast<std::size_t>(i)];
        for (int s = 0; s < ToneSectionCount; ++s) {
            value = static_cast<float>(toneState[static_cast<std::size_t>(s)].Process(
                settings.tone[static_cast<std::size_t>(s)], value));
        }
        modelOutput[static_cast<std::size_t>(i)] = value * outputGain;
    }
    CopyToOutputs(output, modelOutput.data(), n);
}

namespace {

EffectDefinition OptimizedDefinition(bool effectModel) {
    EffectDefinition definition;
    definition.category = "amp";
    definition.requiresResource = true;
    definition.resourceType = "nam";
    const bool toneAdvanced = effectModel;
    const ParameterDescriptor input{"inputGain", "Input", 0.0, -24.0, 24.0, "dB", "Level", false};
    const ParameterDescriptor output{"outputGain", "Output", 0.0, -24.0, 24.0, "dB", "Level", false};
    const std::vector<ParameterDescriptor> toneRows{
        {"bass", "Bass", 0.0, -10.0, 10.0, "dB", "Tone", toneAdvanced},
        {"mid", "Mid", 0.0, -10.0, 10.0, "dB", "Tone", toneAdvanced},
        {"treble", "Treble", 0.0, -10.0, 10.0, "dB", "Tone", toneAdvanced},
        {"presence", "Presence", 0.0, -10.0, 10.0, "dB", "Tone", toneAdvanced},
    };
    const std::vector<ParameterDescriptor> advancedRows{
        {"autoLevelInput", "Auto Level Input", 1.0, 0.0, 1.0, "toggle", "Advanced", true},
        {"autoLevelOutput", "Auto Level Output", 1.0, 0.0, 1.0, "toggle", "Advanced", true},
        {"calibrationInputLevel", "Cal Input", -18.0, -60.0, 24.0, "dB", "Advanced", true},
        {"calibrationOutputLevel", "Cal Output", -18.0, -60.0, 24.0, "dB", "Advanced", true},
    };
    // The amp puts the output level after the tone controls, the effect right after the input.
    definition.parameters.push_back(input);
    if (effectModel) {
        definition.parameters.push_back(output);
    }
    definition.parameters.insert(definition.parameters.end(), toneRows.begin(), toneRows.end());
    if (!effectModel) {
        definition.parameters.push_back(output);
    }
    definition.parameters.insert(definition.parameters.end(), advancedRows.begin(), advancedRows.end());
    return definition;
}

} // namespace

void RegisterOptimizedNAMAmpEffect() {
    platform::namcore::RegisterStandardFactories();
    EffectDefinition definition = OptimizedDefinition(false);
    definition.type = "49ea214c-91e6-41f9-bd27-ad6eec0ae90a";
    definition.aliases = {"amp_nam_optimized"};
    definition.name = "Neural Amp (NAM)";
    definition.description = "Neural Amp Modeler (NAM) with SIMD-optimized processing";
    definition.resourceFilterHint = {"amp", "full-rig"};
    EffectRegistry::Instance().Register(definition.type, definition,
                                        [] { return std::make_unique<OptimizedNAMAmpEffect>(); });
}

void RegisterOptimizedNAMFXEffect() {
    platform::namcore::RegisterStandardFactories();
    EffectDefinition definition = OptimizedDefinition(true);
    definition.type = "c3263344-65e4-4b7e-b102-ea625700e12f";
    definition.aliases = {"fx_nam"};
    definition.name = "Neural FX (NAM)";
    definition.description = "Neural FX Modeler (NAM) with SIMD-optimized processing";
    definition.resourceFilterHint = {"pedal"};
    EffectRegistry::Instance().Register(definition.type, definition,
                                        [] { return std::make_unique<OptimizedNAMFXEffect>(); });
}

} // namespace guitarfx
