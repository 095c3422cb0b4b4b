/*
 * Finds the factory preset folder and provides two small text helpers, one to bring titles into a
 * comparable form and one to recognise archive folder ids by prefix.
 */
#include "storage/FactoryPresetLocations.h"

#include <system_error>

namespace guitarfx {

namespace fs = std::filesystem;

namespace {

// A fixed ASCII set, so the result does not depend on the locale and bytes of UTF-8 letters are
// not taken for spaces.
bool IsTitleSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

} // namespace

fs::path GetFactoryPresetsFolder(const fs::path& resourceRoot, const fs::path& userDataDirectory) {
    if (!resourceRoot.empty()) {
        for (const fs::path& candidate : {resourceRoot / "ui" / "presets" / "factory", resourceRoot / "presets" / "factory"}) {
            // An error while checking counts as "not a folder", and the search moves on.
            std::error_code ignored;
            if (fs::is_directory(candidate, ignored)) {
                return candidate;
            }
        }
    }
    return userDataDirectory / "presets" / "factory";
}

std::string NormalizePresetTitle(std::string_view title) {
    while (!title.empty() && IsTitleSpace(title.front())) {
        title.remove_prefix(1);
    }
    while (!title.empty() && IsTitleSpace(title.back())) {
        title.remove_suffix(1);
    }
    std::string normalized(title);
    for (char& c : normalized) {
        // Touches only A to Z, so multi-byte UTF-8 characters stay intact.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return normalized;
}

bool IsFactoryArchiveFolderId(std::string_view folderId) {
    return folderId.starts_with("factory-archive::") || folderId.starts_with("factory-archive-folder::");
}

} // namespace guitarfx
