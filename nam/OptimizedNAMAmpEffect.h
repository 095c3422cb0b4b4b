#pragma once

#include <filesystem>
#include <string>

#include "nam/NamModelNode.h"

namespace guitarfx {

// Runs one ".nam" model on the mono sum of its input: the own optimized inference first, the model
// library layer for files the own loader declines. Around the model: input and output gain, the
// level compensation toward -18 dB, and after it a four-band tone stack (bass, mid, treble,
// presence) in double precision.
class OptimizedNAMAmpEffect : public NamModelNode {
public:
    OptimizedNAMAmpEffect() : NamModelNode("OptimizedNAMAmpEffect", true) {}

    void SetConfig(const std::string& key, const std::string& value) override;
    bool LoadResource(const std::filesystem::path& path) override;
    std::string GetTypeId() const override { return "amp_nam_optimized"; }

    bool IsUsingOptimized() const { return model.UsingOptimized(); }

private:
    bool preferOptimized = true;
};

// The same node behind the effect-model definition.
class OptimizedNAMFXEffect : public OptimizedNAMAmpEffect {
public:
    std::string GetTypeId() const override { return "fx_nam"; }
};

void RegisterOptimizedNAMAmpEffect();
void RegisterOptimizedNAMFXEffect();

} // namespace guitarfx
