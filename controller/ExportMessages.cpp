#include <iostream>

#include "controller/PluginController.h"
#include "engine/PathText.h"
#include "library/ExportArchives.h"
#include "storage/AppPaths.h"
#include "storage/SessionLog.h"

namespace guitarfx {

using nlohmann::json;

void PluginController::HandleExportArchiveRequest(ExportArchiveKind kind, const json& message) {
    const ExportArchiveTexts& texts = GetExportArchiveTexts(kind);
    const std::string data = message.value("data", std::string());
    const std::string suggestedName =
        SuggestExportFileName(kind, message.value("fileName", std::string(texts.defaultFileName)));
    if (data.empty()) {
        SendUiMessage(json{{"type", texts.failedType}, {"message", "Missing export data"}}.dump());
        return;
    }
    // The pending export lives only in the dialog's callback: a dialog that a newer one replaces
    // never completes, and the export is dropped with it.
    host.SaveFileAsync(BrowseFileType::PresetArchive, texts.dialogTitle, suggestedName,
                       [this, kind, data](const BrowseFileResult& result) { OnExportArchivePathChosen(kind, data, result); });
}

void PluginController::OnExportArchivePathChosen(ExportArchiveKind kind, const std::string& data,
                                           const BrowseFileResult& result) {
    const ExportArchiveTexts& texts = GetExportArchiveTexts(kind);
    const auto fail = [&](const char* text) {
        SendUiMessage(json{{"type", texts.failedType}, {"message", text}}.dump());
    };
    if (!result.success || result.path.empty()) {
        fail(texts.cancelText);
        return;
    }
    const std::filesystem::path path =
        kind == ExportArchiveKind::Preset ? CollapseRepeatedPresetArchiveExtension(result.path) : result.path;
    switch (WriteExportArchive(path, data)) {
    case ExportWriteResult::InvalidData:
        fail("Invalid export data");
        return;
    case ExportWriteResult::WriteFailed:
        fail(texts.writeFailureText);
        return;
    case ExportWriteResult::Written:
        break;
    }
    const std::string pathText = PathToGenericUtf8(path);
    // The completion runs outside the dispatch's guard: a log that cannot be reached must not
    // escape into the host's message loop.
    try {
        SendUiMessage(json{{"type", texts.savedType}, {"path", pathText}}.dump());
        AppendSessionLog(GetUserDataRoot(), texts.logPrefix + pathText);
    } catch (const std::exception& error) {
        std::cerr << "[Plugin] Export reply failed: " << error.what() << '\n';
    }
}

} // namespace guitarfx
