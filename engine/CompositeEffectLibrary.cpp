/*
 * Keeps composite definitions in memory and mirrors them in the shared effect registry, so that a
 * graph can build one like any other effect type. Definitions arrive from JSON files or from
 * callers, and both routes end in AddOrUpdateDefinition, which turns unusable ones away before it
 * stores and registers the rest. Registration hands the registry a copy, not a reference into the
 * list. Saving writes a file and leaves the list alone, while deletion covers the file, the
 * registry entry and the list entry.
 */
#include "engine/CompositeEffectLibrary.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/CompositeEffectProcessor.h"
#include "engine/EffectRegistry.h"
#include "platform/DocumentFile.h"
#include "platform/JsonNesting.h"
#include "platform/SafeFileNames.h"
#include "platform/RegularFile.h"

namespace guitarfx {

namespace fs = std::filesystem;

namespace {

// Fields not set here keep their defaults: step 0 makes the parameters continuous, and
// requiresResource stays false.
EffectDefinition MakeEffectDefinition(const CompositeEffectDefinition& composite) {
    EffectDefinition effect;
    effect.type = composite.RegistryKey();
    effect.name = composite.name;
    effect.category = composite.category;
    effect.description = composite.description;
    for (const auto& exposed : composite.exposedParams) {
        ParameterDescriptor parameter;
        // CompositeEffectProcessor::SetParameter looks values up by this same paramId.
        parameter.key = exposed.paramId;
        parameter.name = exposed.displayName;
        parameter.defaultValue = exposed.defaultValue;
        parameter.min = exposed.minValue;
        parameter.max = exposed.maxValue;
        parameter.unit = exposed.unit;
        effect.parameters.push_back(std::move(parameter));
    }
    return effect;
}

// An absolute id would replace the folder when the paths are joined, so callers must test
// IsPlainFileId first.
fs::path DefinitionFile(const std::string& id, const fs::path& folder) { return folder / fs::path(id + ".json"); }

} // namespace

CompositeEffectLibrary::~CompositeEffectLibrary() {
    for (const auto& definition : definitions) {
        UnregisterDefinition(definition);
    }
}

// Searches with a work list instead of recursion. Looking for "b" in a graph that holds
// "composite:a": a is not b, so a's inner graph is queued, and a "composite:b" node in there gives
// true.
bool CompositeEffectLibrary::IsUsedBy(const std::string& id, const GraphDefinition& graph) const {
    const std::string_view prefix = kCompositeTypePrefix;
    std::vector<const GraphDefinition*> pending{&graph};
    // Each composite is looked into once: definitions may name each other in a circle.
    std::set<std::string> visited;
    while (!pending.empty()) {
        const GraphDefinition* next = pending.back();
        pending.pop_back();
        for (const GraphNode& node : next->nodes) {
            const std::string type = EffectRegistry::Instance().ResolveTypeId(node.type);
            if (!type.starts_with(prefix)) {
                continue;
            }
            std::string used = type.substr(prefix.size());
            if (used == id) {
                return true;
            }
            // The lookup comes before the id is moved into visited; an id this library does not
            // hold ends the search along that branch.
            if (const CompositeEffectDefinition* inner = FindDefinition(used);
                inner != nullptr && visited.insert(std::move(used)).second) {
                pending.push_back(&inner->innerGraph);
            }
        }
    }
    return false;
}

void CompositeEffectLibrary::AddOrUpdateDefinition(const CompositeEffectDefinition& definition) {
    if (!definition.IsUsable()) {
        return;
    }
    const auto found = std::find_if(definitions.begin(), definitions.end(),
                                    [&](const auto& held) { return held.id == definition.id; });
    if (found != definitions.end()) {
        // RegisterDefinition leaves a taken key alone, so without this step the registry would go
        // on building the old definition.
        UnregisterDefinition(*found);
        *found = definition;
        RegisterDefinition(*found);
        return;
    }
    definitions.push_back(definition);
    RegisterDefinition(definitions.back());
}

void CompositeEffectLibrary::RemoveDefinition(const std::string& id) {
    EffectRegistry::Instance().Unregister(kCompositeTypePrefix + id);
    std::erase_if(definitions, [&](const auto& held) { return held.id == id; });
}

const CompositeEffectDefinition* CompositeEffectLibrary::FindDefinition(const std::string& id) const {
    const auto found =
        std::find_if(definitions.begin(), definitions.end(), [&](const auto& held) { return held.id == id; });
    return found != definitions.end() ? &*found : nullptr;
}

void CompositeEffectLibrary::LoadFromRoot(const fs::path& root) {
    if (!fs::exists(root)) {
        return;
    }
    LoadDirectory(root / "factory");
    // Loaded second so that a user definition replaces a factory one with the same id.
    LoadDirectory(root / "user");
}

void CompositeEffectLibrary::LoadDirectory(const fs::path& folder) {
    if (!fs::exists(folder)) {
        return;
    }
    // The iteration order is unspecified, so when two files in one folder hold the same id, which
    // of them wins is not fixed.
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".json") {
            continue;
        }
        CompositeEffectDefinition definition;
        try {
            std::string text;
            if (ReadRegularFile(entry.path(), DocumentByteLimit(), text) != RegularFileStatus::Read) {
                continue;
            }
            from_json(ParseBoundedJson(text), definition);
        } catch (const std::exception&) {
            continue;
        }
        AddOrUpdateDefinition(definition);
    }
}

bool CompositeEffectLibrary::SaveDefinitionFile(const CompositeEffectDefinition& definition,
                                                const fs::path& folder) const {
    if (!definition.IsUsable() || !IsPlainFileId(definition.id)) {
        return false;
    }
    try {
        fs::create_directories(folder);
        const nlohmann::json document = definition;
        // The text is complete before the write starts, so a definition that cannot be serialised
        // throws here and leaves an existing file as it was.
        return WriteDocumentAtomically(DefinitionFile(definition.id, folder), document.dump(2));
    } catch (const std::exception&) {
        return false;
    }
}

bool CompositeEffectLibrary::DeleteDefinition(const std::string& id, const fs::path& folder) {
    // An id that is not a plain file name skips the file step but is still removed from the
    // library.
    if (IsPlainFileId(id)) {
        const fs::path file = DefinitionFile(id, folder);
        if (fs::exists(file)) {
            // Comes before RemoveDefinition: if the file system throws, the definition stays
            // listed and registered.
            fs::remove(file);
        }
    }
    RemoveDefinition(id);
    return true;
}

// Keys the registry still holds are skipped, so repeating the call does no harm.
void CompositeEffectLibrary::RegisterAllDefinitions() {
    for (const auto& definition : definitions) {
        RegisterDefinition(definition);
    }
}

bool CompositeEffectLibrary::IsPlainFileId(const std::string& id) {
    return IsPlainFileName(id);
}

void CompositeEffectLibrary::RegisterDefinition(const CompositeEffectDefinition& definition) {
    auto& registry = EffectRegistry::Instance();
    const std::string key = definition.RegistryKey();
    if (registry.HasType(key)) {
        return;
    }
    // One copy serves both the factory and the inner graph pointer, so later changes to the list
    // cannot reach it.
    auto shared = std::make_shared<const CompositeEffectDefinition>(definition);
    // Points at the inner graph but shares ownership of the whole definition, which therefore
    // lives as long as either holder.
    const std::shared_ptr<const GraphDefinition> innerGraph(shared, &shared->innerGraph);
    registry.Register(
        key, MakeEffectDefinition(definition), [shared]() { return CompositeEffectProcessor::Create(*shared); },
        innerGraph);
}

void CompositeEffectLibrary::UnregisterDefinition(const CompositeEffectDefinition& definition) {
    EffectRegistry::Instance().Unregister(definition.RegistryKey());
}

} // namespace guitarfx
