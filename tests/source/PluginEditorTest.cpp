/*
 * Runs the plugin editor together with its adapter and controller, both without a usable display
 * and inside a virtual X session. Without a display the tests look at sizes, the tick, the log and
 * direct resource requests. With one, a small page is served from a temporary root and talks to
 * the controller; the theme setting carries its answers back to the test. Environment variables
 * must be set before the editor is built, and the editor must go before the adapter it refers to.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sys/stat.h>

#include "source/ApplicationFolder.h"
#include "source/PluginEditor.h"
#include "source/StartupLog.h"
#include "tests/source/ShellFixture.h"
#include "tests/support/FileText.h"
#include "tests/support/RecordingProgram.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"
#include "tests/support/XvfbServer.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProbeAdapter;
using testing::ReadFileText;
using testing::ScopedEnvironment;
using testing::WriteFileText;

#ifdef GUITARFX_PAGEVIEW_HELPER
// The path is fixed when the tests are compiled; without the definition the tests that need the
// helper skip themselves.
const char* const kHelper = GUITARFX_PAGEVIEW_HELPER;
#else
const char* const kHelper = "";
#endif

// Looks on disk as well, because a path compiled in does not prove that the program is there at
// run time.
bool HelperBuilt() {
    return *kHelper != '\0' && fs::exists(kHelper);
}

// Points DISPLAY at a display nobody serves, so the editor has to manage without its page view.
// Both variables are members and are therefore in place before the test body builds an editor.
class PluginEditorWithoutDisplay : public testing::ShellTest {
protected:
    ScopedEnvironment display{"DISPLAY", testing::kUnservedDisplay};
    ScopedEnvironment helper{"TOLLHAVEN_PAGEVIEW_HELPER", HelperBuilt() ? kHelper : nullptr};
};

TEST_F(PluginEditorWithoutDisplay, ExplainsInsteadOfThePageAndKeepsTheTickRunning) {
    // Plays the part of a profile folder left by an earlier launch; the end of the test expects
    // the editor to have removed it.
    const fs::path earlierProfile = GetApplicationFolder() / "pageview" / "1700000000000";
    fs::create_directories(earlierProfile / "storage");

    // Declared outside the inner block so that it outlives the editor and can be used once more
    // after the editor is gone.
    ProbeAdapter adapter;
    {
        PluginEditor editor(adapter);
        EXPECT_FALSE(editor.IsPageViewRunning());
        EXPECT_EQ(editor.getWidth(), 1200);
        EXPECT_EQ(editor.getHeight(), 900);
        ASSERT_NE(editor.getConstrainer(), nullptr);
        EXPECT_EQ(editor.getConstrainer()->getMinimumWidth(), 800);
        EXPECT_EQ(editor.getConstrainer()->getMinimumHeight(), 600);
        EXPECT_EQ(editor.getConstrainer()->getMaximumWidth(), 8192);

        // The page's "uiReady" marks the state dirty; only the tick publishes it.
        adapter.HandleUiMessage(R"({"type":"uiReady"})");
        EXPECT_TRUE(adapter.GetController().IsUiReady());
        EXPECT_TRUE(adapter.GetController().IsStateDirty());
        // Pumping the message loop lets the tick run. The state becoming clean shows that
        // publishing goes on although no page is there to receive it.
        EXPECT_TRUE(PumpUntil([&] { return !adapter.GetController().IsStateDirty(); }));

        // No page view is running, so this text has no receiver and must be dropped without harm.
        adapter.InvokeUiCallback("{\"type\":\"dropped\"}");
        editor.setSize(900, 700);
        // The first child has to follow the editor's size, so that whatever is shown in place of
        // the page fills the window.
        EXPECT_EQ(editor.getChildComponent(0)->getBounds(), juce::Rectangle<int>(0, 0, 900, 700));
    }
    // After the editor has gone, texts find no sender and are dropped.
    adapter.InvokeUiCallback("{\"type\":\"dropped\"}");

    const std::string log = ReadFileText(GetStartupLogFile());
    EXPECT_NE(log.find("[PluginEditor] page view supported: NO"), std::string::npos) << log;
    EXPECT_NE(log.find("[PluginEditor] resolved  : "), std::string::npos) << log;
    // Cleaning up old profiles is expected only where the helper was built, so the check depends
    // on it.
    if (HelperBuilt()) {
        EXPECT_FALSE(fs::exists(earlierProfile)) << "the profile of an earlier launch was left";
    }
}

TEST_F(PluginEditorWithoutDisplay, ServesThePageFromTheResourceRoot) {
    WriteFileText(temp / "root" / "ui" / "index.html", "<!doctype html>");
    WriteFileText(temp / "root" / "ui" / "app.js", "export {};");
    // Declared before the editor, so the root is already set when the editor is constructed and
    // stays set until it is destroyed.
    ScopedEnvironment root{"TOLLHAVEN_RESOURCE_ROOT", (temp / "root").c_str()};
    ProbeAdapter adapter;
    PluginEditor editor(adapter);

    // Asks the editor directly, so serving files can be tested without a running page view.
    auto page = editor.getResource("/?v=1");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->mimeType, "text/html");
    EXPECT_EQ(page->body, "<!doctype html>");
    // The path climbs out of the ui folder first and is refused for that, whereas the plain
    // "/app.js" below is served.
    EXPECT_FALSE(editor.getResource("/../root/ui/app.js").has_value());
    EXPECT_TRUE(editor.getResource("/app.js").has_value());

    const std::string log = ReadFileText(GetStartupLogFile());
    EXPECT_NE(log.find("[getResource] HIT  " + (temp / "root" / "ui" / "index.html").string()), std::string::npos)
        << log;
}

// The fixture page: announces itself, answers the first "state" and echoes every probe back
// through a message whose effect the test can see (the stored theme).
const char* const kIndexPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title>"
    "<script type=\"module\" src=\"/app.js\"></script></head><body>page</body></html>";
// Messages are sent both as an object and as JSON text, so both forms are exercised. The sawState
// flag limits the theme answer to the first "state"; a later one would otherwise overwrite the
// echo of a probe. The prefix "links:" has six characters, which is why slice(6) leaves pure JSON.
// The handler is installed before "uiReady" is sent, so the reply finds it in place.
const char* const kAppScript = R"JS(
let sawState = false;
window.IPlugReceiveData = (text) => {
  let message = null;
  try { message = JSON.parse(text); } catch (e) {}
  if (message && message.type === 'state' && !sawState) {
    sawState = true;
    window.IPlugSendMsg({type: 'setTheme', theme: 'state-received'});
  }
  if (text.startsWith('probe:'))
    window.__JUCE__.getNativeFunction('IPlugSendMsg')(JSON.stringify({type: 'setTheme', theme: text}));
  if (text.startsWith('links:')) {
    // Every road out of the page: the message, a link opening a new window, a clicked link.
    const links = JSON.parse(text.slice(6));
    window.IPlugSendMsg({type: 'openUrl', url: links.message});
    const popup = document.createElement('a');
    popup.href = links.newWindow;
    popup.target = '_blank';
    document.body.appendChild(popup);
    popup.click();
    const clicked = document.createElement('a');
    clicked.href = links.clicked;
    document.body.appendChild(clicked);
    clicked.click();
  }
};
window.IPlugSendMsg(JSON.stringify({type: 'uiReady'}));
)JS";

// The editor in a real X session: the page view helper embedded, the page served from a
// resource root, the controller behind the adapter.
class PluginEditorEndToEnd : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the variables are restored before the X server
    // object and the temporary folder go away.
    testing::TempFolder temp;
    testing::XvfbServer xvfb;
    std::vector<std::unique_ptr<ScopedEnvironment>> environment;
    // Optional, because JUCE may start only after SetUp has set the variables, not when the
    // fixture is constructed.
    std::optional<juce::ScopedJuceInitialiser_GUI> juceRunning;

    void SetUp() override {
        // Missing tools skip the test, while an Xvfb that is installed but does not start counts
        // as a failure.
        if (!HelperBuilt())
            GTEST_SKIP() << "the page-view helper was not built (webkit2gtk-4.1 missing)";
        if (!fs::exists(testing::XvfbServer::kProgram))
            GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(xvfb.Start()) << "Xvfb did not start:\n" << xvfb.Output();

        // Becomes XDG_RUNTIME_DIR, which the XDG rules require to be accessible to its owner
        // alone, hence the mode set next.
        fs::create_directories(temp / "run");
        ::chmod((temp / "run").c_str(), 0700);
        fs::create_directories(temp / "home");
        WriteFileText(temp / "root" / "ui" / "index.html", kIndexPage);
        WriteFileText(temp / "root" / "ui" / "app.js", kAppScript);
        // Configuration, home and runtime folders all point into the temporary folder, so the run
        // does not touch the user's own. The values are strings rather than pointers because
        // several are built on the spot and must last until the loop below has used them.
        const std::pair<const char*, std::string> variables[] = {
            {"DISPLAY", xvfb.Display()},
            {"XDG_CONFIG_HOME", (temp / "config").string()},
            {"APPDATA", (temp / "appdata").string()},
            {"TOLLHAVEN_RESOURCE_ROOT", (temp / "root").string()},
            {"TOLLHAVEN_PAGEVIEW_HELPER", kHelper},
            {"GDK_BACKEND", "x11"},
            {"XDG_RUNTIME_DIR", (temp / "run").string()},
            {"HOME", (temp / "home").string()},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
            {"LIBGL_ALWAYS_SOFTWARE", "1"},
            {"NO_AT_BRIDGE", "1"},
        };
        for (const auto& [name, value] : variables)
            environment.push_back(std::make_unique<ScopedEnvironment>(name, value.c_str()));
        // Started last, because the X connection is chosen by DISPLAY and has to reach the virtual
        // server.
        juceRunning.emplace();
    }

    // Shuts JUCE down while the X server still runs and DISPLAY still names it. It also runs after
    // a skipped SetUp, where resetting an empty optional does nothing.
    void TearDown() override { juceRunning.reset(); }

    // Generous: the page view starts WebKit, which is slow with every core busy.
    static bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 240s) {
        // A steady clock keeps the limit right even if the system time is changed during the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
        // Asks once more, so a condition met during the last slice of the loop still counts even
        // though the deadline has passed.
        return done();
    }
};

TEST_F(PluginEditorEndToEnd, PageAndControllerTalkThroughTheEditor) {
    auto adapter = std::make_unique<ProbeAdapter>();
    auto editor = std::make_unique<PluginEditor>(*adapter);
    // Not put on the desktop: without a window manager JUCE would set window properties whose
    // atoms do not exist yet, and outside a JUCE application X errors end the process.
    ASSERT_TRUE(editor->IsPageViewRunning());

    // Reads the theme afresh on each call. The page can set it with a message, so it works as the
    // return channel for what the page received.
    const auto theme = [&] { return adapter->GetController().GetAppSettings().value("theme", std::string()); };
    // Page -> controller: the page's "uiReady" reached HandleMessage.
    ASSERT_TRUE(PumpUntil([&] { return adapter->GetController().IsUiReady(); })) << "the page never announced itself";
    // The tick published "state", which the page received and answered.
    ASSERT_TRUE(PumpUntil([&] { return theme() == "state-received"; })) << theme();

    // Controller -> page: a posted text arrives in IPlugReceiveData unchanged.
    const std::string probe = "probe: quote \" backslash \\ apostrophe ' sep \xe2\x80\xa8 "
                              "gr\xc3\xbc\xc3\x9f \xf0\x9f\x8e\xb8 tab\t cr\r lf\n </script> end";
    // Quotes, backslashes, line breaks, the U+2028 separator and "</script>" are characters that
    // would end or alter a script if the text were pasted in without proper escaping.
    adapter->PostMessageToUi(probe);
    // Equality covers the whole round trip: the text went to the page and came back as a theme
    // with every byte intact.
    ASSERT_TRUE(PumpUntil([&] { return theme() == probe; })) << theme();

    // The editor goes first because it refers to the adapter. The text posted in between has no
    // page to go to and must simply be dropped.
    editor.reset();
    adapter->PostMessageToUi("probe: after close");
    adapter.reset();
}

TEST_F(PluginEditorEndToEnd, OutsideLinksReachTheBrowserAsOneArgumentAndNeverAShell) {
    // Puts a program named xdg-open into the temporary folder that records its arguments, so no
    // real browser is started.
    testing::RecordingProgram xdgOpen(temp / "bin", "xdg-open");
    const char* systemPath = std::getenv("PATH");
    // The recording folder comes first and therefore wins the search, while the rest of PATH stays
    // available to other programs. It is set before the editor starts, since child processes
    // inherit the environment. If PATH is not set, a usual default is taken.
    ScopedEnvironment path("PATH", ((temp / "bin").string() + ":" + (systemPath ? systemPath : "/usr/bin:/bin")).c_str());

    auto adapter = std::make_unique<ProbeAdapter>();
    auto editor = std::make_unique<PluginEditor>(*adapter);
    ASSERT_TRUE(editor->IsPageViewRunning());
    const auto theme = [&] { return adapter->GetController().GetAppSettings().value("theme", std::string()); };
    // Waits until the page has answered a "state", which proves that its handler is installed;
    // links posted earlier could be lost.
    ASSERT_TRUE(PumpUntil([&] { return theme() == "state-received"; })) << theme();

    // Each would run a command if a shell ever saw it.
    const std::string run = "$(touch$IFS" + (temp / "marker").string() + ")";
    // One address for each road out of the page, told apart by its path. A shell would expand $IFS
    // to white space and create the marker file, although the address itself contains no space.
    const std::vector<std::string> urls = {"https://example.invalid/message" + run,
                                           "https://example.invalid/window" + run,
                                           "https://example.invalid/clicked" + run};
    const nlohmann::json links = {{"message", urls[0]}, {"newWindow", urls[1]}, {"clicked", urls[2]}};
    adapter->PostMessageToUi("links:" + links.dump());
    // Waits for at least three runs; a surplus one recorded by then would show up in the
    // comparison of the lists below.
    ASSERT_TRUE(PumpUntil([&] { return xdgOpen.Runs().size() >= urls.size(); }))
        << xdgOpen.Runs().size() << " of " << urls.size() << " links reached xdg-open";

    std::vector<std::string> received;
    for (const auto& recorded : xdgOpen.Runs()) {
        // Exactly one argument means that the address was neither split nor joined by extra
        // options.
        ASSERT_EQ(recorded.arguments.size(), 1u);
        received.push_back(recorded.arguments.front());
    }
    // The three links take different roads and may arrive in any order, so both lists are sorted
    // before they are compared.
    std::sort(received.begin(), received.end());
    auto expected = urls;
    std::sort(expected.begin(), expected.end());
    // The addresses must arrive with "$(touch$IFS" still in them, letter for letter; an expanded
    // text would differ.
    EXPECT_EQ(received, expected);
    EXPECT_FALSE(fs::exists(temp / "marker")) << "a shell ran part of an outside link";

    // The refused navigation left the page where it was: it still answers.
    adapter->PostMessageToUi("probe: still here");
    // The probe is answered by the script of the original page, so the clicked link did not
    // replace that page in the view.
    EXPECT_TRUE(PumpUntil([&] { return theme() == "probe: still here"; })) << theme();
    editor.reset();
    adapter.reset();
}

} // namespace
} // namespace guitarfx
