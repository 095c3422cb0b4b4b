/*
 * Fills multi-model blend nodes with the resource bindings that a stored blend definition
 * describes. ResolveBlendNodesInGraph looks up the blend for a node and passes it to
 * ApplyBlendDefinition, which reads either detailed mappings, converted by MappingBinding, or a
 * plain list of model ids. The shape of the blend is checked before the node is touched, so a
 * rejected one leaves it as it was. Absent or wrongly typed optional members fall back to defaults
 * instead of throwing.
 */
#include "library/BlendResolution.h"

#include <optional>

#include "engine/MultiPresetMixer.h"
#include "storage/BlendLibrary.h"

namespace guitarfx {

using nlohmann::json;

namespace {

// Returns a reference into the object, or to a static null that outlives the call, so the object
// must outlive the result.
const json& MemberOrNull(const json& object, const char* key) {
    static const json null;
    const auto found = object.find(key);
    return found == object.end() ? null : *found;
}

std::string TextOr(const json& object, const char* key, const std::string& fallback) {
    const json& value = MemberOrNull(object, key);
    return value.is_string() ? value.get<std::string>() : fallback;
}

bool IsNonEmptyArray(const json& value) { return value.is_array() && !value.empty(); }

// Models spread evenly over 0..1 by their place in the list.
std::optional<double> EvenPosition(std::size_t index, std::size_t count) {
    // A lone model has no range to spread over, and count - 1 would be a zero divisor. Three
    // models get 0, 0.5 and 1.
    if (count < 2) {
        return std::nullopt;
    }
    return static_cast<double>(index) / static_cast<double>(count - 1);
}

std::optional<ResourceBinding> MappingBinding(const json& mapping, std::size_t index, std::size_t count) {
    if (!mapping.is_object()) {
        return std::nullopt;
    }
    const std::string id = TextOr(mapping, "id", "");
    if (id.empty()) {
        return std::nullopt;
    }
    ResourceBinding binding;
    binding.resourceType = "nam";
    binding.resourceId = id;
    binding.parameterId = TextOr(mapping, "parameterId", "");
    const json& value = MemberOrNull(mapping, "parameterValue");
    // An explicit number wins over the even spread.
    binding.parameterValue = value.is_number() ? std::optional<double>(value.get<double>()) : EvenPosition(index, count);
    if (const json& parameters = MemberOrNull(mapping, "parameters"); parameters.is_object()) {
        for (const auto& [key, parameter] : parameters.items()) {
            if (parameter.is_number()) {
                binding.parameters[key] = parameter.get<double>();
            }
        }
    }
    // A single parameter is turned into a one-entry map: the second of three mappings, with
    // parameterId "gain" and no value, yields gain = 0.5.
    if (binding.parameters.empty() && !binding.parameterId.empty() && binding.parameterValue) {
        binding.parameters[binding.parameterId] = *binding.parameterValue;
    } else {
        binding.parameterValue = 0.0;
    }
    return binding;
}

} // namespace

bool ApplyBlendDefinition(GraphNode& node, const json& blend) {
    if (!blend.is_object()) {
        return false;
    }
    const json& mappings = MemberOrNull(blend, "modelMappings");
    const json& models = MemberOrNull(blend, "models");
    if (!IsNonEmptyArray(mappings) && !IsNonEmptyArray(models)) {
        return false;
    }
    // Old bindings are dropped even if no entry below yields a new one.
    node.resources.clear();
    if (IsNonEmptyArray(mappings)) {
        for (std::size_t i = 0; i < mappings.size(); ++i) {
            if (auto binding = MappingBinding(mappings[i], i, mappings.size())) {
                node.resources.push_back(std::move(*binding));
            }
        }
    } else {
        for (std::size_t i = 0; i < models.size(); ++i) {
            if (!models[i].is_string()) {
                continue;
            }
            ResourceBinding binding;
            binding.resourceType = "nam";
            binding.resourceId = models[i].get<std::string>();
            // Skipped entries still count towards the spacing, so "a", 5, "b" gives a 0 and b 1.
            binding.parameterValue = EvenPosition(i, models.size()).value_or(0.0);
            node.resources.push_back(std::move(binding));
        }
    }
    node.config["blendMode"] = TextOr(blend, "blendMode", "interpolate");
    if (node.label.empty()) {
        node.label = TextOr(blend, "name", "");
    }
    return true;
}

void ResolveBlendNodesInGraph(GraphDefinition& graph, const json& blendList) {
    if (!blendList.is_array()) {
        return;
    }
    for (GraphNode& node : graph.nodes) {
        if (node.type != kNamBlendTypeKey) {
            continue;
        }
        const auto blendId = node.config.find("blendId");
        if (blendId == node.config.end() || blendId->second.empty()) {
            continue;
        }
        // The result is ignored on purpose: a lookup that yields no usable blend leaves the node's
        // present bindings in place.
        ApplyBlendDefinition(node, FindBlendDefinition(blendList, blendId->second));
    }
}

} // namespace guitarfx
