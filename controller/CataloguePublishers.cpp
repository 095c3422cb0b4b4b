/*
 * Builds the lists the page chooses from and sends each as one whole message: composite
 * definitions, effect types with their parameters, and presets. Every call builds its list anew.
 * The effect catalog joins two sources, as a composite's entry comes from the registry and its
 * exposed resources from the composite library. The preset list joins the factory and user folders
 * with the presets held in memory from factory archives.
 */
#include "controller/PluginController.h"

#include "engine/CompositeEffectDefinition.h"
#include "engine/EffectRegistry.h"
#include "storage/UserPresetFiles.h"

namespace guitarfx {
namespace {

using nlohmann::json;

// A composite's type in the registry is this prefix followed by its id in the library.
constexpr std::string_view kCompositePrefix = "composite:";

json ParameterEntry(const ParameterDescriptor& parameter) {
    json entry = {{"key", parameter.key},   {"name", parameter.name},
                  {"min", parameter.min},   {"max", parameter.max},
                  {"default", parameter.defaultValue}, {"unit", parameter.unit}};
    // Optional fields are left out at their empty value: a missing key means no group, not
    // advanced, no step (0) or no labels.
    if (!parameter.group.empty())
        entry["group"] = parameter.group;
    if (parameter.advanced)
        entry["advanced"] = true;
    if (parameter.step != 0.0)
        entry["step"] = parameter.step;
    if (!parameter.labels.empty())
        entry["labels"] = parameter.labels;
    return entry;
}

json ExposedResourceEntry(const ExposedResource& resource) {
    json entry = {{"resourceId", resource.resourceId},     {"displayName", resource.displayName},
                  {"nodeId", resource.nodeId},             {"resourceType", resource.resourceType},
                  {"resourceIndex", resource.resourceIndex}, {"allowBrowseFile", resource.allowBrowseFile}};
    if (!resource.parameterId.empty())
        entry["parameterId"] = resource.parameterId;
    // Tests whether a value is present, not what it is, so a parameter value of 0 is still sent.
    if (resource.parameterValue)
        entry["parameterValue"] = *resource.parameterValue;
    return entry;
}

} // namespace

void PluginController::SendCompositeLibrary() {
    json definitions = json::array();
    for (const CompositeEffectDefinition& definition : compositeLibrary.GetDefinitions()) {
        json entry;
        to_json(entry, definition);
        definitions.push_back(std::move(entry));
    }
    SendUiMessage(json{{"type", "compositeLibrary"}, {"definitions", std::move(definitions)}}.dump());
}

void PluginController::SendEffectCatalog() {
    json catalog = json::array();
    for (const EffectDefinition& definition : EffectRegistry::Instance().GetCatalog()) {
        json entry = {{"type", definition.type},
                      {"name", definition.name},
                      {"category", definition.category},
                      {"requiresResource", definition.requiresResource}};
        if (!definition.resourceType.empty())
            entry["resourceType"] = definition.resourceType;
        if (!definition.resourceFilterHint.empty())
            entry["resourceFilterHint"] = definition.resourceFilterHint;
        json parameters = json::array();
        for (const ParameterDescriptor& parameter : definition.parameters)
            parameters.push_back(ParameterEntry(parameter));
        entry["parameters"] = std::move(parameters);
        if (std::string_view(definition.type).starts_with(kCompositePrefix)) {
            // The prefix has ten characters, so composite:abc gives abc.
            const std::string id = definition.type.substr(kCompositePrefix.size());
            // A composite the library does not know keeps its entry, only without
            // exposedResources; a known one that exposes nothing gets an empty array.
            if (const CompositeEffectDefinition* composite = compositeLibrary.FindDefinition(id)) {
                json resources = json::array();
                for (const ExposedResource& resource : composite->exposedResources)
                    resources.push_back(ExposedResourceEntry(resource));
                entry["exposedResources"] = std::move(resources);
            }
        }
        catalog.push_back(std::move(entry));
    }
    SendUiMessage(json{{"type", "effectCatalog"}, {"catalog", std::move(catalog)}}.dump());
}

void PluginController::SendPresetList() {
    PresetListScan scan;
    // Read once, so the folder scans and the archive step further down go by the same setting.
    scan.archiveLoadingEnabled = IsFactoryArchiveLoadingEnabled();
    scan.isFactoryArchivePreset = [this](const std::string& id) { return factoryArchivePresetIds.count(id) != 0; };
    scan.isLoadedFactoryArchivePreset = [this](const std::string& id) {
        return factoryMappedPresetIds.count(id) != 0;
    };
    json presets = json::array();
    AppendPresetListEntries(scan, FactoryPresetsFolder(), "factory", presets);
    // Without a user folder the list holds factory presets only.
    if (!userPresetFolder.empty())
        AppendPresetListEntries(scan, userPresetFolder, "user", presets);
    // Folder entries win over archive presets with the same id: with a in a folder and both a and
    // b in the archives, only b is added here.
    if (scan.archiveLoadingEnabled) {
        std::unordered_set<std::string> listed;
        for (const json& entry : presets)
            listed.insert(entry.value("id", std::string()));
        for (const auto& [id, preset] : factoryArchivePresets) {
            if (listed.count(id) == 0) {
                presets.push_back(
                    {{"id", id}, {"name", preset.name}, {"category", preset.category}, {"source", "factory"}});
            }
        }
    }
    SendUiMessage(json{{"type", "presetList"}, {"presets", std::move(presets)}}.dump());
}

} // namespace guitarfx
