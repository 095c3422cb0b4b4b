/*
 * Chooses the wildcard patterns for file dialogs from the kind of file. Opening depends on the
 * kind alone, while saving a preset archive also looks at the suggested name's ending, so the
 * filter agrees with it.
 */
#include "source/FileDialogFilters.h"

#include <string_view>

namespace guitarfx {

namespace {

// Changes only A to Z, whatever the locale, and leaves the bytes of UTF-8 names alone.
std::string AsciiLowerCase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    // The length test must come first, or the subtraction would wrap for a text shorter than the
    // suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

std::string GetOpenDialogFilter(BrowseFileType type) {
    switch (type) {
        case BrowseFileType::NamModel: return "*.nam";
        case BrowseFileType::ImpulseResponse: return "*.wav;*.aiff;*.aif;*.flac";
        case BrowseFileType::Json: return "*.json";
        case BrowseFileType::Image: return "*.png;*.jpg;*.jpeg;*.svg";
        case BrowseFileType::Audio: return "*.wav;*.mp3;*.flac;*.ogg";
        case BrowseFileType::PresetArchive: return "*.tollhaven.preset;*.tollhaven.presets;*.zip";
        case BrowseFileType::Any: break;
    }
    return "*.*";
}

std::string GetSaveDialogFilter(BrowseFileType type, const std::string& suggestedName) {
    if (type == BrowseFileType::Json) {
        return "*.json";
    }
    if (type != BrowseFileType::PresetArchive) {
        return "*.*";
    }
    // Lower case lets "Lead.ZIP" match ".zip" and give "*.zip".
    const std::string name = AsciiLowerCase(suggestedName);
    for (const char* extension : {".tollhaven.preset", ".tollhaven.presets", ".zip", ".namz"}) {
        if (EndsWith(name, extension)) {
            return std::string("*") + extension;
        }
    }
    return "*.tollhaven.preset";
}

} // namespace guitarfx
