/*
 * Checks how a request from the page becomes a file below the ui folder, and what is sent when
 * there is none. The request text is first reduced to a relative name, the name is then resolved
 * inside the folder, and the file is returned with a type chosen by its extension. A missing
 * index.html gets a built-in page that lists the searched folders, while other missing names get
 * no answer. The fixture collects the log lines of one request at a time, so tests can check
 * results and log together.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "source/PageResources.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;
using testing::WriteFileText;

TEST(PageResources, MimeTableIgnoresCase) {
    // The extension comes without its dot. Unlisted ones, "woff" among them, and an empty
    // extension get the general binary type.
    const struct {
        const char* extension;
        const char* mime;
    } cases[] = {
        {"htm", "text/html"},
        {"html", "text/html"},
        {"txt", "text/plain"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"svg", "image/svg+xml"},
        {"ico", "image/vnd.microsoft.icon"},
        {"json", "application/json"},
        {"png", "image/png"},
        {"css", "text/css"},
        {"map", "application/json"},
        {"js", "text/javascript"},
        {"woff2", "font/woff2"},
        {"JS", "text/javascript"},
        {"Html", "text/html"},
        {"bin", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"woff", "application/octet-stream"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetMimeTypeForExtension(c.extension), c.mime) << c.extension;
}

TEST(PageResources, PathsStayInsideTheUiFolder) {
    // The folder is not created by this test; the expected results follow from the path text.
    const fs::path ui = "/srv/root/ui";
    EXPECT_EQ(ResolvePageFile(ui, "index.html"), fs::path("/srv/root/ui/index.html"));
    EXPECT_EQ(ResolvePageFile(ui, "assets/app.js"), fs::path("/srv/root/ui/assets/app.js"));
    EXPECT_EQ(ResolvePageFile(ui, "assets\\img\\a.png"), fs::path("/srv/root/ui/assets/img/a.png"));
    // A ".." is fine as long as the result stays inside: "assets/.." leads back to the ui folder.
    EXPECT_EQ(ResolvePageFile(ui, "assets/../index.html"), fs::path("/srv/root/ui/index.html"));
    // Backslashes count as separators here too, so both spellings of climbing out are rejected.
    // "assets/../../x" goes down one level and up two, which ends beside the ui folder. An empty
    // name is refused as well.
    for (const char* outside : {"../x", "assets/../../x", "..\\..\\etc\\passwd", "..", ""})
        EXPECT_FALSE(ResolvePageFile(ui, outside).has_value()) << outside;
    // The explicit length keeps the zero byte, where a plain literal would end at "a". Such a name
    // is refused because system calls would stop reading at that byte and open another file.
    EXPECT_FALSE(ResolvePageFile(ui, std::string("a\0b", 3)).has_value());
    // A name that starts at the root (a request for "//x") still names a file inside.
    EXPECT_EQ(ResolvePageFile(ui, "/etc/passwd"), fs::path("/srv/root/ui/etc/passwd"));

    // The query and fragment are cut off, one leading slash is removed and percent codes are
    // decoded. What remains empty after a leading slash means the start page.
    EXPECT_EQ(PageFileOfRequest("/"), "index.html");
    EXPECT_EQ(PageFileOfRequest("/?v=12#top"), "index.html");
    EXPECT_EQ(PageFileOfRequest("/index.html?x=1#top"), "index.html");
    EXPECT_EQ(PageFileOfRequest("/assets/my%20font.woff2"), "assets/my font.woff2");
    // Decoding can produce "..", so this step does not guard the folder. The decoded name must
    // still go through ResolvePageFile, which rejects "../x".
    EXPECT_EQ(PageFileOfRequest("/%2e%2e/x"), "../x");
    // A request without a leading slash yields an empty name, which ResolvePageFile refuses, so it
    // does not turn into the start page.
    EXPECT_EQ(PageFileOfRequest("noslash"), "");
}

// Gives each test a temporary root with a small ui folder and one file beside it, and a helper
// that serves a request from any given root.
class PageServing : public ::testing::Test {
protected:
    TempFolder root;
    std::vector<std::string> lines;
    // Ready-made text passed through to the fallback page; serving a request does not look these
    // folders up.
    const std::vector<std::string> searched{"TOLLHAVEN_RESOURCE_ROOT: not set", "the current folder: /work"};

    void SetUp() override {
        WriteFileText(root / "ui" / "index.html", "<!doctype html><p>page</p>");
        WriteFileText(root / "ui" / "assets" / "app.JS", "export {};");
        WriteFileText(root / "ui" / "assets" / "main.js", "console.log(1);");
        // The length is given because the content holds a zero byte, which shows that bodies are
        // read as binary data.
        WriteFileText(root / "ui" / "fonts" / "a.woff2", std::string("wO\0F2", 5));
        WriteFileText(root / "ui" / "data.bin", "bin");
        WriteFileText(root / "ui" / "LICENSE", "text");
        // Lies next to the ui folder, so a request that climbed out would find a real file rather
        // than miss by chance.
        WriteFileText(root / "secret.txt", "outside");
    }

    // Clears the log first, so afterwards the lines belong to this request alone.
    std::optional<pageview::PageResource> Get(const fs::path& resourceRoot, const std::string& path) {
        lines.clear();
        return ServePageResource(
            resourceRoot, path, [this](const std::string& line) { lines.push_back(line); }, searched);
    }
};

TEST_F(PageServing, ServesFilesWithTheirTypes) {
    const struct {
        const char* path;
        const char* mime;
        std::string body;
        // Hits are logged for the page and for ".js" files but not for other kinds. The log check
        // respects case although the type table does not: "app.JS" is served as JavaScript without
        // a line.
        bool logged;
    } cases[] = {
        {"/", "text/html", "<!doctype html><p>page</p>", true},
        {"/index.html?x=1#top", "text/html", "<!doctype html><p>page</p>", true},
        {"/assets/app.JS", "text/javascript", "export {};", false},
        {"/assets/main.js?v=3", "text/javascript", "console.log(1);", true},
        {"/fonts/a.woff2", "font/woff2", std::string("wO\0F2", 5), false},
        {"/data.bin", "application/octet-stream", "bin", false},
        {"/LICENSE", "application/octet-stream", "text", false},
    };
    for (const auto& c : cases) {
        auto resource = Get(root.Path(), c.path);
        // Stops here if there is no resource, since the checks below read through the optional.
        ASSERT_TRUE(resource.has_value()) << c.path;
        EXPECT_EQ(resource->status, 200) << c.path;
        EXPECT_EQ(resource->mimeType, c.mime) << c.path;
        EXPECT_EQ(resource->body, c.body) << c.path;
        ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << c.path;
        if (c.logged) {
            // Calling rfind with position 0 tests for a prefix, so the line may continue with any
            // file name under the ui folder.
            EXPECT_EQ(lines[0].rfind("[getResource] HIT  " + (root / "ui").string() + "/", 0), 0u) << lines[0];
        }
    }
}

TEST_F(PageServing, MissingFilesAndPathsOutsideTheFolderAreNotFound) {
    // Covers a plain miss, climbing out directly, through a subfolder and in percent codes, a
    // folder instead of a file, and a request without a slash. Each one leaves exactly one MISS
    // line.
    for (const char* path : {"/style.css", "/../secret.txt", "/assets/../../secret.txt", "/%2e%2e/secret.txt",
                             "/assets", "noslash"}) {
        EXPECT_FALSE(Get(root.Path(), path).has_value()) << path;
        ASSERT_EQ(lines.size(), 1u) << path;
        EXPECT_EQ(lines[0].rfind("[getResource] MISS ", 0), 0u) << lines[0];
    }
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(PageServing, UnreadableFileIsNotFound) {
    const fs::path file = root / "ui" / "locked.css";
    WriteFileText(file, "body{}");
    ::chmod(file.c_str(), 0);
    // A user such as root can read the file despite its cleared mode bits, so the case cannot be
    // set up and is skipped.
    if (::access(file.c_str(), R_OK) == 0)
        GTEST_SKIP() << "running with the right to read any file";
    EXPECT_FALSE(Get(root.Path(), "/locked.css").has_value());
}

TEST_F(PageServing, MissingPageGetsTheFallbackNamingTheRoot) {
    // The root stays valid and just the page is gone, which separates this case from having no
    // root at all.
    fs::remove(root / "ui" / "index.html");
    auto page = Get(root.Path(), "/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->mimeType, "text/html");
    EXPECT_EQ(page->body, BuildFallbackPage(root.Path().string(), searched));
    EXPECT_NE(page->body.find("<h1>UI not found</h1>"), std::string::npos);
    EXPECT_NE(page->body.find("<p>Resource root: " + root.Path().string() + "</p></body></html>"), std::string::npos);
    // The miss is logged before the fallback, so the log names the exact path that was tried.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[getResource] MISS " + (root / "ui" / "index.html").string());
    EXPECT_EQ(lines[1], "[getResource] serving fallback index.html (resources not found)");
}

TEST_F(PageServing, WithoutARootOnlyThePageGetsAnAnswer) {
    // An empty root path means that no folder was found. It shows as "()" in the log and as "none
    // was found" on the page.
    auto page = Get({}, "/");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->body, BuildFallbackPage("", searched));
    EXPECT_NE(page->body.find("<p>Resource root: none was found</p>"), std::string::npos);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[getResource] resourceRoot invalid () for: index.html");
    EXPECT_EQ(lines[1], "[getResource] serving fallback index.html (resources not found)");

    // A root that does not exist is treated like an empty one, but a script gets no fallback: HTML
    // in its place would be no use to the page.
    EXPECT_FALSE(Get(root / "gone", "/app.js").has_value());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[getResource] resourceRoot invalid (" + (root / "gone").string() + ") for: app.js");
}

TEST(PageResources, FallbackPageShowsTheRootAsText) {
    const std::string page = BuildFallbackPage("/home/a/Rock & <Roll>", {});
    EXPECT_EQ(page.rfind("<!doctype html><html><head><meta charset=\"utf-8\"><title>Tollhaven Guitar</title>", 0), 0u);
    EXPECT_NE(page.find("style=\"font-family:sans-serif;background:#101014;color:#eee;padding:24px;\""),
              std::string::npos);
    EXPECT_NE(page.find("<p>Expected resources/ui/index.html on disk.</p>"), std::string::npos);
    // The root is a folder name and may hold markup characters. Each is escaped once, so "Rock &
    // <Roll>" appears as typed and cannot add tags to the page.
    EXPECT_NE(page.find("Resource root: /home/a/Rock &amp; &lt;Roll&gt;</p></body></html>"), std::string::npos);
    EXPECT_EQ(page.find('\n'), std::string::npos);
}

// A first start without a page: the page says where it looked and how to point the program at one.
TEST(PageResources, FallbackPageNamesTheSearchedFoldersAndHowToChooseAPage) {
    const std::string page = BuildFallbackPage(
        "", {"TOLLHAVEN_RESOURCE_ROOT: /srv/<b>pages</b>", "the current folder: /home/a/Rock & Roll"});
    EXPECT_NE(page.find("<li>TOLLHAVEN_RESOURCE_ROOT: /srv/&lt;b&gt;pages&lt;/b&gt;</li>"), std::string::npos) << page;
    EXPECT_NE(page.find("<li>the current folder: /home/a/Rock &amp; Roll</li>"), std::string::npos) << page;
    // The placeholder's angle brackets are escaped too; otherwise the browser would take
    // "<folder>" for a tag and hide it.
    EXPECT_NE(page.find("TOLLHAVEN_RESOURCE_ROOT=&lt;folder&gt;"), std::string::npos) << page;
    EXPECT_NE(page.find("make run RESOURCE_ROOT=&lt;folder&gt;"), std::string::npos) << page;
    EXPECT_NE(page.find("A page folder holds ui/index.html"), std::string::npos) << page;
    EXPECT_NE(page.find("<p>Resource root: none was found</p></body></html>"), std::string::npos) << page;
}

TEST(PageResources, SearchedFoldersSayWhenTheVariableIsNotSet) {
    // No entry is labelled with the variable's name, so a "not set" line is put in front and two
    // folders give three lines.
    const std::vector<ResourceRootSearchFolder> withoutVariable{{"the current folder", "/work"},
                                                                {"beside the program", "/opt/app/resources"}};
    EXPECT_EQ(DescribeSearchedFolders(withoutVariable),
              (std::vector<std::string>{"TOLLHAVEN_RESOURCE_ROOT: not set", "the current folder: /work",
                                        "beside the program: /opt/app/resources"}));
    // Here the variable has its own entry, so the list keeps its length and no extra line is
    // added.
    const std::vector<ResourceRootSearchFolder> withVariable{{"TOLLHAVEN_RESOURCE_ROOT", "/srv/page"},
                                                             {"TOLLHAVEN_RESOURCE_ROOT's assets", "/srv/page/assets"}};
    EXPECT_EQ(DescribeSearchedFolders(withVariable),
              (std::vector<std::string>{"TOLLHAVEN_RESOURCE_ROOT: /srv/page",
                                        "TOLLHAVEN_RESOURCE_ROOT's assets: /srv/page/assets"}));
}

// TOLLHAVEN_RESOURCE_ROOT pointed at the page's own folder finds nothing: the list says which
// folder to use instead.
TEST(PageResources, AUiFolderGivenAsTheRootGetsAHintToUseItsParent) {
    TempFolder temp;
    WriteFileText(temp / "page" / "ui" / "index.html", "<!doctype html>");
    WriteFileText(temp / "holder" / "ui" / "index.html", "<!doctype html>");
    // This folder looks like a ui folder because it holds index.html, yet it also holds
    // ui/index.html, which makes it a proper root.
    WriteFileText(temp / "holder" / "index.html", "<!doctype html>");
    const fs::path ui = temp / "page" / "ui";
    // Appending an empty name gives the path a trailing slash. A plain parent_path() would then
    // merely strip the slash and return the ui folder again, so the hint must still arrive at the
    // "page" folder.
    const auto lines = DescribeSearchedFolders({{"TOLLHAVEN_RESOURCE_ROOT", ui / ""},
                                                {"the current folder", temp / "page"},
                                                {"a candidate folder", temp / "holder"}});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "TOLLHAVEN_RESOURCE_ROOT: " + (ui / "").string() +
                            " (this is a page's ui folder itself: use the folder that holds it, " +
                            (temp / "page").string() + ")");
    // A right root, and one that holds a page both ways, get no hint.
    EXPECT_EQ(lines[1], "the current folder: " + (temp / "page").string());
    EXPECT_EQ(lines[2], "a candidate folder: " + (temp / "holder").string());
}

} // namespace
} // namespace guitarfx
