/*
 * Sends the page's archive export requests to a controller, answers the save dialog from a script,
 * and checks the replies, the written bytes and the session log. The first two tests run the same
 * checks over every row of kKinds; the later ones cover file naming and two overlapping dialogs.
 * Export ties the steps together: clear old replies, script the dialog, send the request, then
 * pump the message thread, where the dialog's outcome is delivered.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/PluginController.h"
#include "storage/FileUtilities.h"
#include "storage/SessionLog.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/FileText.h"

namespace guitarfx::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The texts expected for one export request. Rows in kKinds fill the fields by position and every
// field is a const char*, so two swapped texts still compile and show up only as failing tests.
struct ExportKind {
    const char* request;
    // Expected in the dialog when the request carries no fileName.
    const char* defaultName;
    const char* title;
    const char* saved;
    const char* failed;
    // The path follows this text directly in the log, so the trailing space is part of it.
    const char* logPrefix;
    const char* cancel;
    const char* writeFailure;
};

const ExportKind kKinds[] = {
    {"saveBlendArchive", "blend.namz", "Save Blend Archive", "blendExportSaved", "blendExportFailed",
     "Blend export saved: ", "Save cancelled", "Failed to save file"},
    {"savePresetArchive", "preset.tollhaven.preset", "Save Preset Archive", "presetExportSaved",
     "presetExportFailed", "Preset export saved: ", "Save cancelled", "Failed to save file"},
    {"saveLibraryArchive", "library.tollhaven-library.zip", "Save Library Export", "libraryExportSaved",
     "libraryExportFailed", "Library export saved: ", "Save cancelled", "Failed to save file"},
    {"exportEffectLayout", "layout.tlvnlayout.zip", "Export Effect Layout", "layoutExportSaved",
     "layoutExportFailed", "Layout exported: ", "Export cancelled", "Failed to write file"},
};

BrowseFileResult Chosen(const fs::path& path) { return {.success = true, .path = path}; }

// Twelve bytes: two letters, two control bytes and the eight characters of " archive". The
// explicit length leaves out the literal's terminating null.
const std::string kArchiveBytes("PK\x03\x04 archive", 12);

class ExportMessages : public ::testing::Test {
protected:
    // Sends the request, completes its dialog (when one opens) with the given result and returns
    // the replies. Without a result the dialog is cancelled.
    std::vector<json> Export(const json& request, std::optional<BrowseFileResult> dialog = std::nullopt) {
        sandbox.host.ClearPostedTexts();
        // Scripted before the request is handled, so that a result is already waiting when the
        // dialog opens.
        if (dialog)
            sandbox.host.ScriptDialogResult(std::move(*dialog));
        controller.HandleMessage(request.dump());
        // Without this pump the dialog's result would not reach the controller, and neither a
        // saved file nor its reply would appear.
        sandbox.host.PumpMessageThread();
        return sandbox.host.Messages();
    }
    static std::string Data() { return EncodeBase64({kArchiveBytes.begin(), kArchiveBytes.end()}); }
    // Only names the folder. A test that expects a file to be written must create it first,
    // because an export into a missing folder fails. The space in the name carries through to the
    // reply and the log.
    fs::path Exports() const { return sandbox.temp / "Exports folder"; }
    std::string SessionLog() const { return ReadFileText(GetSessionLogPath(GetUserDataRoot())); }

    // Declared before the controller, which is built on sandbox.host, so the host is also
    // destroyed after it. The tests do not call Initialize; exports are answered without it.
    ControllerSandbox sandbox;
    PluginController controller{sandbox.host};
};

TEST_F(ExportMessages, EachKindOpensItsSaveDialogWritesTheBytesAndLogs) {
    fs::create_directories(Exports());
    for (const ExportKind& kind : kKinds) {
        // One target per kind, so no row can pass on bytes that an earlier row wrote.
        const fs::path target = Exports() / (std::string(kind.request) + ".bin");
        // Older contents in place show that a chosen file is replaced as a whole.
        WriteFileText(target, "older export");
        const std::vector<json> replies =
            Export({{"type", kind.request}, {"data", Data()}}, Chosen(target));

        const auto dialog = sandbox.host.DialogRequests().back();
        EXPECT_TRUE(dialog.save);
        EXPECT_EQ(dialog.type, BrowseFileType::PresetArchive);
        EXPECT_EQ(dialog.title, kind.title);
        EXPECT_EQ(dialog.suggestedName, kind.defaultName);
        // Comparing the complete list also shows that nothing besides the saved message was
        // posted.
        EXPECT_EQ(replies, std::vector<json>({{{"type", kind.saved}, {"path", target.generic_string()}}}))
            << kind.request;
        EXPECT_EQ(ReadFileText(target), kArchiveBytes);
        EXPECT_NE(SessionLog().find(kind.logPrefix + target.generic_string()), std::string::npos) << kind.request;
    }
}

TEST_F(ExportMessages, FailuresGetTheKindsTextAndTouchNoFile) {
    fs::create_directories(Exports());
    const fs::path existing = Exports() / "kept.zip";
    WriteFileText(existing, "kept");
    for (const ExportKind& kind : kKinds) {
        // Builds the whole expected reply list: exactly one message, with this kind's failure type
        // and the given text.
        const auto failed = [&](const char* text) { return std::vector<json>({{{"type", kind.failed}, {"message", text}}}); };
        // Requests from earlier rows stay in the list, so the check compares against a count taken
        // now, not against zero.
        const std::size_t dialogsBefore = sandbox.host.DialogRequests().size();
        EXPECT_EQ(Export({{"type", kind.request}, {"fileName", "x.zip"}}), failed("Missing export data"));
        EXPECT_EQ(Export({{"type", kind.request}, {"data", ""}}), failed("Missing export data"));
        EXPECT_EQ(sandbox.host.DialogRequests().size(), dialogsBefore) << "no dialog without data";

        EXPECT_EQ(Export({{"type", kind.request}, {"data", Data()}}), failed(kind.cancel));
        // The asterisk is outside the Base64 alphabet, so the data is present but cannot be
        // decoded. It is tried on an existing file and on a new name, because a failed export must
        // neither empty the one nor create the other.
        EXPECT_EQ(Export({{"type", kind.request}, {"data", "TW*u"}}, Chosen(existing)),
                  failed("Invalid export data"));
        EXPECT_EQ(Export({{"type", kind.request}, {"data", "TW*u"}}, Chosen(Exports() / "new.zip")),
                  failed("Invalid export data"));
        // The data is good here and only the parent folder is missing; the export reports the
        // failed write and does not create the folder.
        EXPECT_EQ(Export({{"type", kind.request}, {"data", Data()}},
                         Chosen(Exports() / "no such folder" / "x.zip")),
                  failed(kind.writeFailure));
    }
    // Checked after the loop, so one row that touched a file is enough to fail.
    EXPECT_EQ(ReadFileText(existing), "kept");
    EXPECT_FALSE(fs::exists(Exports() / "new.zip"));
    EXPECT_FALSE(fs::exists(Exports() / "no such folder"));
}

TEST_F(ExportMessages, PresetArchivesFixTheSuggestedNameAndARepeatedExtension) {
    fs::create_directories(Exports());
    const std::vector<json> replies =
        Export({{"type", "savePresetArchive"}, {"data", Data()}, {"fileName", "My Tone.TOLLHAVEN.PRESET"}},
               Chosen(Exports() / "Set.tollhaven.preset.tollhaven.preset"));
    // The extension is recognised whatever its case and comes back once in lower case, and the
    // space in "My Tone" becomes an underscore.
    EXPECT_EQ(sandbox.host.DialogRequests().back().suggestedName, "My_Tone.tollhaven.preset");
    // The dialog's answer carries the extension twice; the file is written with it once, and the
    // reply names the path really written.
    const fs::path written = Exports() / "Set.tollhaven.preset";
    EXPECT_EQ(replies, std::vector<json>({{{"type", "presetExportSaved"}, {"path", written.generic_string()}}}));
    EXPECT_EQ(ReadFileText(written), kArchiveBytes);
    EXPECT_FALSE(fs::exists(Exports() / "Set.tollhaven.preset.tollhaven.preset"));

    // The other kinds pass the name through and write where the dialog points.
    Export({{"type", "saveBlendArchive"}, {"data", Data()}, {"fileName", "My Blend"}},
           Chosen(Exports() / "b.namz.namz"));
    EXPECT_EQ(sandbox.host.DialogRequests().back().suggestedName, "My Blend");
    EXPECT_TRUE(fs::exists(Exports() / "b.namz.namz"));
}

TEST_F(ExportMessages, ADialogReplacedByANewerOneDropsItsExportWithoutAReply) {
    fs::create_directories(Exports());
    // Both results are queued and both requests handled before any pumping, so the second dialog
    // is requested while the first is still pending.
    sandbox.host.ScriptDialogResult(Chosen(Exports() / "first.zip"));
    sandbox.host.ScriptDialogResult(Chosen(Exports() / "second.zip"));
    controller.HandleMessage(json{{"type", "saveLibraryArchive"}, {"data", Data()}}.dump());
    controller.HandleMessage(json{{"type", "exportEffectLayout"}, {"data", Data()}}.dump());
    // From here only what the pump posts is counted: a single reply, for the newer request.
    sandbox.host.ClearPostedTexts();
    sandbox.host.PumpMessageThread();
    EXPECT_EQ(sandbox.host.MessageTypes(), std::vector<std::string>({"layoutExportSaved"}));
    EXPECT_FALSE(fs::exists(Exports() / "first.zip"));
    EXPECT_TRUE(fs::exists(Exports() / "second.zip"));
}

} // namespace
} // namespace guitarfx::testing
