/*
 * Routes page messages about blends, composites, library resources, layouts, archives and riffs to
 * their handlers, and answers the two blend requests itself. HandleMessage offers a message here
 * after the six other groups have declined it, and a returned true is what ends that offer. The
 * blend handlers hand the library path, blendList and factoryBlendIds to the storage functions,
 * which answer with an error text or nothing. Nothing means success, and the page then gets a
 * fresh state.
 */
#include "controller/PluginController.h"

#include "library/ExportArchives.h"
#include "storage/AppPaths.h"
#include "storage/BlendLibrary.h"

namespace guitarfx {

using nlohmann::json;

// Types are compared exactly, first against the fixed names, then by the layout, archive and riff
// lookups. What is left is settled by the type table: "saveRiffTake", if the riff handler declined
// it, would still return true as a Library type, while an unknown "foo" has no group, compares
// unequal and returns false.
bool PluginController::TryHandleLibraryMessage(const json& message, const std::string& type) {
    if (type == "requestCompositeLibrary") {
        SendCompositeLibrary();
    } else if (type == "getCompositePresetList") {
        SendCompositePresetList();
    } else if (type == "saveBlendDefinition") {
        HandleSaveBlendDefinitionRequest(message);
    } else if (type == "deleteBlendDefinition") {
        HandleDeleteBlendDefinitionRequest(message);
    } else if (type == "saveCompositePreset") {
        HandleSaveCompositePresetRequest(message);
    } else if (type == "loadCompositePreset") {
        HandleLoadCompositePresetRequest(message);
    } else if (type == "removeCompositePreset") {
        HandleRemoveCompositePresetRequest(message);
    } else if (type == "rerunNamCalibration") {
        HandleRerunNamCalibrationRequest(message);
    } else if (type == "saveCompositeDefinition") {
        HandleSaveCompositeDefinitionRequest(message);
    } else if (type == "deleteCompositeDefinition") {
        HandleDeleteCompositeDefinitionRequest(message);
    } else if (type == "enterCompositeEditMode") {
        HandleEnterCompositeEditModeRequest(message);
    } else if (type == "exitCompositeEditMode") {
        HandleExitCompositeEditModeRequest(message);
    } else if (type == "importRemoteResource") {
        HandleImportRemoteResourceRequest(message);
    } else if (type == "saveLocalLibraryResource") {
        HandleSaveLocalLibraryResourceRequest(message);
    } else if (type == "updateLibraryResource") {
        HandleUpdateLibraryResourceRequest(message);
    } else if (type == "browseLibraryResourcePath") {
        HandleBrowseLibraryResourcePathRequest(message);
    } else if (type == "previewRemoteResource") {
        HandlePreviewRemoteResourceRequest(message);
    } else if (type == "cancelPreviewResource") {
        HandleCancelPreviewResourceRequest();
    } else if (type == "cleanupResourceLibrary") {
        HandleCleanupResourceLibraryRequest(message);
    } else if (type == "importToneSharingPack") {
        HandleImportToneSharingPackRequest(message);
    } else if (type == "deleteImportedToneSharingPack") {
        HandleDeleteImportedToneSharingPackRequest(message);
    } else if (type == "openAudioPreferences") {
        host.ShowAudioSettings();
    } else if (TryHandleLayoutMessage(message, type)) {
    } else if (const std::optional<ExportArchiveKind> kind = FindExportArchiveKind(type)) {
        HandleExportArchiveRequest(*kind, message);
    } else if (!TryHandleRiffLibraryMessage(message, type)) {
        // The group's other types are taken and, until their handlers exist, ignored.
        return FindMessageGroup(type) == MessageGroup::Library;
    }
    return true;
}

void PluginController::HandleSaveBlendDefinitionRequest(const json& message) {
    const auto blend = message.find("blend");
    // A message without "blend" passes an empty object on, so a missing payload is judged by the
    // same code as an incomplete one.
    const std::optional<std::string> error = SaveBlendDefinition(
        GetBlendLibraryPath(GetUserDataRoot()), blendList, factoryBlendIds, blend != message.end() ? *blend : json::object());
    if (error)
        SendError("Blend save failed", *error);
    else
        SendState();
}

void PluginController::HandleDeleteBlendDefinitionRequest(const json& message) {
    // A missing "blendId" becomes an empty id, but one that is not a string makes value() throw;
    // HandleMessage then sends the error reply, and the delete is never called.
    const std::optional<std::string> error = DeleteBlendDefinition(
        GetBlendLibraryPath(GetUserDataRoot()), blendList, factoryBlendIds, message.value("blendId", std::string()));
    if (error)
        SendError("Blend delete failed", *error);
    else
        SendState();
}

} // namespace guitarfx
