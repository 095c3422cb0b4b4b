#include "nam/NAMAmpEffect.h"

#include <cmath>
#include <iostream>
#include <memory>

#include "effects/dsp/ParameterRow.h"
#include "engine/EffectRegistry.h"
#include "engine/SignalHygiene.h"
#include "nam/NamBlockHelpers.h"

namespace guitarfx {

NAMAmpEffect::NAMAmpEffect()
    : monoBuffer(static_cast<std::size_t>(maxBlockSize), 0.0f),
      modelOutput(static_cast<std::size_t>(maxBlockSize), 0.0f),
      blockSettings(std::make_unique<BlockSettings>()) {}

void NAMAmpEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    maxBlockSize = NodeBlockSize(newMaxBlockSize);
    prepared = true;
    monoBuffer.assign(static_cast<std::size_t>(maxBlockSize), 0.0f);
    modelOutput.assign(static_cast<std::size_t>(maxBlockSize), 0.0f);
    if (model.HasModel()) {
        model.Reset(sampleRate, maxBlockSize);
        CheckSampleRate();
    }
}

void NAMAmpEffect::Reset() {
    model.ResetState();
    std::fill(monoBuffer.begin(), monoBuffer.end(), 0.0f);
    std::fill(modelOutput.begin(), modelOutput.end(), 0.0f);
}

void NAMAmpEffect::SetParameter(const std::string& key, double value) {
    if (levels.SetParameter(key, value)) {
        PublishSettings();
    } else if (key == "enabled") {
        modelEnabled = value > 0.5;
        PublishSettings();
    }
}

void NAMAmpEffect::SetConfig(const std::string& key, const std::string& value) {
    if (levels.SetConfig(key, value)) {
        PublishSettings();
    }
}

double NAMAmpEffect::GetParameter(const std::string& key) const {
    if (const auto level = levels.GetParameter(key)) {
        return *level;
    }
    if (key == "enabled") {
        return modelEnabled ? 1.0 : 0.0;
    }
    return 0.0;
}

bool NAMAmpEffect::LoadResource(const std::filesystem::path& path) {
    const std::string quoted = QuotedPath(path);
    try {
        std::error_code error;
        if (!std::filesystem::exists(path, error)) {
            std::cerr << "[NAMAmpEffect] ERROR: Model file not found: " << quoted << std::endl;
            return false;
        }
        NamModelSlot loaded;
        if (!loaded.Load(path, false, sampleRate, maxBlockSize)) {
            std::cerr << "[NAMAmpEffect] ERROR: Failed to parse NAM model file: " << quoted << std::endl;
            return false;
        }
        model = std::move(loaded); // the old model goes only now
        modelPath = path;
        sampleRateMismatch = false; // a new model warns once of its own mismatch
        CheckSampleRate();
        levels.SetModelLevels(model.Levels());
        PublishSettings();
        return true;
    } catch (const platform::namcore::UnsupportedModelError& unsupported) {
        std::cerr << "[NAMAmpEffect] ERROR: unsupported model " << quoted << ": " << unsupported.what() << std::endl;
    } catch (const std::exception& exception) {
        std::cerr << "[NAMAmpEffect] ERROR: Exception loading model " << quoted << ": " << exception.what()
                  << std::endl;
    } catch (...) {
        std::cerr << "[NAMAmpEffect] ERROR: Unknown exception loading model " << quoted << std::endl;
    }
    return false;
}

void NAMAmpEffect::CheckSampleRate() {
    sampleRateMismatch =
        WarnOnceOnSampleRateMismatch("NAMAmpEffect", model.ExpectedSampleRate(), sampleRate, prepared, sampleRateMismatch);
}

void NAMAmpEffect::PublishSettings() {
    auto settings = std::make_unique<BlockSettings>();
    settings->totalInputGain = levels.TotalInputGain();
    settings->totalOutputGain = levels.TotalOutputGain();
    settings->modelEnabled = modelEnabled;
    blockSettings.Publish(std::move(settings));
}

void NAMAmpEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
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
        modelOutput[static_cast<std::size_t>(i)] *= outputGain;
    }
    CopyToOutputs(output, modelOutput.data(), n);
}

void RegisterNAMAmpEffect() {
    platform::namcore::RegisterStandardFactories();
    EffectDefinition definition;
    definition.type = "2eb53b40-6139-4696-8820-387ac56ffa91";
    definition.aliases = {"amp_nam"};
    definition.name = "Neural Amp";
    definition.category = "amp";
    definition.description = "Neural Amp Modeler - AI-trained amp simulation";
    definition.requiresResource = true;
    definition.resourceType = "nam";
    definition.parameters = {
        MakeParameterRow("inputGain", "Input", 0.0, -24.0, 24.0, "dB"),
        MakeParameterRow("outputGain", "Output", 0.0, -24.0, 24.0, "dB"),
        MakeParameterRow("autoLevelInput", "Auto Level Input", 1.0, 0.0, 1.0, "toggle"),
        MakeParameterRow("autoLevelOutput", "Auto Level Output", 1.0, 0.0, 1.0, "toggle"),
        MakeParameterRow("calibrationInputLevel", "Cal Input", -18.0, -60.0, 24.0, "dB"),
        MakeParameterRow("calibrationOutputLevel", "Cal Output", -18.0, -60.0, 24.0, "dB"),
    };
    for (std::size_t i = 2; i < definition.parameters.size(); ++i) {
        definition.parameters[i].advanced = true;
    }
    EffectRegistry::Instance().Register(definition.type, definition, [] { return std::make_unique<NAMAmpEffect>(); });
}

} // namespace guitarfx
