#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace guitarfx {

// Archives the page builds itself and hands over as base64 text: the native side only asks where
// to save them and writes the bytes unchanged.
enum class ExportArchiveKind { Blend, Preset, Library, Layout };

// What differs between the kinds: the page's message types and the texts of the dialog, the
// replies and the session log.
struct ExportArchiveTexts {
    const char* requestType;
    const char* defaultFileName;
    const char* dialogTitle;
    const char* savedType;
    const char* failedType;
    const char* logPrefix;
    const char* cancelText;
    const char* writeFailureText;
};

const ExportArchiveTexts& GetExportArchiveTexts(ExportArchiveKind kind);
// The kind whose request type this is, if any.
std::optional<ExportArchiveKind> FindExportArchiveKind(std::string_view requestType);

// The name offered in the save dialog. Preset archives: sanitised, cut to kMaximumNamePartLength,
// repeated ".tollhaven.preset(s)" endings dropped and one lower-case extension put back. Others
// stay as asked unless longer than 255 bytes: then cut between characters, the ending (from a dot
// within the last 40 bytes) kept.
std::string SuggestExportFileName(ExportArchiveKind kind, const std::string& requested);

// Removes an extension a save dialog appended a second time ("x.tollhaven.preset.tollhaven.preset");
// never adds one.
std::filesystem::path CollapseRepeatedPresetArchiveExtension(const std::filesystem::path& path);

enum class ExportWriteResult { Written, InvalidData, WriteFailed };

// Decodes the base64 text and writes the bytes to the file through a temporary file beside it, so
// a failed write leaves a file already there as it was. Data that decodes to nothing creates no file.
ExportWriteResult WriteExportArchive(const std::filesystem::path& path, const std::string& base64);

} // namespace guitarfx
