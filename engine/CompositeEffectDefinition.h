#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/GraphDefinition.h"

namespace guitarfx {

inline constexpr const char* kCompositeTypePrefix = "composite:";

// A composite parameter, mapped one to one onto a parameter of one inner node.
struct ExposedParameter {
    std::string paramId;
    std::string displayName;
    std::string nodeId;
    std::string nodeParamKey;
    double minValue = 0.0;
    double maxValue = 1.0;
    double defaultValue = 0.0; // also what the processor answers when asked
    std::string unit;
    std::string curve = "linear"; // kept for the page; never applied
};

// A composite resource slot, delivered to one inner node.
struct ExposedResource {
    std::string resourceId;
    std::string displayName;
    std::string nodeId;
    std::string resourceType; // fills a binding that names none
    std::int32_t resourceIndex = 0; // the page's count; delivery goes by position
    bool allowBrowseFile = true;
    std::string parameterId; // fills a binding that names none
    std::optional<double> parameterValue; // fills a binding that has none
};

// An effect made of an inner graph. Copied by value: the library, each registered factory and
// each processor keep their own copy.
struct CompositeEffectDefinition {
    std::string id;
    std::string name;
    std::string category;
    std::string description;
    std::string author;
    std::vector<std::string> tags;
    std::int32_t version = 1; // as stored; not interpreted
    GraphDefinition innerGraph;
    std::vector<ExposedParameter> exposedParams;
    std::vector<ExposedResource> exposedResources;
    std::string layout; // the page's layout data as compact JSON text
    std::string createdAt;
    std::string modifiedAt;

    // Id and name present and at least one inner node.
    bool IsUsable() const;
    // "composite:" + id, the key it registers under.
    std::string RegistryKey() const;
};

// The page's layout data nests a few levels; writing a value nests as deep as it does, so a deeper
// layout is refused on reading and left out on writing. Below kMaxJsonNesting with room for the
// definition and the message around it, so a layout the page may send is also one a stored
// definition file may hold.
inline constexpr std::size_t kMaxLayoutDepth = 60;

// Readers throw nlohmann::json::type_error for a value of the wrong kind (and for a document that
// is not an object), except where a member is only used when it has the right kind.
void to_json(nlohmann::json& j, const ExposedParameter& parameter);
void from_json(const nlohmann::json& j, ExposedParameter& parameter);
void to_json(nlohmann::json& j, const ExposedResource& resource);
void from_json(const nlohmann::json& j, ExposedResource& resource);
void to_json(nlohmann::json& j, const CompositeEffectDefinition& definition);
void from_json(const nlohmann::json& j, CompositeEffectDefinition& definition);

} // namespace guitarfx
