/*
 * Checks how the folder with the UI page is found: a folder qualifies when it holds ui/index.html.
 * The search takes the environment variable first, then the surroundings of the current folder,
 * then the candidates it is given. Each test builds its own small folder tree, and those that run
 * the full search also set the variable and the current folder, because both are process-wide and
 * would otherwise decide the result.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "source/ResourceRoot.h"
#include "tests/support/ScopedCurrentFolder.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using testing::ScopedCurrentFolder;
using testing::ScopedEnvironment;
using testing::TempFolder;

// Makes root a qualifying folder. Missing parents are created too, so a test can name a deep path
// straight away.
void MakePage(const fs::path& root) {
    fs::create_directories(root / "ui");
    std::ofstream(root / "ui" / "index.html") << "<!doctype html>";
}

TEST(ResourceRootTest, QualifiesOnlyWithIndexHtmlInUi) {
    TempFolder temp;
    EXPECT_FALSE(HasUiIndexHtml({}));
    EXPECT_FALSE(HasUiIndexHtml(temp / "missing"));

    // A ui folder without the page in it is not enough.
    fs::create_directories(temp / "bare" / "ui");
    EXPECT_FALSE(HasUiIndexHtml(temp / "bare"));

    // A file named like the root is not a folder.
    std::ofstream(temp / "plain") << "x";
    EXPECT_FALSE(HasUiIndexHtml(temp / "plain"));

    MakePage(temp / "page");
    EXPECT_TRUE(HasUiIndexHtml(temp / "page"));
}

TEST(ResourceRootTest, NearSearchOrder) {
    TempFolder temp;
    // layout/app/bin is where the program starts; the page sits in several places around it.
    const fs::path start = temp / "layout" / "app" / "bin";
    fs::create_directories(start);
    EXPECT_EQ(FindResourceRootNear({}), fs::path());
    EXPECT_EQ(FindResourceRootNear(start), fs::path());

    // Pages are added from the farthest place to the nearest and none is removed. Each new hit
    // therefore shows that the nearer place wins over all those found before it.
    MakePage(temp / "layout" / "resources");
    EXPECT_EQ(FindResourceRootNear(start), temp / "layout" / "resources"); // grandparent

    MakePage(temp / "layout" / "app" / "Resources");
    EXPECT_EQ(FindResourceRootNear(start), temp / "layout" / "app" / "Resources"); // parent

    MakePage(start / "Resources");
    EXPECT_EQ(FindResourceRootNear(start), start / "Resources");

    // Both spellings now exist side by side, and the lower-case one is taken first.
    MakePage(start / "resources");
    EXPECT_EQ(FindResourceRootNear(start), start / "resources");

    MakePage(start);
    EXPECT_EQ(FindResourceRootNear(start), start); // the folder itself first
}

TEST(ResourceRootTest, ResolveTable) {
    TempFolder temp;
    MakePage(temp / "env-direct");
    MakePage(temp / "env-assets" / "assets");
    // env-empty exists but holds no page, and no-index has only the ui folder: two ways for a
    // named root to fail.
    fs::create_directories(temp / "env-empty");
    fs::create_directories(temp / "no-index" / "ui");
    fs::create_directories(temp / "install" / "bin");
    MakePage(temp / "install" / "resources");
    fs::create_directories(temp / "nowhere");
    fs::create_directories(temp / "exe" / "bin");
    MakePage(temp / "exe" / "bin" / "resources");

    struct Case {
        const char* name;
        std::string env; // empty: unset
        fs::path current;
        std::vector<fs::path> candidates;
        fs::path expected;
    };
    // In the fallback row env-empty has no page, so the search moves on to install/bin, whose
    // parent holds resources. In the candidate's parent row resources/sub does not exist, but the
    // folder above it qualifies. Rows that start in nowhere keep the current folder from supplying
    // a page.
    const Case cases[] = {
        {"env names the root", (temp / "env-direct").string(), temp / "install" / "bin", {}, temp / "env-direct"},
        {"env holds it in assets", (temp / "env-assets").string(), temp / "nowhere", {}, temp / "env-assets" / "assets"},
        {"env without page falls back to the current folder", (temp / "env-empty").string(), temp / "install" / "bin", {},
         temp / "install" / "resources"},
        {"ui without index.html does not qualify", (temp / "no-index").string(), temp / "nowhere", {}, {}},
        {"current folder's parent", "", temp / "install" / "bin", {}, temp / "install" / "resources"},
        {"near the executable", "", temp / "nowhere", {temp / "exe" / "bin" / "resources", temp / "exe" / "bin" / "Resources"},
         temp / "exe" / "bin" / "resources"},
        {"candidate's parent", "", temp / "nowhere", {temp / "exe" / "bin" / "resources" / "sub"},
         temp / "exe" / "bin" / "resources"},
        {"nothing anywhere", "", temp / "nowhere", {temp / "missing"}, {}},
    };
    for (const auto& c : cases) {
        // An empty entry becomes a null pointer, which unsets the variable; a value from the
        // surrounding environment would otherwise win over the current folder and the candidates.
        ScopedEnvironment env("TOLLHAVEN_RESOURCE_ROOT", c.env.empty() ? nullptr : c.env.c_str());
        ScopedCurrentFolder current(c.current);
        EXPECT_EQ(ResolveResourceRoot(c.candidates), c.expected) << c.name;
    }
}

TEST(ResourceRootTest, EmptyEnvironmentValueIsNotGiven) {
    TempFolder temp;
    fs::create_directories(temp / "bin");
    MakePage(temp / "resources");
    // Here the variable is set but empty, unlike the unset rows in the table. It must count as
    // absent, so the search goes on from bin to its parent's resources.
    ScopedEnvironment env("TOLLHAVEN_RESOURCE_ROOT", "");
    ScopedCurrentFolder current(temp / "bin");
    EXPECT_EQ(ResolveResourceRoot({}), temp / "resources");
}

TEST(ResourceRootTest, ProcessorCandidatesFromCurrentAndExecutableFolders) {
    // The list is built from names alone, without looking at the disk. Both spellings under the
    // current folder come before those under the executable's.
    EXPECT_EQ(BuildResourceRootCandidates("/work", "/opt/app"),
              (std::vector<fs::path>{"/work/resources", "/work/Resources", "/opt/app/resources", "/opt/app/Resources"}));
    // An empty folder adds nothing; joined to the names it would give relative paths that depend
    // on the current folder.
    EXPECT_EQ(BuildResourceRootCandidates({}, "/opt/app"),
              (std::vector<fs::path>{"/opt/app/resources", "/opt/app/Resources"}));
    EXPECT_TRUE(BuildResourceRootCandidates({}, {}).empty());
}

TEST(ResourceRootTest, LocateUsesTheEnvironmentAndKeepsNonAsciiNames) {
    TempFolder temp;
    const fs::path root = temp / "Gitarr\xC3\xB6" / "assets";
    MakePage(root);
    // The name holds a two-byte UTF-8 character, which has to survive the way from the environment
    // into the path. The variable names the parent, so the page is found in assets.
    ScopedEnvironment env("TOLLHAVEN_RESOURCE_ROOT", (temp / "Gitarr\xC3\xB6").c_str());
    EXPECT_EQ(LocateResourceRoot(), root);
}

TEST(ResourceRootTest, EditorSearchLogsEveryStep) {
    TempFolder temp;
    ScopedEnvironment env("TOLLHAVEN_RESOURCE_ROOT", nullptr);
    ScopedCurrentFolder current(temp.Path());

    std::vector<std::string> lines;
    // Relies on no page lying near the test program, since the search looks there as well.
    const auto none = ResolveEditorResourceRootLogged([&](const std::string& line) { lines.push_back(line); });
    EXPECT_TRUE(none.empty());
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "[PluginEditor] exe       : " + GetExecutableFile().string());
    EXPECT_EQ(lines[1], "[PluginEditor] cwd       : " + temp.Path().string());
    EXPECT_EQ(lines[2], "[PluginEditor] candidate : " + (GetExecutableFile().parent_path() / "resources").string());
    EXPECT_EQ(lines[3], "[PluginEditor] resolved  : ");
    EXPECT_EQ(lines[4], "[PluginEditor] WARNING: resource root NOT found \xE2\x80\x93 UI will show fallback");

    MakePage(temp / "resources");
    lines.clear();
    const auto found = ResolveEditorResourceRootLogged([&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(found, temp / "resources");
    // Found or not, the log has five lines; only the last two depend on the outcome.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], "[PluginEditor] resolved  : " + (temp / "resources").string());
    EXPECT_EQ(lines[4], "[PluginEditor] index.html exists: YES (" + (temp / "resources" / "ui" / "index.html").string() + ")");
}

TEST(ResourceRootTest, EditorSearchFoldersAreTheOnesItLooksNearInOrder) {
    TempFolder temp;
    ScopedCurrentFolder current(temp.Path());
    const fs::path besideProgram = GetExecutableFile().parent_path() / "resources";
    {
        ScopedEnvironment env("TOLLHAVEN_RESOURCE_ROOT", nullptr);
        const auto folders = EditorResourceRootSearchFolders();
        ASSERT_EQ(folders.size(), 2u);
        EXPECT_EQ(folders[0].role, "the current folder");
        EXPECT_EQ(folders[0].folder, temp.Path());
        EXPECT_EQ(folders[1].role, "beside the program");
        EXPECT_EQ(folders[1].folder, besideProgram);
    }
    ScopedEnvironment env("TOLLHAVEN_RESOURCE_ROOT", "/srv/page");
    const auto folders = EditorResourceRootSearchFolders();
    // A set variable adds two folders in front, the one it names and the assets folder inside it,
    // followed by the same two as without it.
    ASSERT_EQ(folders.size(), 4u);
    EXPECT_EQ(folders[0].role, "TOLLHAVEN_RESOURCE_ROOT");
    EXPECT_EQ(folders[0].folder, "/srv/page");
    EXPECT_EQ(folders[1].folder, "/srv/page/assets");
    EXPECT_EQ(folders[2].folder, temp.Path());
    EXPECT_EQ(folders[3].folder, besideProgram);
}

} // namespace
} // namespace guitarfx
