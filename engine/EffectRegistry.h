#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/EffectDefinition.h"
#include "engine/GraphDefinition.h"

namespace guitarfx {

// The process-wide table of effect definitions and factories, keyed by registry key, with short
// type ids as aliases. It has no lock: it is filled before audio starts, and later changes
// (composite definitions) are made while the controller holds the audio thread off.
class EffectRegistry {
public:
    static EffectRegistry& Instance();

    // A composite type also names the inner graph its processors run, so what a graph expands to
    // can be measured before anything is built.
    void Register(const std::string& key, const EffectDefinition& definition, EffectFactory factory,
                  std::shared_ptr<const GraphDefinition> innerGraph = nullptr);
    void Unregister(const std::string& key);

    std::string ResolveTypeId(const std::string& id) const;
    // Never null for an unregistered type (a pass-through); a registered factory's null is passed on.
    std::unique_ptr<EffectProcessor> CreateProcessor(const std::string& id) const;
    bool HasType(const std::string& id) const;
    std::optional<EffectDefinition> GetDefinition(const std::string& id) const;
    // The inner graph a composite type was registered with; null for every other type. Valid until
    // the type is registered again or removed.
    const GraphDefinition* FindInnerGraph(const std::string& id) const;

    std::vector<EffectDefinition> GetCatalog() const;
    std::vector<EffectDefinition> GetDefinitionsByCategory(const std::string& category) const;
    std::vector<std::string> GetCategories() const;

private:
    std::map<std::string, EffectDefinition> definitions;
    std::map<std::string, EffectFactory> factories;
    std::map<std::string, std::string> aliases;
    std::map<std::string, std::shared_ptr<const GraphDefinition>> innerGraphs;
};

// Labels of the "syncDivision" choice parameter of tempo-synced effects, index 0 to 14.
std::vector<std::string> MakeTempoDivisionChoices();
// Labels of the "syncMode" choice parameter: free-running or synced to the tempo.
std::vector<std::string> MakeSyncModeChoices();

} // namespace guitarfx
