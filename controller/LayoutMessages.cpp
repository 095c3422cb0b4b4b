/*
 * Carries out the page's requests to save and delete effect layouts and to bring in their images,
 * working in the user data folder. A layout has its own file and images folder, and a shared index
 * ties a lookup key, made from the effect type and blend id, to layout ids. Saving and deleting
 * load that index from disk, change it and write it back, then have the library rebuilt and sent
 * to the page; the handlers keep no copy between requests. Choosing an image finishes later, in
 * the file dialog's callback, while an imported image arrives as data inside its message.
 */
#include "controller/PluginController.h"

#include <iostream>

#include "engine/PathText.h"
#include "library/EffectLayoutLibrary.h"
#include "library/LayoutImages.h"
#include "storage/AppPaths.h"
#include "storage/FileUtilities.h"
#include "storage/JsonDocument.h"
#include "storage/SessionLog.h"
#include "storage/Uuid.h"

namespace guitarfx {

using nlohmann::json;

// True means the type belongs here, not that the request succeeded: a refused save still returns
// true, and the handlers report their own failures. False leaves the message to the caller.
bool PluginController::TryHandleLayoutMessage(const json& message, const std::string& type) {
    if (type == "saveEffectLayout")
        HandleSaveEffectLayoutRequest(message);
    else if (type == "deleteLayout")
        HandleDeleteLayoutRequest(message);
    else if (type == "browseLayoutImage")
        HandleBrowseLayoutImageRequest(message);
    else if (type == "saveLayoutImage")
        SaveLayoutImage(message);
    else
        return false;
    return true;
}

// The order is layout file, images, index, reply. A stop at the index leaves the file and images
// on disk, but the page gets an error instead of "layoutSaved".
void PluginController::HandleSaveEffectLayoutRequest(const json& message) {
    const std::string effectType = message.value("effectType", std::string());
    const std::string blendId = message.value("blendId", std::string());
    const auto layoutMember = message.find("layout");
    if (effectType.empty() || layoutMember == message.end() || !layoutMember->is_object()) {
        SendError("Save layout failed", "Missing effect type or layout data");
        return;
    }
    const std::string key = MakeLayoutLookupKey(effectType, blendId);
    // A given id writes over the file of that layout; an empty one gets a new UUID, which the page
    // learns from the "layoutSaved" reply.
    std::string layoutId = message.value("layoutId", std::string());
    if (layoutId.empty())
        layoutId = GenerateUuid();
    // The folder name drops what is not a plain character: "a\0" would write layout "a".
    if (HasControlCharacter(layoutId)) {
        SendError("Save layout failed", "Invalid layoutId");
        return;
    }
    // Read before the layout is written: one of the wrong kind ends the message with nothing stored.
    const bool isNewLayout = message.value("isNewLayout", false);
    const auto imageIds = message.find("referencedImageIds");
    // A copy, since the message is const. Setting the id in it makes the stored file and the reply
    // agree, whatever id the page had put inside the layout.
    json layout = *layoutMember;
    layout["layoutId"] = layoutId;
    // The page must not be told a layout is stored when it is not; the index stays as it was.
    if (!WriteLayoutFile(layoutId, layout)) {
        SendError("Save layout failed", "Could not write the layout file");
        return;
    }
    // Without "referencedImageIds" an empty array is passed, so a new layout still gets its images
    // folder, just with nothing in it.
    if (isNewLayout)
        CopyReferencedLayoutImages(layoutId, imageIds != message.end() ? *imageIds : json::array());

    const std::filesystem::path root = GetUserDataRoot();
    json index = LoadEffectLayoutIndex(root);
    AddLayoutToIndex(index, key, layoutId);
    if (!SaveEffectLayoutIndex(root, index)) {
        SendError("Save layout failed", "Could not write the layout index");
        return;
    }
    SendUiMessage(json{{"type", "layoutSaved"},
                       {"effectType", effectType},
                       {"blendId", blendId},
                       {"lookupKey", key},
                       {"layoutId", layoutId},
                       {"layout", layout}}
                      .dump());
    AppendSessionLog(root, "Effect layout saved: " + key + " -> " + layoutId);
    LoadLayoutLibrary();
}

// A new layout brings copies of the images it uses from the layouts that hold them.
void PluginController::CopyReferencedLayoutImages(const std::string& layoutId, const json& imageIds) {
    const std::filesystem::path root = GetUserDataRoot();
    const std::filesystem::path imageFolder = GetLayoutDirectory(root, layoutId) / "images";
    // Made before the list is looked at, so the folder exists even when no image is copied.
    EnsureDirectory(imageFolder);
    if (!imageIds.is_array())
        return;
    for (const json& imageId : imageIds) {
        if (!imageId.is_string())
            continue;
        // An id that no layout holds is passed over without a log line; the remaining images are
        // still copied.
        const std::optional<std::filesystem::path> source = FindLayoutImageSource(root, imageId.get<std::string>());
        if (!source)
            continue;
        // The file keeps its name because an image's id is its file name without the extension, as
        // OnLayoutImageChosen reports it. Renaming the copy would break the layout's references to
        // it.
        const std::filesystem::path target = imageFolder / source->filename();
        // The image already lies in this layout's folder. Copying a file onto itself is an error
        // for copy_file and would be logged as a failed copy.
        if (target == *source)
            continue;
        std::error_code error;
        std::filesystem::copy_file(*source, target, std::filesystem::copy_options::overwrite_existing, error);
        if (error)
            AppendSessionLog(root, "Failed to copy layout image " + PathToGenericUtf8(*source) + ": " + error.message());
    }
}

// The folder goes before the index entry. If removing it fails, the handler returns with the index
// unchanged, so the layout stays listed and the page can ask again.
void PluginController::HandleDeleteLayoutRequest(const json& message) {
    const std::string effectType = message.value("effectType", std::string());
    const std::string layoutId = message.value("layoutId", std::string());
    if (effectType.empty() || layoutId.empty()) {
        SendError("Delete layout failed", effectType.empty() ? "Missing effect type" : "Missing layoutId");
        return;
    }
    if (HasControlCharacter(layoutId)) {
        SendError("Delete layout failed", "Invalid layoutId");
        return;
    }
    const std::filesystem::path root = GetUserDataRoot();
    // Must be built from the same two fields as in a save; a missing blend id counts as empty in
    // both, so the keys match.
    const std::string key = MakeLayoutLookupKey(effectType, message.value("blendId", std::string()));
    json index = LoadEffectLayoutIndex(root);
    // Only the folder the index records for exactly this id, and only while no other layout uses it.
    if (const std::optional<std::filesystem::path> folder = FindDeletableLayoutDirectory(root, index, key, layoutId)) {
        std::error_code error;
        // A folder that is already gone, or cannot be checked, is no failure: the index entry is
        // still removed below.
        if (std::filesystem::exists(*folder, error)) {
            std::filesystem::remove_all(*folder, error);
            if (error) {
                SendError("Delete layout failed", "Unable to remove layout directory");
                return;
            }
            AppendSessionLog(root, "Layout deleted: " + PathToGenericUtf8(*folder));
        }
    }
    RemoveLayoutFromIndex(index, key, layoutId);
    // No return after this error: the folder may already be gone, so the page needs the rebuilt
    // library either way. That library is also the only sign of a successful delete, as no
    // separate reply is sent.
    if (!SaveEffectLayoutIndex(root, index))
        SendError("Delete layout failed", "Could not write the layout index");
    LoadLayoutLibrary();
}

void PluginController::HandleBrowseLayoutImageRequest(const json& message) {
    // Read in full before the dialog opens, because the message does not outlive the request. The
    // callback owns this copy.
    PendingLayoutImageChoice choice{message.value("purpose", std::string()), message.value("layerIndex", 0),
                                    message.value("paramKey", std::string()), message.value("layoutId", std::string())};
    if (HasControlCharacter(choice.layoutId)) {
        SendError("Image import failed", "Invalid layoutId");
        return;
    }
    // The choice lives only in the dialog's callback: a dialog that a newer one replaces never
    // completes, and nothing is copied or sent for it.
    host.BrowseFileAsync(BrowseFileType::Image, "Select Image",
                         [this, choice = std::move(choice)](const BrowseFileResult& result) {
                             OnLayoutImageChosen(choice, result);
                         });
}

void PluginController::OnLayoutImageChosen(const PendingLayoutImageChoice& choice, const BrowseFileResult& result) {
    // A cancelled dialog ends silently, with neither an error nor a reply to the page.
    if (!result.success || result.path.empty())
        return;
    // The completion runs outside the dispatch's guard: nothing may escape into the host's loop.
    try {
        const std::filesystem::path root = GetUserDataRoot();
        const LayoutImageCopy copy =
            CopyLayoutImage(result.path, GetLayoutImageFolder(root, choice.layoutId), CurrentLayoutImageTicks());
        switch (copy.status) {
        case LayoutImageCopy::Status::Copied:
            break;
        case LayoutImageCopy::Status::Unsupported:
            SendError("Image import failed", "Unsupported image type");
            return;
        // The page gets the same text for an unreadable source and an unwritable target; only the
        // log tells them apart, naming the source file here and the target file below.
        case LayoutImageCopy::Status::NotRead:
            AppendSessionLog(root, "Failed to copy layout image: cannot read " + PathToGenericUtf8(result.path));
            SendError("Image import failed", "Failed to copy image file");
            return;
        case LayoutImageCopy::Status::NotWritten:
            AppendSessionLog(root, "Failed to copy layout image: cannot write " + PathToGenericUtf8(copy.file));
            SendError("Image import failed", "Failed to copy image file");
            return;
        }
        // The purpose, layer index and parameter key go back unchanged so the page can match the
        // answer to its request. A copy stored as "knob.png" is sent with imageId "knob" and
        // fileName "knob.png".
        SendUiMessage(json{{"type", "layoutImageSelected"},
                           {"purpose", choice.purpose},
                           {"imageId", PathToUtf8(copy.file.stem())},
                           {"fileName", PathToUtf8(copy.file.filename())},
                           {"dataUrl", copy.dataUrl},
                           {"layerIndex", choice.layerIndex},
                           {"paramKey", choice.paramKey}}
                          .dump());
    } catch (const std::exception& error) {
        // Logging has its own guard because it can throw too, and that would skip the SendError
        // below and leave the callback.
        try {
            AppendSessionLog(GetUserDataRoot(), std::string("Failed to copy layout image: ") + error.what());
        } catch (const std::exception&) {
            // The page still hears of the failure below.
        }
        SendError("Image import failed", "Failed to copy image file");
    }
}

// Outcomes go to the session log only: the page gets no reply, and the library is not rebuilt.
void PluginController::SaveLayoutImage(const json& message) {
    const std::string imageId = message.value("imageId", std::string());
    const std::string fileName = message.value("fileName", std::string());
    const std::string data = message.value("data", std::string());
    const std::filesystem::path root = GetUserDataRoot();
    // The image id is required but only labels log lines; the stored file is named from
    // "fileName".
    if (imageId.empty() || fileName.empty() || data.empty()) {
        AppendSessionLog(root, "SaveLayoutImage: missing required fields");
        return;
    }
    if (HasControlCharacter(message.value("layoutId", std::string()))) {
        AppendSessionLog(root, "SaveLayoutImage: refused layoutId for " + imageId);
        return;
    }
    // Only the last part of "fileName" names the file, so it always lands in the images folder.
    const LayoutImageSave save =
        SaveLayoutImageData(GetLayoutImageFolder(root, message.value("layoutId", std::string())), fileName, data);
    switch (save.status) {
    case LayoutImageSave::Status::Saved:
        AppendSessionLog(root, "Layout image saved from import: " + PathToGenericUtf8(save.file));
        break;
    case LayoutImageSave::Status::BadName:
        AppendSessionLog(root, "SaveLayoutImage: refused file name for " + imageId);
        break;
    case LayoutImageSave::Status::InvalidData:
        AppendSessionLog(root, "SaveLayoutImage: failed to decode base64 data for " + imageId);
        break;
    case LayoutImageSave::Status::NotWritten:
        AppendSessionLog(root, "SaveLayoutImage: failed to write " + PathToGenericUtf8(save.file));
        break;
    }
}

// Logs both outcomes but sends nothing to the page; the caller must check the result and report a
// failure.
bool PluginController::WriteLayoutFile(const std::string& layoutId, const json& layout) {
    const std::filesystem::path root = GetUserDataRoot();
    const std::filesystem::path file = GetLayoutFilePath(root, layoutId);
    // Written through a temporary file, so a failed write keeps the layout stored before.
    const bool written = SaveJsonDocument(file, layout);
    AppendSessionLog(root, (written ? "Layout file saved: " : "Failed to write layout file: ") + PathToGenericUtf8(file));
    return written;
}

// Runs on the message thread only, since it asks the host for the resource root. Reads the layouts
// anew from the user's folder and the bundled one, so call it after the index is written.
void PluginController::LoadLayoutLibrary() {
    // At start-up no page listens yet; it gets the library after its "uiReady".
    if (!uiReady)
        return;
    const std::filesystem::path root = GetUserDataRoot();
    BuiltLayoutLibrary built =
        BuildEffectLayoutLibrary(root, host.GetResourceRoot() / "ui" / "assets" / "layouts");
    // Problems found while building are only logged; what could be built is still sent.
    for (const std::string& problem : built.problems)
        AppendSessionLog(root, problem);
    // dump() throws on text that is not valid UTF-8. Caught here, it cannot make a save or delete
    // that is already on disk look failed.
    try {
        SendUiMessage(json{{"type", "layoutLibraryLoaded"}, {"layoutLibrary", std::move(built.library)}}.dump());
    } catch (const json::exception& error) {
        // A folder or file name that is not UTF-8 cannot be sent; start-up goes on without the library.
        std::cerr << "[Plugin] Failed to send the layout library: " << error.what() << std::endl;
    }
}

} // namespace guitarfx
