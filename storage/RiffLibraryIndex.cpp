/*
 * Reads and writes the JSON index of a riff library and works out where its takes lie on disk.
 * Take paths have two forms: relative to the library root in the file, where they lie inside it,
 * and joined to the root once loaded. Loading resolves them and saving makes them relative again,
 * both through one walk over the takes. A save first loads the existing file once more and refuses
 * to replace content it could neither read nor set aside.
 */
#include "storage/RiffLibraryIndex.h"

#include <charconv>
#include <system_error>

#include "engine/PathText.h"
#include "storage/AppPaths.h"
#include "storage/FileUtilities.h"
#include "storage/JsonDocument.h"

namespace guitarfx {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Calls the visitor with every take object whose "filePath" is text.
template <typename Index, typename Visitor>
void ForEachTakePath(Index& index, Visitor&& visit) {
    // The visitor gets a reference to the stored text, so assigning to it rewrites the index in
    // place. It must not add or remove members, since the loops still hold iterators. Entries of
    // another shape are skipped and stay as they are.
    const auto riffs = index.find("riffs");
    if (riffs == index.end() || !riffs->is_array())
        return;
    for (auto& riff : *riffs) {
        if (!riff.is_object())
            continue;
        const auto takes = riff.find("takes");
        if (takes == riff.end() || !takes->is_array())
            continue;
        for (auto& take : *takes) {
            if (!take.is_object())
                continue;
            const auto filePath = take.find("filePath");
            if (filePath != take.end() && filePath->is_string())
                visit(*filePath);
        }
    }
}

// Afterwards the index is an object whose "path" is this root and whose "riffs" is an array. A
// "path" from a moved library is overwritten; other members are kept.
void NormaliseIndexShape(json& index, const fs::path& root) {
    if (!index.is_object())
        index = json::object();
    index["path"] = PathToUtf8(root);
    if (const auto riffs = index.find("riffs"); riffs == index.end() || !riffs->is_array())
        index["riffs"] = json::array();
}

// Links are resolved for the part of the path that exists, so two spellings of one folder compare
// equal. A lookup that fails falls back to plain text normalisation.
fs::path CanonicalOrLexical(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path, error);
    if (error)
        return path.lexically_normal();
    return resolved;
}

// The overload with an error code does not throw; a path that cannot be checked counts as absent.
bool Exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// What the index file holds now, so that a save never writes over riffs it could not read: true
// when there is no file, it is a readable index, or it was set aside.
bool IndexFileMayBeReplaced(const fs::path& indexPath) {
    const LoadedJsonDocument loaded = LoadJsonDocument(indexPath);
    switch (loaded.state) {
    case LoadedJsonDocument::State::Missing:
        return true;
    case LoadedJsonDocument::State::Loaded:
        // Valid JSON that is no object, an array for instance, is not a usable index, so it has to
        // be moved away first.
        return loaded.value.is_object() || SetDocumentAside(indexPath).has_value();
    case LoadedJsonDocument::State::Unparseable:
    case LoadedJsonDocument::State::Unreadable:
        // Here the load has already tried to set the file aside; no value means it did not
        // succeed, and the save must not go on.
        return loaded.setAside.has_value();
    }
    return false;
}

bool HasUpperCase(const std::string& text) {
    for (const char c : text) {
        if (c >= 'A' && c <= 'Z')
            return true;
    }
    return false;
}

} // namespace

// The key is one flat member with a dot in its name, not a nested object. A missing, empty or
// non-text value gives the default folder.
fs::path GetRiffLibraryRoot(const json& appSettings) {
    if (appSettings.is_object()) {
        const auto setting = appSettings.find("riffLibrary.path");
        if (setting != appSettings.end() && setting->is_string() && !setting->get_ref<const std::string&>().empty())
            return PathFromUtf8(setting->get<std::string>());
    }
    return GetUserDataRoot() / "riff-library";
}

fs::path GetRiffLibraryIndexPath(const fs::path& root) {
    return root / kRiffLibraryIndexFileName;
}

// The elements are compared as written, without normalising: "a/../b" counts as escaping although
// it ends inside the root. Empty and absolute paths give false, so callers test for those
// themselves.
bool PathEscapesRoot(const fs::path& path) {
    if (path.empty() || path.is_absolute())
        return false;
    for (const fs::path& element : path) {
        if (element == "..")
            return true;
    }
    return false;
}

// With root "/lib", "takes/r/a.wav" becomes "/lib/takes/r/a.wav", while "../a.wav" and absolute
// paths come back unchanged.
fs::path ResolveRiffPath(const fs::path& path, const fs::path& root) {
    if (path.empty() || path.is_absolute() || PathEscapesRoot(path))
        return path;
    return (root / path).lexically_normal();
}

fs::path MakeRiffPathRelative(const fs::path& path, const fs::path& root) {
    if (path.empty())
        return path;
    // Both sides are resolved alike, or a linked root would make its own takes look foreign. With
    // root "/lib", "/lib/takes/a.wav" gives "takes/a.wav"; "/other/a.wav" gives "../other/a.wav",
    // which escapes, so the original path is kept.
    const fs::path relative = CanonicalOrLexical(path).lexically_relative(CanonicalOrLexical(root));
    if (relative.empty() || relative.is_absolute() || PathEscapesRoot(relative))
        return path;
    return relative;
}

bool IsInsideRiffLibrary(const fs::path& path, const fs::path& root) {
    if (path.empty() || root.empty())
        return false;
    const fs::path relative = CanonicalOrLexical(path).lexically_relative(CanonicalOrLexical(root));
    // The root itself yields "." and does not count as inside.
    return !relative.empty() && relative != "." && !relative.is_absolute() && !PathEscapesRoot(relative);
}

json LoadRiffLibraryIndexFile(const fs::path& root) {
    json index = json::object();
    try {
        EnsureDirectory(root);
        const LoadedJsonDocument loaded = LoadJsonDocument(GetRiffLibraryIndexPath(root));
        if (loaded.state == LoadedJsonDocument::State::Loaded && loaded.value.is_object())
            index = loaded.value;
    } catch (const std::exception&) {
        // A library that cannot be reached reads as empty; the save refuses to replace it.
    }
    // Done after the catch, so a failed load also returns a well-formed index.
    NormaliseIndexShape(index, root);
    ForEachTakePath(index, [&root](json& filePath) {
        const fs::path stored = PathFromUtf8(filePath.get<std::string>());
        if (stored.empty())
            return;
        // If only the stored path exists, as seen from the working directory, it is kept;
        // otherwise the joined one is used.
        const fs::path resolved = ResolveRiffPath(stored, root);
        if (resolved.empty())
            return;
        // A take whose file is gone still names where it belongs in this library.
        if ((resolved != stored && Exists(resolved)) || !Exists(stored))
            filePath = PathToUtf8(resolved);
    });
    return index;
}

bool SaveRiffLibraryIndexFile(const fs::path& root, const json& index) {
    try {
        // Works on a copy, so the caller's index keeps its resolved paths.
        json stored = index;
        NormaliseIndexShape(stored, root);
        ForEachTakePath(stored, [&root](json& filePath) {
            filePath = PathToUtf8(MakeRiffPathRelative(PathFromUtf8(filePath.get<std::string>()), root));
        });
        const fs::path indexPath = GetRiffLibraryIndexPath(root);
        if (!IndexFileMayBeReplaced(indexPath))
            return false;
        return SaveJsonDocument(indexPath, stored);
    } catch (const std::exception&) {
        return false;
    }
}

fs::path GetRiffTakeFolder(const fs::path& root, const std::string& riffId) {
    std::string folder = SanitizeFileName(riffId);
    // Different ids may sanitise to one name, and ids differing only in case share a folder on
    // case-insensitive file systems. Both cases get a hash of the original id as suffix.
    if (folder != riffId || HasUpperCase(riffId)) {
        // A 64-bit value needs at most 16 hex digits. to_chars writes no terminator, hence the
        // append by range.
        char hex[17];
        const auto end = std::to_chars(hex, hex + sizeof hex, HashFnv1a64(riffId), 16).ptr;
        folder += "-";
        folder.append(hex, end);
    }
    return root / "takes" / folder;
}

fs::path GetRiffTakeFilePath(const fs::path& root, const std::string& riffId, const std::string& title,
                             const std::string& takeId) {
    // The take id keeps takes with the same title apart.
    const std::string name = SanitizeFileName(title.empty() ? std::string("New Riff") : title) + "_" +
                             SanitizeFileName(takeId) + ".wav";
    return GetRiffTakeFolder(root, riffId) / name;
}

std::optional<json> FindRiffTakeInIndex(const json& index, const std::string& takeId) {
    if (!index.is_object())
        return std::nullopt;
    const auto riffs = index.find("riffs");
    if (riffs == index.end() || !riffs->is_array())
        return std::nullopt;
    for (const json& riff : *riffs) {
        if (!riff.is_object())
            continue;
        const auto takes = riff.find("takes");
        if (takes == riff.end() || !takes->is_array())
            continue;
        for (const json& take : *takes) {
            if (!take.is_object())
                continue;
            const auto id = take.find("id");
            if (id != take.end() && id->is_string() && id->get_ref<const std::string&>() == takeId) {
                // The first match wins and is returned as a copy; its "title" is set from the
                // riff, replacing one of its own.
                json found = take;
                const auto title = riff.find("title");
                found["title"] = title != riff.end() && title->is_string() ? title->get<std::string>() : "Riff";
                return found;
            }
        }
    }
    return std::nullopt;
}

} // namespace guitarfx
