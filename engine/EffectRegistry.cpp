/*
 * Stores effect types in four maps that share one registry key: the definition, the factory, an
 * optional inner graph, and aliases that point back at the key. Register fills them together and
 * Unregister empties them together, both by the exact key. Lookups by id go through ResolveTypeId
 * first, so an alias and its key reach the same entry. The catalog queries walk the definitions
 * and return copies in key order.
 */
#include "engine/EffectRegistry.h"

#include <algorithm>

namespace guitarfx {

EffectRegistry& EffectRegistry::Instance() {
    static EffectRegistry registry;
    return registry;
}

// Registering a key again replaces its definition and factory. An alias that another key already
// holds moves to this one, because the last writer wins.
void EffectRegistry::Register(const std::string& key, const EffectDefinition& definition,
                              EffectFactory factory, std::shared_ptr<const GraphDefinition> innerGraph) {
    definitions[key] = definition;
    factories[key] = std::move(factory);
    if (innerGraph != nullptr) {
        innerGraphs[key] = std::move(innerGraph);
    } else {
        // A type registered again without a graph must not keep the one from its earlier
        // registration, or FindInnerGraph would still report it as composite.
        innerGraphs.erase(key);
    }
    for (const auto& alias : definition.aliases) {
        aliases[alias] = key;
    }
}

// Takes the key itself, not an alias: ids are not resolved here.
void EffectRegistry::Unregister(const std::string& key) {
    // The map is keyed by alias, so the entries to drop are found by their target. One left behind
    // would resolve to a key with no factory.
    std::erase_if(aliases, [&](const auto& entry) { return entry.second == key; });
    definitions.erase(key);
    factories.erase(key);
    innerGraphs.erase(key);
}

// Follows one step only, and an alias wins over a key of the same text. An unknown id comes back
// unchanged.
std::string EffectRegistry::ResolveTypeId(const std::string& id) const {
    const auto found = aliases.find(id);
    return found != aliases.end() ? found->second : id;
}

std::unique_ptr<EffectProcessor> EffectRegistry::CreateProcessor(const std::string& id) const {
    const auto found = factories.find(ResolveTypeId(id));
    if (found == factories.end()) {
        return MakePassthroughProcessor();
    }
    return found->second(); // an empty factory raises std::bad_function_call
}

bool EffectRegistry::HasType(const std::string& id) const {
    return factories.contains(ResolveTypeId(id));
}

std::optional<EffectDefinition> EffectRegistry::GetDefinition(const std::string& id) const {
    const auto found = definitions.find(ResolveTypeId(id));
    if (found == definitions.end()) {
        return std::nullopt;
    }
    return found->second;
}

const GraphDefinition* EffectRegistry::FindInnerGraph(const std::string& id) const {
    const auto found = innerGraphs.find(ResolveTypeId(id));
    return found != innerGraphs.end() ? found->second.get() : nullptr;
}

std::vector<EffectDefinition> EffectRegistry::GetCatalog() const {
    std::vector<EffectDefinition> catalog;
    catalog.reserve(definitions.size());
    for (const auto& [key, definition] : definitions) {
        catalog.push_back(definition);
    }
    return catalog;
}

std::vector<EffectDefinition> EffectRegistry::GetDefinitionsByCategory(const std::string& category) const {
    std::vector<EffectDefinition> result;
    for (const auto& [key, definition] : definitions) {
        if (definition.category == category) {
            result.push_back(definition);
        }
    }
    return result;
}

std::vector<std::string> EffectRegistry::GetCategories() const {
    std::vector<std::string> categories;
    for (const auto& [key, definition] : definitions) {
        // The linear search keeps categories in order of first appearance by key: "eq",
        // "dynamics", "eq" gives "eq", "dynamics".
        if (std::find(categories.begin(), categories.end(), definition.category) == categories.end()) {
            categories.push_back(definition.category);
        }
    }
    return categories;
}

// A label's position is its index, so "1/4" is 4 and "1/8" is 7; inserting one shifts those behind
// it.
std::vector<std::string> MakeTempoDivisionChoices() {
    return {"1/1", "1/2", "1/2D", "1/2T", "1/4", "1/4D", "1/4T", "1/8",
            "1/8D", "1/8T", "1/16", "1/16D", "1/16T", "1/32", "1/32T"};
}

std::vector<std::string> MakeSyncModeChoices() { return {"Free", "Tempo"}; }

} // namespace guitarfx
