/*
 * Converts composite effect definitions, with their exposed parameters and resources, to and from
 * JSON. Writers leave out certain members that are empty or at their default, and readers fill in
 * the same defaults, so the short form reads back equal. The definition's converters call those of
 * the inner graph and the exposed items. Layout is held as text in memory but as a nested value in
 * the document, so it is parsed on writing and dumped on reading, under the same depth limit both
 * ways.
 */
#include "engine/CompositeEffectDefinition.h"

#include <nlohmann/json.hpp>

#include "engine/JsonRead.h"

namespace guitarfx {

using nlohmann::json;

namespace {

// Members that are only used when they have the right kind; a wrong kind reads as absent.
template <typename Element, typename Read>
void ReadObjectArray(const json& j, const char* key, std::vector<Element>& out, Read read) {
    // Elements that are not objects are skipped and the rest keep their order. Each element is
    // appended before it is read, so a throwing read leaves a partly filled one in out; the
    // definition reader passes members of a local object that is then discarded.
    const auto found = j.find(key);
    if (found == j.end() || !found->is_array()) {
        return;
    }
    for (const auto& element : *found) {
        if (element.is_object()) {
            read(element, out.emplace_back());
        }
    }
}

} // namespace

// Reading does not enforce this: an empty JSON object reads without error into a definition that
// is not usable.
bool CompositeEffectDefinition::IsUsable() const { return !id.empty() && !name.empty() && !innerGraph.nodes.empty(); }

std::string CompositeEffectDefinition::RegistryKey() const { return kCompositeTypePrefix + id; }

void to_json(json& j, const ExposedParameter& parameter) {
    j = json::object();
    j["paramId"] = parameter.paramId;
    j["displayName"] = parameter.displayName;
    j["nodeId"] = parameter.nodeId;
    j["nodeParamKey"] = parameter.nodeParamKey;
    j["minValue"] = parameter.minValue;
    j["maxValue"] = parameter.maxValue;
    j["defaultValue"] = parameter.defaultValue;
    if (!parameter.unit.empty()) j["unit"] = parameter.unit;
    // Left out when linear, which is the value the reader assumes for a missing curve.
    if (parameter.curve != "linear") j["curve"] = parameter.curve;
}

void from_json(const json& j, ExposedParameter& parameter) {
    detail::RequireObject(j);
    // Resets first, so nothing of a reused target survives. If a later member has the wrong kind,
    // the target is left partly filled.
    parameter = ExposedParameter{};
    parameter.paramId = j.value("paramId", std::string());
    parameter.displayName = j.value("displayName", std::string());
    parameter.nodeId = j.value("nodeId", std::string());
    parameter.nodeParamKey = j.value("nodeParamKey", std::string());
    parameter.minValue = detail::ReadDouble(j, "minValue", 0.0);
    parameter.maxValue = detail::ReadDouble(j, "maxValue", 1.0);
    parameter.defaultValue = detail::ReadDouble(j, "defaultValue", 0.0);
    parameter.unit = j.value("unit", std::string());
    parameter.curve = j.value("curve", std::string("linear"));
}

void to_json(json& j, const ExposedResource& resource) {
    j = json::object();
    j["resourceId"] = resource.resourceId;
    j["displayName"] = resource.displayName;
    j["nodeId"] = resource.nodeId;
    j["resourceType"] = resource.resourceType;
    j["resourceIndex"] = resource.resourceIndex;
    j["allowBrowseFile"] = resource.allowBrowseFile;
    if (!resource.parameterId.empty()) j["parameterId"] = resource.parameterId;
    // Tests for presence and not for the number, so a value of 0 is written too.
    if (resource.parameterValue) j["parameterValue"] = *resource.parameterValue;
}

void from_json(const json& j, ExposedResource& resource) {
    detail::RequireObject(j);
    resource = ExposedResource{};
    resource.resourceId = j.value("resourceId", std::string());
    resource.displayName = j.value("displayName", std::string());
    resource.nodeId = j.value("nodeId", std::string());
    resource.resourceType = j.value("resourceType", std::string());
    resource.resourceIndex = detail::ReadInt32(j, "resourceIndex", 0);
    resource.allowBrowseFile = j.value("allowBrowseFile", true);
    resource.parameterId = j.value("parameterId", std::string());
    // A value that is not a number leaves the optional empty, whereas a wrong kind in the string
    // members above throws.
    if (const auto value = j.find("parameterValue"); value != j.end() && value->is_number()) {
        resource.parameterValue = value->get<double>();
    }
}

void to_json(json& j, const CompositeEffectDefinition& definition) {
    j = json::object();
    j["id"] = definition.id;
    j["name"] = definition.name;
    j["category"] = definition.category;
    if (!definition.description.empty()) j["description"] = definition.description;
    if (!definition.author.empty()) j["author"] = definition.author;
    if (!definition.tags.empty()) j["tags"] = definition.tags;
    j["version"] = definition.version;
    j["innerGraph"] = definition.innerGraph;
    j["exposedParams"] = definition.exposedParams; // written even when empty
    if (!definition.exposedResources.empty()) j["exposedResources"] = definition.exposedResources;
    if (!definition.layout.empty()) {
        // Layout text that does not parse is left out rather than written as a string.
        json layout = json::parse(definition.layout, nullptr, false);
        // Uses the reader's limit, so a layout written here is not refused for its depth when read
        // back.
        if (!layout.is_discarded() && !detail::IsNestedDeeperThan(layout, kMaxLayoutDepth)) {
            j["layout"] = std::move(layout);
        }
    }
    if (!definition.createdAt.empty()) j["createdAt"] = definition.createdAt;
    if (!definition.modifiedAt.empty()) j["modifiedAt"] = definition.modifiedAt;
}

void from_json(const json& j, CompositeEffectDefinition& definition) {
    detail::RequireObject(j);
    CompositeEffectDefinition read;
    read.id = j.value("id", std::string());
    read.name = j.value("name", std::string());
    read.category = j.value("category", std::string());
    read.description = j.value("description", std::string());
    read.author = j.value("author", std::string());
    // Only strings are kept: ["a", 3, "b"] gives the tags a and b. Anything other than an array
    // reads as no tags.
    if (const auto tags = j.find("tags"); tags != j.end() && tags->is_array()) {
        for (const auto& tag : *tags) {
            if (tag.is_string()) {
                read.tags.push_back(tag.get<std::string>());
            }
        }
    }
    read.version = detail::ReadInt32(j, "version", 1);
    // Without an object here the inner graph stays empty, and IsUsable then answers false.
    if (const auto graph = j.find("innerGraph"); graph != j.end() && graph->is_object()) {
        from_json(*graph, read.innerGraph);
    }
    ReadObjectArray(j, "exposedParams", read.exposedParams,
                    [](const json& element, ExposedParameter& parameter) { from_json(element, parameter); });
    ReadObjectArray(j, "exposedResources", read.exposedResources,
                    [](const json& element, ExposedResource& resource) { from_json(element, resource); });
    if (const auto layout = j.find("layout"); layout != j.end()) {
        if (detail::IsNestedDeeperThan(*layout, kMaxLayoutDepth)) {
            // Too deep a layout fails the whole read instead of being dropped. It is thrown as a
            // type_error so that callers already catching that for wrong kinds handle it as well.
            throw json::type_error::create(302, "\"layout\" is nested too deeply", &*layout);
        }
        // Any kind of value is kept as its JSON text: a null layout becomes the four letters null
        // and is written back as null.
        read.layout = layout->dump();
    }
    read.createdAt = j.value("createdAt", std::string());
    read.modifiedAt = j.value("modifiedAt", std::string());
    // Assigned only once the whole document has been read: a failed read leaves the target as it was.
    definition = std::move(read);
}

} // namespace guitarfx
