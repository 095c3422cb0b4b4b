/*
 * Turns a request path into a file under the resource root's "ui" folder and reads it, or builds
 * an HTML page that explains why there is none. ServePageResource drives the rest: the path is cut
 * and decoded, resolved against the folder, read whole and paired with a MIME type by its
 * extension. Decoding comes before the check that the file lies inside the folder, so an escaped
 * ".." is judged in its decoded form. Failures travel as empty optionals.
 */
#include "source/PageResources.h"

#include <cstdint>
#include <system_error>
#include <unordered_map>

#include "platform/RegularFile.h"

namespace guitarfx {

namespace fs = std::filesystem;

namespace {

// Works on ASCII letters whatever the locale; other bytes pass through unchanged.
char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Gives 0 to 15, or -1 for any other character, which DecodePercentEscapes takes as a malformed
// escape. 'F' is lowered first and gives 5 + 10 = 15.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = LowerAscii(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Percent escapes decoded; a malformed escape stays as it is.
std::string DecodePercentEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be there, so a '%' among the last two characters is copied as it is.
        // %2F gives 2 * 16 + 15 = 47, which is '/'.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = HexValue(text[i + 1]);
            const int low = HexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                // Skips the two digits; the loop's own step skips the '%'. Decoded bytes are not
                // scanned again, so %2541 gives %41.
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string EscapeHtmlText(std::string_view text) {
    // Each input character is looked at once, so the '&' of an inserted entity is not escaped
    // again.
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(c); break;
        }
    }
    return out;
}

} // namespace

// The table and the fallback are static, so the returned reference stays valid after the call.
const std::string& GetMimeTypeForExtension(std::string_view extension) {
    static const std::unordered_map<std::string, std::string> table{
        {"htm", "text/html"},         {"html", "text/html"},
        {"txt", "text/plain"},        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"}, {"json", "application/json"},
        {"png", "image/png"},         {"css", "text/css"},
        {"map", "application/json"},  {"js", "text/javascript"},
        {"woff2", "font/woff2"},
    };
    static const std::string fallback = "application/octet-stream";
    std::string key;
    for (char c : extension)
        key.push_back(LowerAscii(c));
    const auto found = table.find(key);
    return found == table.end() ? fallback : found->second;
}

std::string PageFileOfRequest(std::string_view requestPath) {
    // The cuts come before decoding, so an escaped %23 or %3F stays part of the file name.
    // "/?v=17" is cut to "/" and names index.html.
    requestPath = requestPath.substr(0, requestPath.find('#'));
    requestPath = requestPath.substr(0, requestPath.find('?'));
    if (requestPath == "/")
        return "index.html";
    const auto slash = requestPath.find('/');
    if (slash == std::string_view::npos)
        return {};
    return DecodePercentEscapes(requestPath.substr(slash + 1));
}

std::optional<fs::path> ResolvePageFile(const fs::path& uiFolder, std::string_view relativeFile) {
    std::string generic(relativeFile);
    // A %00 in the request decodes to this byte. File-system calls would end the name there, so
    // they would open another file than the one checked here.
    if (generic.find('\0') != std::string::npos)
        return std::nullopt;
    for (char& c : generic) {
        if (c == '\\')
            c = '/';
    }
    const fs::path base = uiFolder.lexically_normal();
    // relative_path drops a leading root, since joining an absolute path would replace the base.
    // With base /r/ui, "a/../b.js" becomes /r/ui/b.js, while "../x.js" becomes /r/x.js and is
    // turned down below.
    const fs::path candidate = (base / fs::path(generic).relative_path()).lexically_normal();
    // Whatever climbs out of the folder with ".." segments is not ours to serve; a name starting at
    // the root is taken as relative to the folder.
    const fs::path inside = candidate.lexically_relative(base);
    // A "." is the folder itself, which is no file. Looking at the first segment is enough: both
    // paths are normalised, so a ".." that is left over stands at the front.
    if (inside.empty() || inside == "." || *inside.begin() == "..")
        return std::nullopt;
    return candidate;
}

// A page file is far smaller than this; a device or FIFO under the page folder is never read.
constexpr std::uintmax_t kMaxPageFileBytes = std::uintmax_t{256} << 20;

std::optional<std::string> ReadFileBytes(const fs::path& file) {
    std::string bytes;
    // Any status but Read gives nothing, so the caller does not learn the reason. The limit is 256
    // * 2^20 = 268435456 bytes.
    if (ReadRegularFile(file, kMaxPageFileBytes, bytes) != RegularFileStatus::Read)
        return std::nullopt;
    return bytes;
}

std::string BuildFallbackPage(const std::string& resourceRootText, const std::vector<std::string>& searchedFolders) {
    std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tollhaven Guitar</title></head>"
                       "<body style=\"font-family:sans-serif;background:#101014;color:#eee;padding:24px;\">"
                       "<h1>UI not found</h1><p>Expected resources/ui/index.html on disk.</p>"
                       "<p>Searched for ui/index.html near these folders (in each, in its \"resources\" or "
                       "\"Resources\" folder, and in those of its parent and grandparent):</p><ul>";
    // Folder names are outside text and are escaped here; the literals around them already carry
    // their entities.
    for (const auto& folder : searchedFolders)
        page += "<li>" + EscapeHtmlText(folder) + "</li>";
    if (searchedFolders.empty())
        page += "<li>none could be read</li>";
    page += "</ul><p>A page folder holds ui/index.html and the files it loads. To show one, start the application "
            "with TOLLHAVEN_RESOURCE_ROOT=&lt;folder&gt; set, or from the source tree with "
            "make run RESOURCE_ROOT=&lt;folder&gt;.</p>"
            "<p>Resource root: " + EscapeHtmlText(resourceRootText.empty() ? "none was found" : resourceRootText) +
            "</p></body></html>";
    return page;
}

std::vector<std::string> DescribeSearchedFolders(const std::vector<ResourceRootSearchFolder>& folders) {
    std::vector<std::string> lines;
    bool configured = false;
    for (const auto& search : folders) {
        // rfind limited to position 0 is a prefix test, so a role with more text after the
        // variable's name counts too.
        configured = configured || search.role.rfind("TOLLHAVEN_RESOURCE_ROOT", 0) == 0;
        std::string line = search.role + ": " + search.folder.string();
        // A common slip: pointing at the page's own folder rather than the folder that holds "ui".
        std::error_code error;
        if (!search.folder.empty() && fs::is_regular_file(search.folder / "index.html", error) &&
            !fs::exists(search.folder / "ui" / "index.html", error)) {
            fs::path ui = search.folder.lexically_normal();
            // A trailing slash leaves an empty file name. /srv/ui/ first becomes /srv/ui, so that
            // the parent named in the hint is /srv and not /srv/ui again.
            if (!ui.has_filename())
                ui = ui.parent_path();
            line += " (this is a page's ui folder itself: use the folder that holds it, " + ui.parent_path().string() + ")";
        }
        lines.push_back(std::move(line));
    }
    if (!configured)
        lines.insert(lines.begin(), "TOLLHAVEN_RESOURCE_ROOT: not set");
    return lines;
}

std::optional<pageview::PageResource> ServePageResource(const fs::path& resourceRoot, std::string_view requestPath,
                                                        const std::function<void(const std::string&)>& log,
                                                        const std::vector<std::string>& searchedFolders) {
    const std::string relativeFile = PageFileOfRequest(requestPath);
    std::error_code ec;
    // An error from exists reads as false, so a root that cannot be examined is handled like a
    // missing one.
    const bool usable = !resourceRoot.empty() && fs::exists(resourceRoot, ec);
    if (usable) {
        const fs::path uiFolder = resourceRoot / "ui";
        const auto candidate = ResolvePageFile(uiFolder, relativeFile);
        if (candidate && fs::is_regular_file(*candidate, ec)) {
            // A read that fails after the check above falls through to the MISS line, and
            // index.html then still gets the fallback page.
            if (auto bytes = ReadFileBytes(*candidate)) {
                const std::string extension = candidate->extension().string();
                if (relativeFile == "index.html" || extension == ".js")
                    log("[getResource] HIT  " + candidate->string());
                // substr(1) turns ".js" into "js"; on an empty extension it would throw, hence the
                // test.
                const std::string& mime =
                    GetMimeTypeForExtension(extension.empty() ? std::string_view{} : std::string_view(extension).substr(1));
                return pageview::PageResource{200, mime, std::move(*bytes)};
            }
        }
        log("[getResource] MISS " + (uiFolder / relativeFile).string());
    } else {
        log("[getResource] resourceRoot invalid (" + resourceRoot.string() + ") for: " + relativeFile);
    }
    // Reached after a miss as well as with an unusable root.
    if (relativeFile != "index.html")
        return std::nullopt;
    log("[getResource] serving fallback index.html (resources not found)");
    return pageview::PageResource{200, "text/html", BuildFallbackPage(resourceRoot.string(), searchedFolders)};
}

} // namespace guitarfx
