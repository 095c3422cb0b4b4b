/*
 * Handles the page's requests to import and to delete a tone sharing pack. Both pass the pack
 * folder under the user data root to a library function, answer the page with a success or failure
 * message, and write to the session log only after success.
 */
#include "controller/PluginController.h"

#include "engine/PathText.h"
#include "library/ToneSharingPacks.h"
#include "storage/AppPaths.h"
#include "storage/SessionLog.h"

namespace guitarfx {

using nlohmann::json;

void PluginController::HandleImportToneSharingPackRequest(const json& message) {
    const std::string packId = message.value("packId", std::string());
    // Read in place: a pack may be tens of megabytes of text.
    static const std::string none;
    const auto dataMember = message.find("data");
    // A missing "data" counts as empty text, but one that is not a string makes get_ref throw. The
    // reference points into the message, or at the static empty string, so no copy is made.
    const std::string& data = dataMember == message.end() ? none : dataMember->get_ref<const std::string&>();
    const std::string fileName = message.value("fileName", std::string());
    const ToneSharingPackImport result =
        ImportToneSharingPack(GetToneSharingPackFolder(GetUserDataRoot()), packId, data, fileName);
    if (result.error) {
        json failure = {{"type", "toneSharingPackImportFailed"}, {"message", *result.error}};
        if (!result.detail.empty())
            failure["detail"] = result.detail;
        SendUiMessage(failure.dump());
        return;
    }
    // File name and path are those the import returned, not those the page asked for.
    SendUiMessage(json{{"type", "toneSharingPackImported"},
                       {"packId", packId},
                       {"fileName", result.fileName},
                       {"path", PathToGenericUtf8(result.path)},
                       {"byteSize", result.byteSize}}
                      .dump());
    AppendSessionLog(GetUserDataRoot(), "Imported tone sharing pack " + (packId.empty() ? "(unknown)" : packId) +
                                            " -> " + PathToUtf8(result.path));
}

void PluginController::HandleDeleteImportedToneSharingPackRequest(const json& message) {
    const ToneSharingPackDeletion result =
        DeleteToneSharingPack(GetToneSharingPackFolder(GetUserDataRoot()), message.value("path", std::string()));
    if (result.error) {
        SendUiMessage(json{{"type", "toneSharingPackDeleteFailed"}, {"message", *result.error}}.dump());
        return;
    }
    // "removed" travels beside the path because the absence of an error is reported separately
    // from whether something was removed.
    SendUiMessage(
        json{{"type", "toneSharingPackDeleted"}, {"path", PathToGenericUtf8(result.path)}, {"removed", result.removed}}
            .dump());
    AppendSessionLog(GetUserDataRoot(), "Deleted imported tone sharing pack -> " + PathToUtf8(result.path));
}

} // namespace guitarfx
