/*
 * Loads a single model file for the node and registers the node with its parameter rows.
 * LoadResource reports each failure on standard error and returns false, while audio processing
 * and level settings come from the NamModelNode base.
 */
#include "nam/NAMAmpEffect.h"

#include <iostream>
#include <memory>

#include "effects/dsp/ParameterRow.h"

namespace guitarfx {

bool NAMAmpEffect::LoadResource(const std::filesystem::path& path) {
    const std::string quoted = QuotedPath(path);
    try {
        std::error_code error;
        // The overload with an error code does not throw, so a path that cannot be queried is
        // reported as not found.
        if (!std::filesystem::exists(path, error)) {
            std::cerr << "[NAMAmpEffect] ERROR: Model file not found: " << quoted << std::endl;
            return false;
        }
        // Loading into a local slot keeps the current model untouched until the new one is
        // complete. ModelLoaded comes after the move, when the member already holds the new model.
        NamModelSlot loaded;
        if (!loaded.Load(path, false, sampleRate, maxBlockSize)) {
            std::cerr << "[NAMAmpEffect] ERROR: Failed to parse NAM model file: " << quoted << std::endl;
            return false;
        }
        model = std::move(loaded); // the old model goes only now
        ModelLoaded(path);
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

void RegisterNAMAmpEffect() {
    EffectDefinition definition = NeuralNodeDefinition("2eb53b40-6139-4696-8820-387ac56ffa91", "amp_nam", "Neural Amp",
                                                       "Neural Amp Modeler - AI-trained amp simulation");
    definition.parameters = {
        MakeParameterRow("inputGain", "Input", 0.0, -24.0, 24.0, "dB"),
        MakeParameterRow("outputGain", "Output", 0.0, -24.0, 24.0, "dB"),
        MakeParameterRow("autoLevelInput", "Auto Level Input", 1.0, 0.0, 1.0, "toggle"),
        MakeParameterRow("autoLevelOutput", "Auto Level Output", 1.0, 0.0, 1.0, "toggle"),
        MakeParameterRow("calibrationInputLevel", "Cal Input", -18.0, -60.0, 24.0, "dB"),
        MakeParameterRow("calibrationOutputLevel", "Cal Output", -18.0, -60.0, 24.0, "dB"),
    };
    // Skips the two gain rows and marks the level rows as advanced. The index depends on the row
    // order above, so a basic row has to go before index 2 and raise it.
    for (std::size_t i = 2; i < definition.parameters.size(); ++i) {
        definition.parameters[i].advanced = true;
    }
    RegisterNeuralNode(definition, [] { return std::make_unique<NAMAmpEffect>(); });
}

} // namespace guitarfx
