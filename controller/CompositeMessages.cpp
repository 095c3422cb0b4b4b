/*
 * Lets the page store, delete and edit composite effects. A definition arrives whole in a save
 * message or is edited in place: entering edit mode copies a library definition into
 * compositeEditState, GetActiveGraph then hands out the copy's inner graph, and leaving saves the
 * copy or drops it. Both ways of saving check the expansion bounds, write the file, update the
 * library and then rebuild the running slots that use the composite, in that order. A failed check
 * or write sends an error and leaves library and slots as they were.
 */
#include "controller/PluginController.h"

#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/CompositeExpansion.h"
#include "engine/PathText.h"
#include "storage/AppPaths.h"

namespace guitarfx {

using nlohmann::json;

namespace {

constexpr const char* kSaveFailed = "Composite save failed";

// The page's form of a node: the label goes out as displayName, and enabled is turned round into
// bypassed. Without entries, params and config are sent as empty objects, while resources is left
// out.
json NodeObject(const GraphNode& node) {
    json params = json::object();
    for (const auto& [key, value] : node.params)
        params[key] = value;
    json config = json::object();
    for (const auto& [key, value] : node.config)
        config[key] = value;
    json object = {{"id", node.id},
                   {"type", node.type},
                   {"displayName", node.label},
                   {"category", node.category},
                   {"bypassed", !node.enabled},
                   {"params", std::move(params)},
                   {"config", std::move(config)}};
    if (!node.resources.empty()) {
        json resources = json::array();
        for (const ResourceBinding& binding : node.resources) {
            // An unset parameter value goes out as null, which keeps it apart from a set value of
            // 0.
            resources.push_back({{"resourceType", binding.resourceType},
                                 {"resourceId", binding.resourceId},
                                 {"filePath", PathToUtf8(binding.filePath)},
                                 {"embeddedId", binding.embeddedId},
                                 {"parameterId", binding.parameterId},
                                 {"parameterValue", binding.parameterValue ? json(*binding.parameterValue) : json()}});
        }
        object["resources"] = std::move(resources);
    }
    return object;
}

json DefinitionJson(const CompositeEffectDefinition& definition) {
    json document;
    to_json(document, definition);
    return document;
}

} // namespace

void PluginController::SendCompositeEditState() {
    if (!compositeEditState)
        return;
    const CompositeEffectDefinition& edited = *compositeEditState;
    json nodes = json::array();
    for (const GraphNode& node : edited.innerGraph.nodes)
        nodes.push_back(NodeObject(node));
    json edges = json::array();
    for (const GraphEdge& edge : edited.innerGraph.edges) {
        edges.push_back({{"from", edge.from},
                         {"to", edge.to},
                         {"fromPort", edge.fromPort},
                         {"toPort", edge.toPort},
                         {"gain", edge.gain}});
    }
    const json state = {{"type", "compositeEditState"},
                        {"compositeId", edited.id},
                        {"name", edited.name},
                        {"category", edited.category},
                        {"description", edited.description},
                        {"author", edited.author},
                        {"tags", edited.tags},
                        {"definition", DefinitionJson(edited)},
                        {"graph", {{"nodes", std::move(nodes)}, {"edges", std::move(edges)}}}};
    SendUiMessage(state.dump());
}

void PluginController::RebuildSlotsUsingComposite(const std::string& compositeId) {
    // Built from each slot's running definition, which carries its live edits; built before the
    // mutex, swapped under it, and the replaced graphs freed after it.
    std::vector<std::pair<std::string, SignalGraph>> rebuilt;
    for (const std::string& slotId : mixer.GetActivePresetIds()) {
        const GraphDefinition& running = mixer.FindSlot(slotId)->graph.GetDefinition();
        if (!compositeLibrary.IsUsedBy(compositeId, running))
            continue;
        try {
            // No slot is changed while this loop runs, and one that fails does not keep the others
            // from being replaced afterwards.
            rebuilt.emplace_back(slotId, mixer.BuildSlotGraph(running));
        } catch (const CompositeBoundError& error) {
            // A slot that would now pass a bound plays on as it was built.
            SendError("Failed to rebuild preset " + slotId, error.what());
        }
    }
    if (rebuilt.empty())
        return;
    {
        // ProcessBlock only tries this mutex and gives up its block when it is held, so nothing
        // slow belongs in this scope.
        std::lock_guard lock(controllerMutex);
        for (auto& [slotId, graph] : rebuilt)
            mixer.ReplacePresetGraph(slotId, graph);
    }
    rebuilt.clear();
    ReportLatency();
}

void PluginController::HandleSaveCompositeDefinitionRequest(const json& message) {
    const auto payload = message.find("definition");
    if (payload == message.end() || !payload->is_object() || payload->empty())
        return SendError(kSaveFailed, "Missing definition payload");
    CompositeEffectDefinition definition;
    try {
        from_json(*payload, definition);
    } catch (const std::exception& error) {
        return SendError(kSaveFailed, std::string("Invalid definition: ") + error.what());
    }
    // A payload can parse and still lack these. The id matters most, as the library, the slot
    // rebuild and a later delete find the composite by it.
    if (definition.id.empty() || definition.name.empty() || definition.innerGraph.nodes.empty())
        return SendError(kSaveFailed, "Definition is invalid (missing id/name/innerGraph)");
    // The page's copy of an edited composite may name a preview's file.
    TakePreviewFilesOut(definition);
    // Past the nesting or size bound no preset could use it: it is not stored.
    if (const std::optional<std::string> excess = FindExpansionExcess(definition))
        return SendError(kSaveFailed, *excess);
    // File first, library second: if the write fails, the library and the running slots still hold
    // what they had.
    if (!compositeLibrary.SaveDefinitionFile(definition, GetUserCompositesDirectory()))
        return SendError(kSaveFailed, "Could not write definition file");
    compositeLibrary.AddOrUpdateDefinition(definition);
    // Must follow the library update, since the search for affected slots asks the library.
    RebuildSlotsUsingComposite(definition.id);
    SendUiMessage(json{{"type", "compositeDefinitionAdded"}, {"definition", DefinitionJson(definition)}}.dump());
    SendState();
}

void PluginController::HandleDeleteCompositeDefinitionRequest(const json& message) {
    const std::string id = message.value("id", std::string());
    if (id.empty())
        return SendError("Composite delete failed", "Missing definition id");
    // Unlike a save, this rebuilds no slots, so those running the composite keep the graph already
    // built for them.
    compositeLibrary.DeleteDefinition(id, GetUserCompositesDirectory());
    SendUiMessage(json{{"type", "compositeDefinitionRemoved"}, {"id", id}}.dump());
    SendState();
}

void PluginController::HandleEnterCompositeEditModeRequest(const json& message) {
    const std::string id = message.value("compositeId", std::string());
    if (id.empty())
        return SendError("Enter composite edit failed", "Missing compositeId");
    const CompositeEffectDefinition* definition = compositeLibrary.FindDefinition(id);
    if (definition == nullptr)
        return SendError("Enter composite edit failed", "Composite not found: " + id);
    // Ended before the edit state is set, because from then on GetActiveGraph returns the
    // composite's inner graph. If the preview cannot be ended, edit mode is not entered.
    if (!EndResourcePreview("Enter composite edit failed", "Preview ended: composite edit mode"))
        return;
    // A copy, so edits stay out of the library until the mode is left with save.
    compositeEditState = *definition;
    std::cout << "[Plugin] Entered composite edit mode: " << id << " (" << definition->name << ")" << std::endl;
    SendCompositeEditState();
}

void PluginController::HandleExitCompositeEditModeRequest(const json& message) {
    const bool save = message.value("save", false);
    // A preview of an inner node ends here: the definition saved holds what it replaced.
    if (!EndResourcePreview(kSaveFailed, "Preview ended: composite edit mode"))
        return;
    // The bounds matter only for a save; a cancelled edit may be past them, as it is thrown away.
    const std::optional<std::string> excess =
        save && compositeEditState ? FindExpansionExcess(*compositeEditState) : std::nullopt;
    // Whichever branch runs, the mode still ends below: after a refused or failed save the edited
    // copy is dropped and the library is not updated.
    if (excess) {
        SendError(kSaveFailed, *excess);
    } else if (save && compositeEditState) {
        if (compositeLibrary.SaveDefinitionFile(*compositeEditState, GetUserCompositesDirectory())) {
            compositeLibrary.AddOrUpdateDefinition(*compositeEditState);
            RebuildSlotsUsingComposite(compositeEditState->id);
            SendUiMessage(
                json{{"type", "compositeDefinitionAdded"}, {"definition", DefinitionJson(*compositeEditState)}}.dump());
            std::cout << "[Plugin] Saved composite from edit mode: " << compositeEditState->id << std::endl;
        } else {
            SendError(kSaveFailed, "Could not write definition file on exit");
        }
    }
    // Copied before the reset, as the answer still needs it. Leaving with no edit under way
    // answers with an empty id.
    const std::string id = compositeEditState ? compositeEditState->id : std::string();
    // From here on GetActiveGraph returns the preset's graph again, so this has to come before the
    // state is sent.
    compositeEditState.reset();
    std::cout << "[Plugin] Exited composite edit mode" << (save ? " (saved)" : " (cancelled)") << std::endl;
    SendUiMessage(json{{"type", "compositeEditModeExited"}, {"compositeId", id}, {"saved", save}}.dump());
    SendState();
}

} // namespace guitarfx
