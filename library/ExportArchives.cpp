/*
 * Turns a request from the page into a save name and then into a file on disk. A request type is
 * matched to a kind, and the kind picks the row of fixed texts used for it. The kind also decides
 * how a requested name is tidied: preset archives get their extension normalised, the others are
 * only shortened when too long. Writing is a separate last step that depends on a path and the
 * base64 text alone. Nothing here keeps changing state; the text table is constant.
 */
#include "library/ExportArchives.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/AtomicFileWriter.h"
#include "platform/SafeFileNames.h"
#include "storage/FileUtilities.h"

namespace guitarfx {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPresetExtension = ".tollhaven.preset";
constexpr std::string_view kPresetsExtension = ".tollhaven.presets";

// Only the bytes A to Z change, so the result has the length of the input. Callers rely on that:
// they cut the same number of bytes from a name and its lower-case copy.
std::string ToLowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool EndsWith(std::string_view text, std::string_view ending) {
    // The size test comes first because the subtraction would wrap for a text shorter than the
    // ending, and substr would then throw.
    return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

std::string SuggestPresetArchiveName(const std::string& requested) {
    std::string name = SanitizeFileName(requested);
    std::string lower = ToLowerAscii(name);
    // The last ending decides, and it is read before the loop strips it.
    // "Lead.tollhaven.presets.tollhaven.preset", if sanitising leaves it alone, becomes "Lead" and
    // then "Lead.tollhaven.preset".
    const std::string_view extension = EndsWith(lower, kPresetsExtension) ? kPresetsExtension : kPresetExtension;
    for (;;) {
        const std::size_t ending = EndsWith(lower, kPresetsExtension)  ? kPresetsExtension.size()
                                   : EndsWith(lower, kPresetExtension) ? kPresetExtension.size()
                                                                       : 0;
        if (ending == 0)
            break;
        name.resize(name.size() - ending);
        lower.resize(lower.size() - ending);
    }
    // The limit applies to the stem alone, so the extension is added whole afterwards.
    return LimitFileNameLength(name) + std::string(extension);
}

} // namespace

const ExportArchiveTexts& GetExportArchiveTexts(ExportArchiveKind kind) {
    static const std::array<ExportArchiveTexts, 4> kTexts{{
        {"saveBlendArchive", "blend.namz", "Save Blend Archive", "blendExportSaved", "blendExportFailed",
         "Blend export saved: ", "Save cancelled", "Failed to save file"},
        {"savePresetArchive", "preset.tollhaven.preset", "Save Preset Archive", "presetExportSaved",
         "presetExportFailed", "Preset export saved: ", "Save cancelled", "Failed to save file"},
        {"saveLibraryArchive", "library.tollhaven-library.zip", "Save Library Export", "libraryExportSaved",
         "libraryExportFailed", "Library export saved: ", "Save cancelled", "Failed to save file"},
        {"exportEffectLayout", "layout.tlvnlayout.zip", "Export Effect Layout", "layoutExportSaved",
         "layoutExportFailed", "Layout exported: ", "Export cancelled", "Failed to write file"},
    }};
    // The kind's numeric value is the row, without a range check: the rows must stay in the order
    // of the enum, and a new kind needs its row at the same position.
    return kTexts[static_cast<std::size_t>(kind)];
}

std::optional<ExportArchiveKind> FindExportArchiveKind(std::string_view requestType) {
    // The kinds are listed by hand, so a new one is not found until it is added here too.
    for (const ExportArchiveKind kind :
         {ExportArchiveKind::Blend, ExportArchiveKind::Preset, ExportArchiveKind::Library, ExportArchiveKind::Layout}) {
        if (requestType == GetExportArchiveTexts(kind).requestType)
            return kind;
    }
    return std::nullopt;
}

std::string SuggestExportFileName(ExportArchiveKind kind, const std::string& requested) {
    if (kind == ExportArchiveKind::Preset)
        return SuggestPresetArchiveName(requested);
    // A name the file system would refuse is offered cut, its ending kept.
    constexpr std::size_t kMaximumFileNameBytes = 255;
    if (requested.size() <= kMaximumFileNameBytes)
        return requested;
    // The name is over 255 bytes here, so the search starts exactly 40 bytes before its end and
    // takes the first dot from there. A 300-byte name ending in ".tlvnlayout.zip" keeps those 15
    // bytes, and its stem is limited to 240.
    const std::size_t dot = requested.find('.', requested.size() - std::min<std::size_t>(requested.size(), 40));
    const std::string ending = dot == std::string::npos ? std::string() : requested.substr(dot);
    return LimitFileNameLength(requested.substr(0, requested.size() - ending.size()), kMaximumFileNameBytes - ending.size()) +
           ending;
}

fs::path CollapseRepeatedPresetArchiveExtension(const fs::path& path) {
    std::string name = path.filename().string();
    std::string lower = ToLowerAscii(name);
    bool removed = false;
    for (const std::string_view ending : {kPresetsExtension, kPresetExtension}) {
        const std::string twice = std::string(ending) + std::string(ending);
        // One ending goes per turn while two equal ones stand at the end, so the last one stays. A
        // mixed pair, one singular and one plural, is left as it is.
        while (EndsWith(lower, twice)) {
            name.resize(name.size() - ending.size());
            lower.resize(lower.size() - ending.size());
            removed = true;
        }
    }
    return removed ? path.parent_path() / name : path;
}

ExportWriteResult WriteExportArchive(const fs::path& path, const std::string& base64) {
    const std::vector<std::uint8_t> bytes = DecodeBase64(base64);
    if (bytes.empty())
        return ExportWriteResult::InvalidData;
    const std::string_view contents(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return WriteFileAtomically(path, contents) ? ExportWriteResult::Written : ExportWriteResult::WriteFailed;
}

} // namespace guitarfx
