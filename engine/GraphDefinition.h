#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace guitarfx {

inline constexpr const char* kInputNodeId = "__input__";
inline constexpr const char* kOutputNodeId = "__output__";
inline constexpr const char* kInputNodeType = "input";
inline constexpr const char* kOutputNodeType = "output";

// No effect takes more files than this; an index from the page beyond it would only grow the
// node's list (and the preset) by as many empty bindings.
inline constexpr std::int32_t kMaxNodeResourceBindings = 64;

// One resource of a node. The runtime resolves the file from resourceType/resourceId or filePath.
// An unset binding holds its index: the bindings behind it keep theirs, stored and played.
struct ResourceBinding {
    std::string resourceType;
    std::string resourceId;
    std::filesystem::path filePath;
    std::string embeddedId;
    std::string parameterId;
    std::optional<double> parameterValue;
    std::map<std::string, double> parameters;

    bool IsSet() const;
    bool operator==(const ResourceBinding&) const = default;
};

struct GraphNode {
    std::string id;
    std::string type; // a registry key, or "input"/"output"
    std::string category;
    std::string label;
    bool enabled = true;
    std::map<std::string, double> params;
    std::map<std::string, std::string> config;
    std::vector<ResourceBinding> resources; // slot order

    bool operator==(const GraphNode&) const = default;
};

struct GraphEdge {
    std::string from;
    std::string to;
    std::int32_t fromPort = 0;
    std::int32_t toPort = 0; // selects a mixer node's input 0..3
    double gain = 1.0;

    bool operator==(const GraphEdge&) const = default;
};

struct GraphDefinition {
    std::vector<GraphNode> nodes;
    std::vector<GraphEdge> edges;

    // First node with this id, or null; valid until the nodes vector changes.
    GraphNode* FindNode(const std::string& id);
    const GraphNode* FindNode(const std::string& id) const;
    // The node with this id, else the first node of this type, else null; exact comparisons.
    GraphNode* FindNodeByIdOrType(const std::string& id, const std::string& type);
    const GraphNode* FindNodeByIdOrType(const std::string& id, const std::string& type) const;

    // True when the graph has a node or an edge (edges without nodes count).
    bool HasContent() const;
    // The node with this id, given this type; else the first node of this type, renamed to the id
    // with the edges that named its old id following it; else a new enabled node at the end.
    // Creates no edge. The pointer is valid until the nodes vector changes.
    GraphNode* EnsureNode(const std::string& id, const std::string& type);

    bool operator==(const GraphDefinition&) const = default;
};

// Preset form: presets and scenes. Types are resolved through the registry on reading; file paths
// are made relative to the base folder (the preset file's folder) on writing and resolved against
// it on reading. Readers throw nlohmann::json::type_error on values of the wrong kind.
void to_json(nlohmann::json& j, const ResourceBinding& binding, const std::optional<std::filesystem::path>& baseFolder);
void from_json(const nlohmann::json& j, ResourceBinding& binding, const std::optional<std::filesystem::path>& baseFolder);
void to_json(nlohmann::json& j, const GraphNode& node, const std::optional<std::filesystem::path>& baseFolder);
void from_json(const nlohmann::json& j, GraphNode& node, const std::optional<std::filesystem::path>& baseFolder);
void to_json(nlohmann::json& j, const GraphEdge& edge);
void from_json(const nlohmann::json& j, GraphEdge& edge);

// Plain form: composite inner graphs and the global chains. Types stay as written, paths as stored.
void to_json(nlohmann::json& j, const GraphDefinition& graph);
void from_json(const nlohmann::json& j, GraphDefinition& graph);

// Path rules of preset files.
std::filesystem::path MakePresetRelativePath(const std::filesystem::path& path,
                                             const std::optional<std::filesystem::path>& baseFolder);
std::filesystem::path ResolvePresetRelativePath(const std::filesystem::path& path,
                                                const std::optional<std::filesystem::path>& baseFolder);
bool ContainsParentReference(const std::filesystem::path& path);

} // namespace guitarfx
