/*
 * Loads models for two neural nodes and registers both with their parameters. SetConfig changes
 * the loader preference and reloads, LoadResource turns loading errors into a plain false, and the
 * register functions pair a definition with a factory for new nodes.
 */
#include "nam/OptimizedNAMAmpEffect.h"

#include <iostream>
#include <memory>

namespace guitarfx {

void OptimizedNAMAmpEffect::SetConfig(const std::string& key, const std::string& value) {
    if (key != "useOptimized") {
        NamModelNode::SetConfig(key, value);
        return;
    }
    preferOptimized = ParseConfigFlag(value);
    // The preference takes effect only while a model is being loaded, so a model already in use
    // has to be loaded again.
    if (!modelPath.empty()) {
        LoadResource(modelPath);
    }
}

bool OptimizedNAMAmpEffect::LoadResource(const std::filesystem::path& path) {
    model.Release();
    try {
        if (!model.Load(path, preferOptimized, sampleRate, maxBlockSize)) {
            return false;
        }
        ModelLoaded(path);
        // An unsupported model is logged below, while other exceptions are swallowed; both end in
        // the release at the bottom.
        return true;
    } catch (const platform::namcore::UnsupportedModelError& unsupported) {
        std::cerr << "[OptimizedNAMAmpEffect] ERROR: unsupported model " << QuotedPath(path) << ": "
                  << unsupported.what() << std::endl;
    } catch (...) {
    }
    // Needed when the exception came after the slot had its model, for example from ModelLoaded: a
    // failed load must not leave one running.
    model.Release();
    return false;
}

namespace {

// The amp puts the output level after the tone controls, the effect right after the input; the
// effect's tone controls are advanced ones.
std::vector<ParameterDescriptor> OptimizedParameterRows(bool effectModel) {
    const ParameterDescriptor input{"inputGain", "Input", 0.0, -24.0, 24.0, "dB", "Level", false};
    const ParameterDescriptor output{"outputGain", "Output", 0.0, -24.0, 24.0, "dB", "Level", false};
    std::vector<ParameterDescriptor> rows{input};
    if (effectModel) {
        rows.push_back(output);
    }
    // Taken by value, so the advanced flag is set on a copy and not on the shared tone
    // descriptors.
    for (ParameterDescriptor tone : NamModelNode::ToneParameters().Descriptors()) {
        tone.advanced = effectModel;
        rows.push_back(tone);
    }
    if (!effectModel) {
        rows.push_back(output);
    }
    rows.insert(rows.end(), {
                                {"autoLevelInput", "Auto Level Input", 1.0, 0.0, 1.0, "toggle", "Advanced", true},
                                {"autoLevelOutput", "Auto Level Output", 1.0, 0.0, 1.0, "toggle", "Advanced", true},
                                {"calibrationInputLevel", "Cal Input", -18.0, -60.0, 24.0, "dB", "Advanced", true},
                                {"calibrationOutputLevel", "Cal Output", -18.0, -60.0, 24.0, "dB", "Advanced", true},
                            });
    return rows;
}

} // namespace

void RegisterOptimizedNAMAmpEffect() {
    EffectDefinition definition =
        NeuralNodeDefinition("49ea214c-91e6-41f9-bd27-ad6eec0ae90a", "amp_nam_optimized", "Neural Amp (NAM)",
                             "Neural Amp Modeler (NAM) with SIMD-optimized processing");
    definition.parameters = OptimizedParameterRows(false);
    definition.resourceFilterHint = {"amp", "full-rig"};
    // The lambda builds a new node at each call. Its GetTypeId returns the same id as the
    // definition above, so change the two together.
    RegisterNeuralNode(definition, [] { return std::make_unique<OptimizedNAMAmpEffect>(); });
}

// Differs from the amp in its ids, row order and resource hints; the processing is inherited
// unchanged.
void RegisterOptimizedNAMFXEffect() {
    EffectDefinition definition =
        NeuralNodeDefinition("c3263344-65e4-4b7e-b102-ea625700e12f", "fx_nam", "Neural FX (NAM)",
                             "Neural FX Modeler (NAM) with SIMD-optimized processing");
    definition.parameters = OptimizedParameterRows(true);
    definition.resourceFilterHint = {"pedal"};
    RegisterNeuralNode(definition, [] { return std::make_unique<OptimizedNAMFXEffect>(); });
}

} // namespace guitarfx
