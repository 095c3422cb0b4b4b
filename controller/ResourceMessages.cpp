/*
 * Handles the page's requests to add, change, read and clean up library resources. Imports and
 * updates share one path: a library function builds an entry, with a staged file where there are
 * bytes to move in, StoreResourceEntry stores both, and then SendState goes out ahead of the
 * resourceImported message. Choosing a file in the browse dialog ends in the same update handler.
 * Reading a resource and cleaning up answer with messages of their own.
 */
#include "controller/PluginController.h"

#include "engine/JsonRead.h"
#include "engine/PathText.h"
#include "engine/PresetJson.h"
#include "library/ResourceCleanup.h"
#include "library/ResourceImport.h"
#include "storage/AppPaths.h"
#include "storage/CompositePresetFiles.h"
#include "storage/FileUtilities.h"
#include "storage/SessionLog.h"

namespace guitarfx {

using nlohmann::json;

namespace {

// The node binding a local save asks for, none without a node. Read before the record is stored:
// a member of the wrong kind ends the message here, while nothing is stored yet.
std::optional<json> ReadNodeBindingRequest(const json& message) {
    const auto nodeId = message.find("nodeId");
    // A missing nodeId or one that is no string means a save without binding and raises nothing;
    // an empty string still counts as a request.
    if (nodeId == message.end() || !nodeId->is_string())
        return std::nullopt;
    json request = {{"nodeId", *nodeId}};
    // Optional members are copied only when the message has them, so their absence stays visible
    // to UpdateNodeResource.
    if (message.contains("resourceIndex"))
        request["resourceIndex"] = detail::ReadInt32(message, "resourceIndex", -1);
    if (message.contains("exposedResourceId"))
        request["exposedResourceId"] = message.at("exposedResourceId").get<std::string>();
    return request;
}

} // namespace

// Sends the failure twice: as a general error and as resourceImportFailed, which carries the same
// two texts under a type of its own.
void PluginController::ReportResourceImportFailure(const std::string& message, const std::string& detail) {
    SendError(message, detail);
    SendUiMessage(json{{"type", "resourceImportFailed"}, {"message", message}, {"detail", detail}}.dump());
}

void PluginController::SendResourceImported(const ResourceLibraryEntry& entry) {
    SendUiMessage(json{{"type", "resourceImported"},
                       {"resourceType", entry.type},
                       {"id", entry.id},
                       {"name", entry.name},
                       {"filePath", PathToUtf8(entry.filePath)}}
                      .dump());
}

void PluginController::HandleImportRemoteResourceRequest(const json& message) {
    ResourceImportOutcome outcome =
        guitarfx::ImportRemoteResource(resourceLibraryIndex, message, GetResourceContentFolder(GetUserDataRoot()));
    if (!outcome.entry) {
        ReportResourceImportFailure("Import failed", outcome.error);
        return;
    }
    // Refers into outcome, which therefore has to live until the last use below; the staged file's
    // pointer in the next call needs it too.
    const ResourceLibraryEntry& entry = *outcome.entry;
    if (std::string why; !StoreResourceEntry(entry, &why, outcome.file ? &*outcome.file : nullptr)) {
        ReportResourceImportFailure("Import failed", why);
        return;
    }
    SendState();
    SendResourceImported(entry);
    AppendSessionLog(GetUserDataRoot(),
                     "Imported resource " + entry.type + ":" + entry.id + " (" + PathToUtf8(entry.filePath) + ")");
}

// Returns the stored entry, or nothing with error filled in. It sends no message itself, so the
// caller picks the wording.
std::optional<ResourceLibraryEntry> PluginController::ImportLocalResource(const json& request, std::string& error) {
    ResourceImportOutcome outcome =
        guitarfx::ImportLocalResource(resourceLibraryIndex, request, GetResourceContentFolder(GetUserDataRoot()),
                                      remoteResourcePreview.Folder());
    if (!outcome.entry) {
        error = outcome.error;
        return std::nullopt;
    }
    if (!StoreResourceEntry(*outcome.entry, &error, outcome.file ? &*outcome.file : nullptr))
        return std::nullopt;
    return std::move(outcome.entry);
}

// Reads the binding request, stores the record and only then binds the node, since the node is
// given the type and id of the stored entry and not those of the message.
void PluginController::HandleSaveLocalLibraryResourceRequest(const json& message) {
    std::optional<json> nodeRequest = ReadNodeBindingRequest(message);
    std::string error;
    const std::optional<ResourceLibraryEntry> entry = ImportLocalResource(message, error);
    if (!entry) {
        ReportResourceImportFailure("Local resource save failed", error);
        return;
    }
    // Starts as true so that a save without a node is reported as imported.
    bool bound = true;
    if (nodeRequest) {
        (*nodeRequest)["resourceType"] = entry->type;
        (*nodeRequest)["resourceId"] = entry->id;
        bound = UpdateNodeResource(*nodeRequest);
    }
    // Refused, the node keeps what it had and the error answers the binding; the record is stored
    // all the same, so the page gets the library as it now is, but nothing reports it imported.
    SendState();
    if (bound)
        SendResourceImported(*entry);
}

void PluginController::HandleUpdateLibraryResourceRequest(const json& message) {
    const std::string type = message.value("resourceType", std::string());
    const std::string id = message.value("resourceId", std::string());
    if (type.empty() || id.empty()) {
        SendError("Resource update failed", "Missing resource id");
        return;
    }
    // A copy, so changing it leaves the index as it is until StoreResourceEntry runs.
    std::optional<ResourceLibraryEntry> entry = resourceLibraryIndex.Find(type, id);
    if (!entry) {
        SendError("Resource update failed", "Resource not found");
        return;
    }
    ResourceImportOutcome outcome = ApplyLibraryResourceUpdate(resourceLibraryIndex, *entry, message,
                                                               GetResourceContentFolder(GetUserDataRoot()),
                                                               remoteResourcePreview.Folder());
    if (!outcome.entry) {
        SendError("Resource update failed", outcome.error);
        return;
    }
    if (std::string why; !StoreResourceEntry(*outcome.entry, &why, outcome.file ? &*outcome.file : nullptr)) {
        SendError("Resource update failed", why);
        return;
    }
    SendState();
    SendResourceImported(*outcome.entry);
}

void PluginController::HandleBrowseLibraryResourcePathRequest(const json& message) {
    const std::string type = message.value("resourceType", std::string());
    const std::string id = message.value("resourceId", std::string());
    if (type.empty() || id.empty())
        return;
    // Only the type ir opens the impulse response picker; every other type gets the model picker.
    // The dialog answers later, so the callback holds copies of the message, type and id rather
    // than references.
    host.BrowseFileAsync(type == "ir" ? BrowseFileType::ImpulseResponse : BrowseFileType::NamModel,
                         "Select Local Resource", [this, request = message, type, id](const BrowseFileResult& result) {
                             RunDialogCompletion([&] { OnLibraryResourcePathChosen(result, request, type, id); });
                         });
}

void PluginController::OnLibraryResourcePathChosen(const BrowseFileResult& result, json request,
                                                   const std::string& resourceType, const std::string& resourceId) {
    // A closed or failed dialog changes nothing and sends no message.
    if (!result.success)
        return;
    // The rest of the browse request (a new name, say) takes effect as in an update.
    request["resourceType"] = resourceType;
    request["resourceId"] = resourceId;
    request["filePath"] = PathToUtf8(result.path);
    // The record is looked up again there, so one removed while the dialog was open ends in
    // "Resource not found".
    HandleUpdateLibraryResourceRequest(request);
}

void PluginController::HandleRequestResourceDataRequest(const json& message) {
    const std::string requestId = message.value("requestId", std::string());
    const std::string type = message.value("resourceType", std::string());
    const std::string id = message.value("resourceId", std::string());
    // Each failure carries the requestId, so the page can match it to its request; when the id
    // itself is missing, it goes out empty.
    const auto fail = [&](const char* reason) {
        SendUiMessage(json{{"type", "resourceDataFailed"}, {"requestId", requestId}, {"message", reason}}.dump());
    };
    if (requestId.empty() || type.empty() || id.empty()) {
        fail("Missing resource request info");
        return;
    }
    // Only library records count: the binding carries no file of its own.
    const std::optional<std::filesystem::path> path =
        ResolveResourcePath(ResourceBinding{.resourceType = type, .resourceId = id});
    if (!path || path->empty()) {
        fail("Resource not found");
        return;
    }
    const BinaryFileRead read = ReadBinaryFileUpTo(*path, kMaxResourceDataBytes);
    switch (read.status) {
    case BinaryFileRead::Status::NotOpened:
        fail("Failed to open resource file");
        return;
    case BinaryFileRead::Status::Empty:
        fail("Resource file empty");
        return;
    case BinaryFileRead::Status::TooLarge:
        fail("Resource file too large");
        return;
    case BinaryFileRead::Status::Read:
        break;
    }
    // Base64 turns 3 bytes into 4 characters, so the text is about a third longer than the file:
    // 3,000,000 bytes become 4,000,000 characters.
    SendUiMessage(json{{"type", "resourceData"},
                       {"requestId", requestId},
                       {"resourceType", type},
                       {"resourceId", id},
                       {"fileName", PathToUtf8(path->filename())},
                       {"data", EncodeBase64(read.bytes)}}
                      .dump());
}

// Gathers the places that may bind a resource: loaded and stored presets, composites and the blend
// list. CollectInUseResourceKeys turns them into keys, and as its call is an argument, it has
// finished before CleanupResourceLibrary starts to remove records.
void PluginController::HandleCleanupResourceLibraryRequest(const json& message) {
    ResourceUseSources sources;
    if (currentPreset)
        sources.loadedPresets.push_back(*currentPreset);
    // Slot presets are held as text, and one that does not parse adds nothing to the list.
    for (const auto& [slotId, text] : slotPresetTexts) {
        if (std::optional<Preset> preset = DeserializePreset(text))
            sources.loadedPresets.push_back(std::move(*preset));
    }
    sources.userPresetFolder = DeriveUserPresetFolder();
    if (!userDataFolder.empty())
        sources.compositePresetFolder = GetCompositePresetsFolder(userDataFolder);
    sources.findPresetById = [this](const std::string& presetId) { return LoadPresetById(presetId); };
    // The composite being edited may hold bindings its stored definition does not have yet.
    std::vector<CompositeEffectDefinition> composites = compositeLibrary.GetDefinitions();
    // Appended, not swapped in: the stored definition stays in the list, so the bindings of both
    // versions are collected.
    if (compositeEditState)
        composites.push_back(*compositeEditState);
    // The sources hold only pointers to this local list and to blendList, so both must stay alive
    // and unchanged until the keys are collected.
    sources.compositeDefinitions = &composites;
    sources.blendList = &blendList;

    const ResourceCleanupResult result =
        CleanupResourceLibrary(resourceLibraryIndex, message, CollectInUseResourceKeys(sources), GetUserDataRoot());
    if (result.error) {
        SendError("Cleanup failed", *result.error);
        return;
    }
    SendState();
    SendUiMessage(json{{"type", "resourceCleanupResult"},
                       {"requested", result.requested},
                       {"removed", result.removed},
                       {"skipped", result.skipped},
                       {"skippedUsed", result.skippedUsed}}
                      .dump());
}

} // namespace guitarfx
