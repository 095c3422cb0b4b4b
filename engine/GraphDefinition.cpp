/*
 * Holds the lookups and edits of the graph types, their two JSON forms and the path rules of
 * preset files. The public to_json and from_json functions choose a JsonForm and hand over to the
 * shared Write and Read helpers, so both forms keep the same keys. The preset form resolves type
 * ids through the registry and converts paths against a base folder; the plain form does neither.
 * Writers leave out most default values, and readers start from a fresh object, so an absent key
 * means its default. Readers do not check that edges name existing nodes.
 */
#include "engine/GraphDefinition.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/EffectRegistry.h"
#include "engine/JsonRead.h"
#include "engine/PathText.h"

namespace guitarfx {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kBlendTypeKey = "8a22c0f8-413b-42c1-b9ba-d543cf011d9e";

// The two JSON forms share keys and defaults; they differ only in these points.
struct JsonForm {
    bool plain = false; // composite inner graphs and global chains
    // Null in the plain form, so the binding helpers dereference it only after testing plain.
    const std::optional<fs::path>* baseFolder = nullptr; // preset form only
};

// Entries of another kind are skipped instead of throwing: {"gain": 3, "mode": "x"} stores only
// gain as 3.0. The map is added to, not cleared, so callers pass a fresh one.
void ReadNumberMap(const json& j, const char* key, std::map<std::string, double>& out) {
    const auto found = j.find(key);
    if (found == j.end() || !found->is_object()) {
        return;
    }
    for (const auto& [name, value] : found->items()) {
        if (value.is_number()) {
            out[name] = value.get<double>();
        }
    }
}

// A number or bool under a name is dropped, not turned into text.
void ReadStringMap(const json& j, const char* key, std::map<std::string, std::string>& out) {
    const auto found = j.find(key);
    if (found == j.end() || !found->is_object()) {
        return;
    }
    for (const auto& [name, value] : found->items()) {
        if (value.is_string()) {
            out[name] = value.get<std::string>();
        }
    }
}

// The fallback counts only when the first key is absent. An empty string under the first key still
// wins, and a null there throws.
std::string ReadTextWithFallback(const json& j, const char* key, const char* fallbackKey) {
    if (j.contains(key)) {
        return j.at(key).get<std::string>();
    }
    return j.value(fallbackKey, std::string());
}

void WriteBinding(json& j, const ResourceBinding& binding, const JsonForm& form) {
    j = json::object();
    if (!binding.resourceType.empty()) j["resourceType"] = binding.resourceType;
    if (!binding.resourceId.empty()) j["resourceId"] = binding.resourceId;
    if (!binding.filePath.empty()) {
        if (form.plain) {
            j["filePath"] = PathToUtf8(binding.filePath);
        } else {
            j["filePath"] = PathToGenericUtf8(MakePresetRelativePath(binding.filePath, *form.baseFolder));
        }
    }
    if (!binding.embeddedId.empty()) j["embeddedId"] = binding.embeddedId;
    if (!binding.parameterId.empty()) j["parameterId"] = binding.parameterId;
    // The optional keeps a value of 0 apart from no value, so 0 is still written.
    if (binding.parameterValue) j["parameterValue"] = *binding.parameterValue;
    if (!binding.parameters.empty()) j["parameters"] = binding.parameters;
}

void ReadBinding(const json& j, ResourceBinding& binding, const JsonForm& form) {
    // Clears what the binding held, or keys absent from the JSON would leave old values standing.
    binding = ResourceBinding{};
    binding.resourceType = ReadTextWithFallback(j, "resourceType", "type");
    binding.resourceId = ReadTextWithFallback(j, "resourceId", "id");
    binding.filePath = PathFromUtf8(j.value("filePath", std::string()));
    if (!form.plain) {
        binding.filePath = ResolvePresetRelativePath(binding.filePath, *form.baseFolder);
    }
    binding.embeddedId = j.value("embeddedId", std::string());
    binding.parameterId = j.value("parameterId", std::string());
    // A value of another kind is ignored here, while the text keys above throw on one.
    if (const auto value = j.find("parameterValue"); value != j.end() && value->is_number()) {
        binding.parameterValue = value->get<double>();
    }
    ReadNumberMap(j, "parameters", binding.parameters);
}

void WriteNode(json& j, const GraphNode& node, const JsonForm& form) {
    j = json::object();
    j["id"] = node.id;
    j["type"] = node.type;
    if (!node.category.empty()) j["category"] = node.category;
    if (!node.label.empty()) j["label"] = node.label;
    if (!node.enabled) j["enabled"] = false;
    if (!node.params.empty()) j["params"] = node.params;
    if (!node.config.empty()) j["config"] = node.config;
    // A blend node in a preset names its models through its blend, not its bindings.
    const bool blendOwnsResources = !form.plain && node.type == kBlendTypeKey && node.config.contains("blendId");
    if (!node.resources.empty() && !blendOwnsResources) {
        // An unset binding before a set one is written as {}: the bindings behind it keep their
        // index. Unset ones at the end are left out.
        const auto end = std::find_if(node.resources.rbegin(), node.resources.rend(),
                                      [](const ResourceBinding& binding) { return binding.IsSet(); })
                             .base();
        // The reverse search finds the last set binding and base() points just behind it. For
        // unset, set, unset it stops after index 1 and the array becomes [{}, {...}]. When none is
        // set, end equals begin and an empty array is written.
        json resources = json::array();
        for (auto binding = node.resources.begin(); binding != end; ++binding) {
            json entry = json::object();
            if (binding->IsSet())
                WriteBinding(entry, *binding, form);
            resources.push_back(std::move(entry));
        }
        j["resources"] = std::move(resources);
    }
}

void ReadNode(const json& j, GraphNode& node, const JsonForm& form) {
    node = GraphNode{};
    node.id = j.value("id", std::string());
    node.type = j.value("type", std::string());
    if (!form.plain) {
        // Presets may name a type by alias; from here on the node holds the registry key. An id
        // the registry does not know stays as written.
        node.type = EffectRegistry::Instance().ResolveTypeId(node.type);
    }
    node.category = j.value("category", std::string());
    node.label = ReadTextWithFallback(j, "label", "displayName");
    // "enabled" wins when both keys are present, and "bypassed" is its inverse. With neither, the
    // node stays enabled.
    if (j.contains("enabled")) {
        node.enabled = j.at("enabled").get<bool>();
    } else if (j.contains("bypassed")) {
        node.enabled = !j.at("bypassed").get<bool>();
    }
    ReadNumberMap(j, "params", node.params);
    ReadStringMap(j, "config", node.config);
    const auto resources = j.find("resources");
    if (resources != j.end() && resources->is_array()) {
        // An empty object still adds an unset binding, which is how the gaps written by WriteNode
        // keep the later bindings at their index.
        for (const auto& element : *resources) {
            if (element.is_object()) {
                ReadBinding(element, node.resources.emplace_back(), form);
            }
        }
    } else if (form.plain) {
        // A lone "resource" object is accepted only in the plain form, and only when "resources"
        // is not an array.
        const auto single = j.find("resource");
        if (single != j.end() && single->is_object()) {
            ReadBinding(*single, node.resources.emplace_back(), form);
        }
    }
}

void WriteEdge(json& j, const GraphEdge& edge, const JsonForm& form) {
    j = json::object();
    j["from"] = edge.from;
    j["to"] = edge.to;
    if (edge.fromPort != 0) j["fromPort"] = edge.fromPort;
    if (edge.toPort != 0) j["toPort"] = edge.toPort;
    // A gain of 1.0 is left out because ReadEdge supplies it. The plain form also drops tiny
    // rounding differences: 1.0 + 1e-13 is omitted there but written in the preset form.
    const bool differs = form.plain ? std::fabs(edge.gain - 1.0) > 1e-12 : (edge.gain < 1.0 || edge.gain > 1.0);
    if (differs) j["gain"] = edge.gain;
}

void ReadEdge(const json& j, GraphEdge& edge) {
    edge = GraphEdge{};
    edge.from = j.value("from", std::string());
    edge.to = j.value("to", std::string());
    edge.fromPort = detail::ReadInt32(j, "fromPort", 0);
    edge.toPort = detail::ReadInt32(j, "toPort", 0);
    edge.gain = j.value("gain", 1.0);
}

// Compares whole path elements, so a file named "a..b" does not count.
bool HasParentElement(const fs::path& path) {
    for (const auto& element : path) {
        if (element == "..") {
            return true;
        }
    }
    return false;
}

// Resolves links in the part of the path that exists. The error_code overload reports failure
// without throwing a filesystem error, and the fallback then normalizes the text alone.
fs::path WeaklyCanonicalOrNormal(const fs::path& path) {
    std::error_code error;
    auto canonical = fs::weakly_canonical(path, error);
    if (error) {
        return path.lexically_normal();
    }
    return canonical;
}

} // namespace

// A type and an id count only together, while a file path or an embedded id is enough alone.
// Parameter fields by themselves leave the binding unset.
bool ResourceBinding::IsSet() const {
    return (!resourceType.empty() && !resourceId.empty()) || !filePath.empty() || !embeddedId.empty();
}

GraphNode* GraphDefinition::FindNode(const std::string& id) {
    for (auto& node : nodes) {
        if (node.id == id) {
            return &node;
        }
    }
    return nullptr;
}

const GraphNode* GraphDefinition::FindNode(const std::string& id) const {
    // The non-const version only reads, so the cast changes nothing, and the result is const again
    // for the caller.
    return const_cast<GraphDefinition*>(this)->FindNode(id);
}

// The id is tried on all nodes before any type is compared, so a later node with the id beats an
// earlier one of the type.
GraphNode* GraphDefinition::FindNodeByIdOrType(const std::string& id, const std::string& type) {
    if (auto* node = FindNode(id)) {
        return node;
    }
    for (auto& node : nodes) {
        if (node.type == type) {
            return &node;
        }
    }
    return nullptr;
}

const GraphNode* GraphDefinition::FindNodeByIdOrType(const std::string& id, const std::string& type) const {
    return const_cast<GraphDefinition*>(this)->FindNodeByIdOrType(id, type);
}

bool GraphDefinition::HasContent() const { return !nodes.empty() || !edges.empty(); }

GraphNode* GraphDefinition::EnsureNode(const std::string& id, const std::string& type) {
    if (auto* node = FindNode(id)) {
        node->type = type;
        return node;
    }
    for (auto& node : nodes) {
        if (node.type != type) {
            continue;
        }
        // Copied before the rename, because the edges still carry the old id. Renaming "eq1" to
        // "global_eq" turns an edge to "eq1" into one to "global_eq"; without this the edge would
        // name no node.
        const std::string oldId = node.id;
        node.id = id;
        for (auto& edge : edges) {
            if (edge.from == oldId) edge.from = id;
            if (edge.to == oldId) edge.to = id;
        }
        return &node;
    }
    // The new node has neither parameters nor edges; both are left to the caller.
    auto& added = nodes.emplace_back();
    added.id = id;
    added.type = type;
    return &added;
}

void to_json(json& j, const ResourceBinding& binding, const std::optional<fs::path>& baseFolder) {
    WriteBinding(j, binding, JsonForm{false, &baseFolder});
}

void from_json(const json& j, ResourceBinding& binding, const std::optional<fs::path>& baseFolder) {
    ReadBinding(j, binding, JsonForm{false, &baseFolder});
}

void to_json(json& j, const GraphNode& node, const std::optional<fs::path>& baseFolder) {
    WriteNode(j, node, JsonForm{false, &baseFolder});
}

void from_json(const json& j, GraphNode& node, const std::optional<fs::path>& baseFolder) {
    ReadNode(j, node, JsonForm{false, &baseFolder});
}

// The default form has a null base folder, which WriteEdge does not use. It selects the exact gain
// comparison.
void to_json(json& j, const GraphEdge& edge) { WriteEdge(j, edge, JsonForm{}); }

void from_json(const json& j, GraphEdge& edge) { ReadEdge(j, edge); }

void to_json(json& j, const GraphDefinition& graph) {
    const JsonForm form{true, nullptr};
    json nodes = json::array();
    for (const auto& node : graph.nodes) {
        // emplace_back adds a null element and returns a reference to it, which the writer fills
        // before the array grows again.
        WriteNode(nodes.emplace_back(), node, form);
    }
    json edges = json::array();
    for (const auto& edge : graph.edges) {
        WriteEdge(edges.emplace_back(), edge, form);
    }
    j = json::object();
    j["nodes"] = std::move(nodes);
    j["edges"] = std::move(edges);
}

// Elements that are not objects are skipped, and a j without "nodes" and "edges" arrays gives an
// empty graph. A wrong kind inside an element throws, with the elements before it already stored.
void from_json(const json& j, GraphDefinition& graph) {
    const JsonForm form{true, nullptr};
    graph = GraphDefinition{};
    if (const auto nodes = j.find("nodes"); nodes != j.end() && nodes->is_array()) {
        for (const auto& element : *nodes) {
            if (element.is_object()) {
                ReadNode(element, graph.nodes.emplace_back(), form);
            }
        }
    }
    if (const auto edges = j.find("edges"); edges != j.end() && edges->is_array()) {
        for (const auto& element : *edges) {
            if (element.is_object()) {
                ReadEdge(element, graph.edges.emplace_back());
            }
        }
    }
}

// Only files under the base folder become relative. With base /presets/rock,
// /presets/rock/irs/a.wav becomes irs/a.wav, but /presets/irs/a.wav would need ".." and stays as
// it is.
fs::path MakePresetRelativePath(const fs::path& path, const std::optional<fs::path>& baseFolder) {
    if (path.empty() || !baseFolder) {
        return path;
    }
    // Both sides are resolved the same way, so a link in one of them does not hide a shared
    // folder. Paths with different roots give an empty result and fall through to the original.
    const auto relative = WeaklyCanonicalOrNormal(path).lexically_relative(WeaklyCanonicalOrNormal(*baseFolder));
    if (!relative.empty() && !relative.is_absolute() && !HasParentElement(relative)) {
        return relative;
    }
    return path;
}

// Joins irs/a.wav to /presets/rock as /presets/rock/irs/a.wav. A path with a ".." element is
// returned unresolved, even one such as irs/../a.wav that would stay inside the folder.
fs::path ResolvePresetRelativePath(const fs::path& path, const std::optional<fs::path>& baseFolder) {
    if (path.empty() || path.is_absolute() || !baseFolder || HasParentElement(path)) {
        return path;
    }
    return (*baseFolder / path).lexically_normal();
}

// True for the relative paths that ResolvePresetRelativePath leaves alone because of "..". An
// absolute path gives false even when it contains one.
bool ContainsParentReference(const fs::path& path) {
    return !path.empty() && !path.is_absolute() && HasParentElement(path);
}

} // namespace guitarfx
