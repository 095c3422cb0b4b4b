#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace guitarfx {

// The resource root is the folder whose "ui" sub-folder holds the page's "index.html"; it also
// carries the factory content. An empty path means none was found. None of these throw.

// True when the folder exists and holds "ui/index.html".
bool HasUiIndexHtml(const std::filesystem::path& folder);

// The folder itself, then "resources"/"Resources" in it, its parent and its grandparent.
std::filesystem::path FindResourceRootNear(const std::filesystem::path& folder);

// One folder the search looks near, and what it is, for a person reading why nothing was found.
struct ResourceRootSearchFolder {
    std::string role;  // "TOLLHAVEN_RESOURCE_ROOT", "the current folder", ...
    std::filesystem::path folder;
};

// The folders ResolveResourceRoot looks near, in its order: $TOLLHAVEN_RESOURCE_ROOT and its
// "assets" (only when set), the current folder (when it can be read), then the candidates.
std::vector<ResourceRootSearchFolder> ResourceRootSearchFolders(const std::vector<std::filesystem::path>& candidates);

// $TOLLHAVEN_RESOURCE_ROOT (or its "assets"), then near the current folder, then near each
// candidate in order.
std::filesystem::path ResolveResourceRoot(const std::vector<std::filesystem::path>& candidates);

// The processor's candidates: "resources" and "Resources" of the current folder, then of the
// executable's folder; an empty folder adds none.
std::vector<std::filesystem::path> BuildResourceRootCandidates(const std::filesystem::path& currentFolder,
                                                                const std::filesystem::path& executableFolder);

// The processor's search: ResolveResourceRoot of the candidates above.
std::filesystem::path LocateResourceRoot();

// The editor's search: only the executable's "resources" as candidate, and every step written
// through `log` (one line per call) so a user can see why the page was not found.
std::filesystem::path ResolveEditorResourceRootLogged(const std::function<void(const std::string&)>& log);

// The folders the editor's search looks near (ResourceRootSearchFolders of its one candidate).
std::vector<ResourceRootSearchFolder> EditorResourceRootSearchFolders();

// The running program's file and its folder; empty when unknown.
std::filesystem::path GetExecutableFile();

} // namespace guitarfx
