#pragma once

#include <filesystem>
#include <string>

#include "nam/NamModelNode.h"

namespace guitarfx {

// Runs one ".nam" model through the model library layer only, with the input and output gains and
// the level compensation of the optimized node, and no tone stack. A model that cannot be loaded is
// reported on standard error and the previous one keeps playing.
class NAMAmpEffect : public NamModelNode {
public:
    NAMAmpEffect() : NamModelNode("NAMAmpEffect", false) {}

    bool LoadResource(const std::filesystem::path& path) override;
    std::string GetTypeId() const override { return "amp_nam"; }
};

void RegisterNAMAmpEffect();

} // namespace guitarfx
