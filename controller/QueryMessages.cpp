/*
 * Answers what the page asks about state, presets, theme and diagnostics, and stores the few small
 * settings it sends back. TryHandleQueryMessage compares the type string with a chain of known
 * names, then tries the preset document table and last the riff queries. Replies leave through
 * SendUiMessage as JSON text with a type member, while a request for the full state only raises
 * stateDirty. Failures the user should hear of go out through SendError.
 */
#include "controller/PluginController.h"

#include <array>

#include "engine/PresetJson.h"
#include "storage/AppPaths.h"
#include "storage/PresetOrganisation.h"

namespace guitarfx {

using nlohmann::json;

namespace {

// The page's documents about its presets: the getter, the reply and the setter of each.
struct PresetDocumentMessages {
    PresetDocument document;
    const char* getType;
    const char* replyType;
    const char* setType;
    // Used only in the error text; reading and writing go by the enum value.
    const char* fileName;
};

// The count is fixed at 4: a fifth row fails to compile until it is raised, and a missing row
// would leave null names, which TryHandlePresetDocumentMessage cannot compare with a string.
constexpr std::array<PresetDocumentMessages, 4> kPresetDocumentMessages = {{
    {PresetDocument::Folders, "getPresetFolders", "presetFolders", "setPresetFolders", "preset-folders.json"},
    {PresetDocument::Favorites, "getPresetFavorites", "presetFavorites", "setPresetFavorites", "preset-favorites.json"},
    {PresetDocument::Ratings, "getPresetRatings", "presetRatings", "setPresetRatings", "preset-ratings.json"},
    {PresetDocument::Setlists, "getSetlists", "setlists", "setSetlists", "setlists.json"},
}};

} // namespace

bool PluginController::TryHandleQueryMessage(const json& message, const std::string& type) {
    if (type == "uiReady") {
        HandleUiReadyRequest();
        HandleRequestStateRequest();
    } else if (type == "requestState") {
        HandleRequestStateRequest();
    } else if (type == "getEffectCatalog") {
        SendEffectCatalog();
    } else if (type == "getPresetList") {
        SendPresetList();
    } else if (type == "getPresetById") {
        HandleGetPresetByIdRequest(message);
    } else if (type == "getTheme") {
        HandleGetThemeRequest();
    } else if (type == "setTheme") {
        HandleSetThemeRequest(message);
    } else if (type == "getAppInfo") {
        SendAppInfo();
    } else if (type == "getSignalDiagnostics") {
        SendSignalLevelDiagnostics();
    } else if (type == "getPerformanceStats") {
        SendDspPerformance();
    } else if (type == "getGlobalChain") {
        SendGlobalChain();
    } else if (type == "setGlobalChain") {
        HandleSetGlobalChainRequest(message);
    } else if (!TryHandlePresetDocumentMessage(message, type) && !TryHandleRiffQueryMessage(message, type)) {
        // The group's other types are taken and, until their handlers exist, ignored.
        return FindMessageGroup(type) == MessageGroup::Queries;
    }
    return true;
}

void PluginController::HandleUiReadyRequest() {
    uiReady = true;
    stateDirty = true;
    LoadLayoutLibrary();
    SendHeldNotices();
}

void PluginController::HandleRequestStateRequest() {
    stateDirty = true;
}

void PluginController::HandleGetPresetByIdRequest(const json& message) {
    const std::string presetId = message.value("presetId", std::string());
    if (presetId.empty())
        return;
    // The alias is resolved here just for the archive check: if id a stands for b, the check asks
    // about b, while LoadPresetById below still gets a.
    std::string lookedUp = presetId;
    if (auto alias = presetIdAliases.find(lookedUp); alias != presetIdAliases.end())
        lookedUp = alias->second;
    if (!IsFactoryArchiveLoadingEnabled() && factoryArchivePresetIds.count(lookedUp) != 0) {
        SendError("Preset unavailable", "Factory preset archive loading is disabled in Advanced settings");
        return;
    }
    DeriveUserPresetFolder();
    // The lookup replaces the id by its alias itself.
    const std::optional<Preset> found = LoadPresetById(presetId);
    if (!found) {
        SendError("Preset not found", presetId);
        return;
    }
    // Parsed back from its text so that the preset nests as an object and not as a quoted string.
    SendUiMessage(json{{"type", "presetData"}, {"preset", json::parse(SerializePreset(*found))}}.dump());
}

bool PluginController::TryHandlePresetDocumentMessage(const json& message, const std::string& type) {
    for (const PresetDocumentMessages& entry : kPresetDocumentMessages) {
        if (type == entry.getType) {
            json reply = ReadPresetDocument(GetUserDataRoot(), entry.document);
            // Only the reply loses the archive folders; the stored document is not written here.
            if (entry.document == PresetDocument::Folders && !IsFactoryArchiveLoadingEnabled())
                reply = HideFactoryArchiveFolders(std::move(reply));
            // Set after the read, so it replaces any type member the document brought along.
            reply["type"] = entry.replyType;
            SendUiMessage(reply.dump());
            return true;
        }
        if (type == entry.setType) {
            if (!WritePresetDocument(GetUserDataRoot(), entry.document, message))
                SendError("Failed to save preset document", entry.fileName);
            // A failed write is still a handled message: the page hears of it by the error, and a
            // successful one gets no reply.
            return true;
        }
    }
    return false;
}

// Falls back to dark when the settings are no object, have no theme or hold one that is not a
// string.
void PluginController::HandleGetThemeRequest() {
    std::string theme = "dark";
    if (appSettings.is_object()) {
        if (const auto stored = appSettings.find("theme"); stored != appSettings.end() && stored->is_string())
            theme = stored->get<std::string>();
    }
    SendUiMessage(json{{"type", "theme"}, {"theme", theme}}.dump());
}

void PluginController::HandleSetThemeRequest(const json& message) {
    appSettings["theme"] = message.value("theme", std::string("dark"));
    SaveAppSettings();
}

} // namespace guitarfx
