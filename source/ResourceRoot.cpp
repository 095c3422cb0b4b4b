/*
 * Finds the folder that holds the page by testing places near a list of starting folders and
 * taking the first that contains the index file. The processor and the editor share this search
 * and differ in the candidates they add; the editor also logs its steps. File system errors count
 * as "not there", so a search runs on to its next place.
 */
#include "source/ResourceRoot.h"

#include <cstdlib>
#include <system_error>

namespace guitarfx {

namespace fs = std::filesystem;

namespace {

bool IsExistingFolder(const fs::path& folder) {
    std::error_code error;
    return fs::is_directory(folder, error);
}

fs::path CurrentFolder() {
    std::error_code error;
    auto folder = fs::current_path(error);
    return error ? fs::path() : folder;
}

fs::path ExecutableFolder() {
    return GetExecutableFile().parent_path();
}

// The editor's one explicit candidate: the executable's "resources".
std::vector<fs::path> EditorCandidates() {
    // The check matters because an empty path joined with "resources" would become a folder
    // relative to the current one.
    const auto executable = GetExecutableFile();
    if (executable.empty()) {
        return {};
    }
    return {executable.parent_path() / "resources"};
}

} // namespace

bool HasUiIndexHtml(const fs::path& folder) {
    if (folder.empty() || !IsExistingFolder(folder)) {
        return false;
    }
    std::error_code error;
    return fs::exists(folder / "ui" / "index.html", error);
}

fs::path FindResourceRootNear(const fs::path& folder) {
    if (folder.empty()) {
        return {};
    }
    const fs::path parent = folder.parent_path();
    const fs::path grandparent = parent.parent_path();
    // For "/opt/app/bin" this tries that folder, its own resources, then "/opt/app/resources" and
    // "/opt/resources". Both spellings are listed because file names may be case-sensitive.
    const fs::path candidates[] = {
        folder,
        folder / "resources",
        folder / "Resources",
        parent / "resources",
        parent / "Resources",
        grandparent / "resources",
        grandparent / "Resources",
    };
    for (const auto& candidate : candidates) {
        if (HasUiIndexHtml(candidate)) {
            return candidate;
        }
    }
    return {};
}

std::vector<ResourceRootSearchFolder> ResourceRootSearchFolders(const std::vector<fs::path>& candidates) {
    std::vector<ResourceRootSearchFolder> folders;
    // The variable is a preference, not an override: if nothing is found near it, the search goes
    // on. "assets" needs its own entry because the nearby search does not try that name.
    if (const char* configured = std::getenv("TOLLHAVEN_RESOURCE_ROOT"); configured != nullptr && configured[0] != '\0') {
        folders.push_back({"TOLLHAVEN_RESOURCE_ROOT", fs::path(configured)});
        folders.push_back({"TOLLHAVEN_RESOURCE_ROOT's assets", fs::path(configured) / "assets"});
    }
    if (auto current = CurrentFolder(); !current.empty()) {
        folders.push_back({"the current folder", current});
    }
    for (const auto& candidate : candidates) {
        folders.push_back({"a candidate folder", candidate});
    }
    return folders;
}

// Order decides: an index file near the current folder wins over one near a candidate.
fs::path ResolveResourceRoot(const std::vector<fs::path>& candidates) {
    for (const auto& search : ResourceRootSearchFolders(candidates)) {
        if (auto found = FindResourceRootNear(search.folder); !found.empty()) {
            return found;
        }
    }
    return {};
}

std::vector<fs::path> BuildResourceRootCandidates(const fs::path& currentFolder, const fs::path& executableFolder) {
    std::vector<fs::path> candidates;
    // Folders "/a" and "/b" give "/a/resources", "/a/Resources", "/b/resources" and
    // "/b/Resources", in that order.
    for (const auto& base : {currentFolder, executableFolder}) {
        if (!base.empty()) {
            candidates.push_back(base / "resources");
            candidates.push_back(base / "Resources");
        }
    }
    return candidates;
}

fs::path LocateResourceRoot() {
    return ResolveResourceRoot(BuildResourceRootCandidates(CurrentFolder(), ExecutableFolder()));
}

std::vector<ResourceRootSearchFolder> EditorResourceRootSearchFolders() {
    const auto candidates = EditorCandidates();
    auto folders = ResourceRootSearchFolders(candidates);
    // Its one candidate is the program's own "resources".
    for (auto& search : folders) {
        // Matches by path, so another entry naming the same folder gets this role too.
        if (!candidates.empty() && search.folder == candidates.front()) {
            search.role = "beside the program";
        }
    }
    return folders;
}

// The function passed as log is called without a check, so it must not be empty.
fs::path ResolveEditorResourceRootLogged(const std::function<void(const std::string&)>& log) {
    const auto executable = GetExecutableFile();
    log("[PluginEditor] exe       : " + executable.string());
    log("[PluginEditor] cwd       : " + CurrentFolder().string());

    const auto candidates = EditorCandidates();
    log("[PluginEditor] candidate : " + (candidates.empty() ? std::string() : candidates.front().string()));

    const auto root = ResolveResourceRoot(candidates);
    log("[PluginEditor] resolved  : " + root.string());
    if (root.empty()) {
        log("[PluginEditor] WARNING: resource root NOT found \u2013 UI will show fallback");
    } else {
        const auto index = root / "ui" / "index.html";
        std::error_code error;
        const bool exists = fs::exists(index, error);
        log("[PluginEditor] index.html exists: " + std::string(exists ? "YES" : "NO") + " (" + index.string() + ")");
    }
    return root;
}

fs::path GetExecutableFile() {
    // /proc keeps the path's bytes as they are, non-UTF-8 folder names included.
    std::error_code error;
    // On failure the empty path carries through: its parent is empty too, and no candidate is made
    // from it.
    auto file = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : file;
}

} // namespace guitarfx
