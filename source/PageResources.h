#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pageview/PageViewClient.h"
#include "source/ResourceRoot.h"

namespace guitarfx {

// The MIME type of a file extension given without its dot, ignoring case;
// "application/octet-stream" for anything unknown.
const std::string& GetMimeTypeForExtension(std::string_view extension);

// The file a request names relative to the "ui" folder: the path without "#..." and "?...",
// "index.html" for a lone slash, else what follows the first "/" (percent escapes decoded);
// empty for a path without "/".
std::string PageFileOfRequest(std::string_view requestPath);

// The file under uiFolder named by a relative file ("/" and "\" both separate folders), or
// nothing when it would lie outside uiFolder or the name cannot be a path.
std::optional<std::filesystem::path> ResolvePageFile(const std::filesystem::path& uiFolder,
                                                     std::string_view relativeFile);

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> ReadFileBytes(const std::filesystem::path& file);

// The page shown when the page's own index.html is missing: the folders that were searched
// (each "what it is: folder"), how to point the application at a page, and the resource root.
// All of it is shown as text.
std::string BuildFallbackPage(const std::string& resourceRootText, const std::vector<std::string>& searchedFolders);

// "role: folder" for each folder of a search, as BuildFallbackPage lists them; a folder that holds
// index.html itself gets a hint to use its parent.
std::vector<std::string> DescribeSearchedFolders(const std::vector<ResourceRootSearchFolder>& folders);

// Answers one page request from the resource root's "ui" folder. index.html always gets an
// answer (the file or the fallback page, listing `searchedFolders`); any other missing or
// unreadable file gets none. `log` receives the lines about hits, misses and the fallback.
std::optional<pageview::PageResource> ServePageResource(const std::filesystem::path& resourceRoot,
                                                        std::string_view requestPath,
                                                        const std::function<void(const std::string&)>& log,
                                                        const std::vector<std::string>& searchedFolders);

} // namespace guitarfx
