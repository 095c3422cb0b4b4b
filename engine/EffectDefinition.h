#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/EffectProcessor.h"

namespace guitarfx {

struct ParameterDescriptor {
    std::string key;
    std::string name;
    double defaultValue = 0.0;
    double min = 0.0;
    double max = 0.0;
    std::string unit;
    std::string group;
    bool advanced = false;
    double step = 0.0; // 0 = continuous
    std::vector<std::string> labels; // choice labels; the value is the label's index
};

struct EffectDefinition {
    std::string type; // registry key: a UUID text, or "composite:" + id
    std::string name;
    std::string category;
    std::string description;
    bool requiresResource = false;
    bool requiresTempo = false;
    std::string resourceType; // "nam", "ir" or empty
    std::vector<std::string> resourceFilterHint;
    std::vector<ParameterDescriptor> parameters;
    std::vector<std::string> aliases;
};

using EffectFactory = std::function<std::unique_ptr<EffectProcessor>()>;

} // namespace guitarfx
