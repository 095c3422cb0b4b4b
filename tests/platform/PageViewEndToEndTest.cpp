#include "platform/pageview/PageViewClient.h"

#include "tests/support/TempFolder.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace guitarfx::pageview {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Generous: the helper starts WebKit, which with every core busy and a second copy of the suite
// running was seen to take over 30 s.
constexpr auto kWait = 240s;

#ifdef GUITARFX_PAGEVIEW_HELPER
const char* const kHelper = GUITARFX_PAGEVIEW_HELPER;
#else
// A null path makes SetUp skip each test of the fixture, so the suite still builds and runs where
// the helper is absent.
const char* const kHelper = nullptr;
#endif

// What the helper reported, in arrival order, for the test thread to wait on.
struct Events {
    // Guards all the fields below; the callbacks write them while the test thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<PageMessage> messages;
    // Navigations and resources are only appended to, so a test can search the whole history,
    // while messages are consumed as they are read.
    std::vector<std::string> navigations;
    std::vector<std::string> resources;
    bool ready = false;

    // The predicate runs with the mutex held, so it may read the fields directly but must not lock
    // the mutex or call NextMessage, which would deadlock. The result is false if the time runs
    // out with the predicate still false.
    template <typename Predicate>
    bool WaitFor(Predicate predicate)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return predicate(); });
    }

    // Next page message, or nullopt after the bounded wait.
    std::optional<PageMessage> NextMessage()
    {
        std::unique_lock lock(mutex);
        // The predicate is tested before sleeping, so a message that arrived before this call is
        // returned at once.
        if (!changed.wait_for(lock, kWait, [&] { return !messages.empty(); }))
            return std::nullopt;
        PageMessage message = messages.front();
        messages.pop_front();
        return message;
    }
};

// Loading this page asks for a second resource, /app.js, whose script sends the messages that
// LoadPage expects.
const char* const kIndexPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title>"
    "<script type=\"module\" src=\"/app.js\"></script></head><body>page</body></html>";

// A module script, so serving through the custom scheme must satisfy module loading.
const char* const kAppScript = R"JS(
window.IPlugReceiveData = (text) => { window.IPlugSendMsg({type: 'echo', text: text}); };
window.IPlugSendMsg({type: 'hello', page: location.pathname});
window.__JUCE__.getNativeFunction('postMessage')('direct call');
)JS";

class PageViewEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip or a failed ASSERT in SetUp keeps the test body from running, but TearDown still
        // runs.
        if (kHelper == nullptr || !fs::exists(kHelper))
            GTEST_SKIP() << "the page-view helper was not built (webkit2gtk-4.1 missing)";
        if (!fs::exists(testing::XvfbServer::kProgram))
            GTEST_SKIP() << "Xvfb is not installed at " << testing::XvfbServer::kProgram;
        ASSERT_TRUE(xvfb.Start()) << "Xvfb did not start on a free display:\n" << xvfb.Output();

        // The XDG base directory specification wants the runtime folder open to its owner alone,
        // hence the 0700 mode set before the helper starts.
        fs::create_directories(folder / "run");
        ::chmod((folder / "run").c_str(), 0700);
        fs::create_directories(folder / "home");
        auto dataFolder = MakeLaunchDataFolder(folder / "profiles");
        ASSERT_TRUE(dataFolder.has_value());

        PageViewClient::Options options;
        options.helperPath = kHelper;
        options.dataFolder = *dataFolder;
        // Display, home and runtime folder all point at this test's own server and temporary
        // folder, which keeps the user's session out of the run. Software GL avoids depending on a
        // graphics card.
        options.environment = {
            "DISPLAY=" + xvfb.Display(),
            "GDK_BACKEND=x11",
            "XDG_RUNTIME_DIR=" + (folder / "run").string(),
            "HOME=" + (folder / "home").string(),
            "WEBKIT_DISABLE_COMPOSITING_MODE=1",
            "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1",
            "LIBGL_ALWAYS_SOFTWARE=1",
            "NO_AT_BRIDGE=1",
        };

        PageViewClient::Callbacks callbacks;
        // The flag changes under the mutex before the notification, so a waiter cannot test it,
        // miss the wake-up and sleep on.
        callbacks.onReady = [this] {
            std::lock_guard lock(events.mutex);
            events.ready = true;
            events.changed.notify_all();
        };
        callbacks.onPageMessage = [this](const PageMessage& message) {
            std::lock_guard lock(events.mutex);
            events.messages.push_back(message);
            events.changed.notify_all();
        };
        callbacks.onResourceRequest = [this](std::uint32_t id, const std::string& path) {
            {
                // The inner scope releases the mutex before the client is called, so the lock is
                // not held across a call back into it.
                std::lock_guard lock(events.mutex);
                events.resources.push_back(path);
            }
            // The query is cut off for the lookup only: "/index.html?v=1" is recorded whole but
            // served as "/index.html". Without a '?', find returns npos and substr keeps the whole
            // path.
            std::string file = path.substr(0, path.find('?'));
            if (file == "/" || file == "/index.html")
                client.AnswerResource(id, PageResource{200, "text/html", kIndexPage});
            else if (file == "/app.js")
                client.AnswerResource(id, PageResource{200, "text/javascript", kAppScript});
            else
                client.AnswerResource(id, std::nullopt);
        };
        callbacks.onNavigationRequest = [this](std::uint32_t id, const std::string& url) {
            {
                std::lock_guard lock(events.mutex);
                events.navigations.push_back(url);
                events.changed.notify_all();
            }
            client.AnswerNavigation(id, url.rfind("app://", 0) == 0 || url.rfind("data:", 0) == 0);
        };
        ASSERT_TRUE(client.Start(options, std::move(callbacks)));
        // The test bodies navigate straight away, so setup ends only after the helper has reported
        // ready.
        ASSERT_TRUE(events.WaitFor([&] { return events.ready; })) << "the helper never reported ready";
    }

    // Also runs after a skipped or failed SetUp, when the client may never have been started.
    void TearDown() override { client.Stop(); }

    // Loads the fixture page and takes its two opening messages.
    void LoadPage(const std::string& url)
    {
        ASSERT_TRUE(client.Navigate(url));
        // The order follows the fixture script: first IPlugSendMsg, which arrives as an Event with
        // JSON text, then the native function call, which arrives as a NativeCall with its plain
        // argument. Both are taken here so that the queue is empty for the test's own messages.
        auto hello = events.NextMessage();
        ASSERT_TRUE(hello.has_value()) << "no hello from the page";
        EXPECT_EQ(hello->kind, PageMessage::Kind::Event);
        EXPECT_EQ(hello->name, "iplugSendMsg");
        auto parsed = nlohmann::json::parse(hello->text);
        EXPECT_EQ(parsed["type"], "hello");
        auto direct = events.NextMessage();
        ASSERT_TRUE(direct.has_value());
        EXPECT_EQ(direct->kind, PageMessage::Kind::NativeCall);
        EXPECT_EQ(direct->name, "postMessage");
        EXPECT_EQ(direct->text, "direct call");
    }

    // Sends a text to the page, whose IPlugReceiveData wraps it in an echo message. ASSERT macros
    // need a void function, so failures come back as marker strings that the caller's comparison
    // prints.
    std::string EchoOf(const std::string& text)
    {
        EXPECT_TRUE(client.PostToPage(text));
        auto echo = events.NextMessage();
        if (!echo)
            return "<no echo>";
        // With exceptions turned off, bad JSON gives a discarded value, which is not an object.
        // That check has to come first, because value() throws on anything but an object.
        auto parsed = nlohmann::json::parse(echo->text, nullptr, false);
        if (!parsed.is_object() || parsed.value("type", "") != "echo")
            return "<not an echo: " + echo->text.substr(0, 200) + ">";
        return parsed["text"].get<std::string>();
    }

    // Members are destroyed in reverse order, so the client goes first, while the events its
    // callbacks refer to, the X server and the folder still exist.
    testing::TempFolder folder;
    testing::XvfbServer xvfb;
    Events events;
    PageViewClient client;
};

TEST_F(PageViewEndToEnd, PageAndNativeSideExchangeTextsUnchanged)
{
    LoadPage("app://local/index.html?v=1");

    // Mixes what a script or JSON bridge could mangle: quotes and backslashes, the line separators
    // U+2028 and U+2029, two- and four-byte UTF-8, and raw tab, CR and LF. The raw string pieces
    // keep their backslashes as real characters.
    const std::string tricky = R"({"type":"state","text":"quote \" backslash \\ )"
                               "sep \xe2\x80\xa8 para \xe2\x80\xa9 gr\xc3\xbc\xc3\x9f \xf0\x9f\x8e\xb8 tab\t cr\r lf\n"
                               R"("})";
    EXPECT_EQ(EchoOf(tricky), tricky);

    // Each unit is 9 bytes, so the loop stops at 116509 units or 1048581 bytes, just over 1 MiB.
    // The quote, backslash and newline in each unit make the JSON form longer still.
    std::string large;
    while (large.size() < (1u << 20))
        large += "\xc3\xa9\"\\ abc\n";
    EXPECT_EQ(EchoOf(large), large);

    std::lock_guard lock(events.mutex);
    EXPECT_NE(std::find(events.resources.begin(), events.resources.end(), "/index.html?v=1"), events.resources.end());
}

TEST_F(PageViewEndToEnd, MessagesFromPagesOutsideOurSchemeAreDropped)
{
    // The outside page sends, then moves back to our scheme; the page messages and the
    // navigation arrive in order, so anything it sent would be queued before the hello.
    ASSERT_TRUE(client.Navigate(
        "data:text/html,<script>window.IPlugSendMsg({type:'intruder'});"
        "window.__JUCE__.getNativeFunction('IPlugSendMsg')('intruder');"
        "location.href='app://local/index.html';</script>"));
    auto first = events.NextMessage();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(nlohmann::json::parse(first->text, nullptr, false).value("type", ""), "hello") << first->text;

    // Finding this navigation shows that the data page's script ran to its last statement, so the
    // missing intruder message is not due to a page that never loaded.
    std::lock_guard lock(events.mutex);
    EXPECT_NE(std::find(events.navigations.begin(), events.navigations.end(), "app://local/index.html"),
              events.navigations.end());
}

TEST_F(PageViewEndToEnd, RefusedNavigationKeepsThePage)
{
    LoadPage("app://local/index.html");
    ASSERT_TRUE(client.EvaluateScript("location.href = 'https://example.invalid/x';"));
    // Waiting for the recorded request makes sure the navigation was really asked for before the
    // echo tests the old page.
    ASSERT_TRUE(events.WaitFor([&] {
        return std::find(events.navigations.begin(), events.navigations.end(), "https://example.invalid/x") !=
               events.navigations.end();
    }));
    // The page is still ours and answers.
    EXPECT_EQ(EchoOf("still here"), "still here");
}

TEST_F(PageViewEndToEnd, PageNavigationsToDataPagesLoadButTheirMessagesAreDropped)
{
    LoadPage("app://local/index.html");
    // A data page that tries to reach the editor, then returns to our scheme with a mark: the
    // mark's request shows that the data page loaded and ran.
    auto dataPage = [](const std::string& mark) {
        // Only single quotes are used inside, because callers place this text in a double-quoted
        // JavaScript string. The mark travels in the query, which the resource callback ignores
        // when choosing the page.
        return "data:text/html,<script>window.IPlugSendMsg({type:'intruder'});"
               "window.__JUCE__.getNativeFunction('IPlugSendMsg')('intruder');"
               "location.href='app://local/index.html?back=" + mark + "';</script>";
    };
    auto cameBack = [&](const std::string& mark) {
        return events.WaitFor([&] {
            return std::find(events.resources.begin(), events.resources.end(), "/index.html?back=" + mark) !=
                   events.resources.end();
        });
    };

    // A script navigation.
    ASSERT_TRUE(client.EvaluateScript("location.href = \"" + dataPage("script") + "\";"));
    ASSERT_TRUE(cameBack("script")) << "the data page the script navigated to never loaded";
    auto first = events.NextMessage();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(nlohmann::json::parse(first->text, nullptr, false).value("type", ""), "hello") << first->text;
    // Left in the queue, this message would be taken for the hello of the page that follows the
    // link.
    ASSERT_TRUE(events.NextMessage().has_value());  // the page's direct call

    // A clicked link.
    ASSERT_TRUE(client.EvaluateScript("const link = document.createElement('a'); link.href = \"" + dataPage("link") +
                                      "\"; document.body.appendChild(link); link.click();"));
    ASSERT_TRUE(cameBack("link")) << "the data page behind the clicked link never loaded";
    first = events.NextMessage();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(nlohmann::json::parse(first->text, nullptr, false).value("type", ""), "hello") << first->text;

    // Exactly two data: requests, one for the script and one for the link, show that the
    // navigation callback was asked about each of them once.
    std::lock_guard lock(events.mutex);
    EXPECT_EQ(std::count_if(events.navigations.begin(), events.navigations.end(),
                            [](const std::string& url) { return url.rfind("data:", 0) == 0; }),
              2);
}

TEST_F(PageViewEndToEnd, FramesInsideOurPageCannotReachTheEditor)
{
    LoadPage("app://local/index.html");
    // An outside frame inside our page tries the message handler directly, then tells the page it
    // is done; the page reports that through the bridge.
    const std::string frame =
        "data:text/html,<script>"
        "try { window.webkit.messageHandlers.guitarfxPageView.postMessage(JSON.stringify("
        "{kind: 'event', name: 'iplugSendMsg', payload: JSON.stringify({type: 'intruder'})})); } catch (e) {}"
        "try { window.IPlugSendMsg({type: 'intruder'}); } catch (e) {}"
        "parent.postMessage('done', '*');</script>";
    // The listener is installed before the frame is added, so the frame's 'done' cannot arrive
    // unheard. Each attempt in the frame has its own try block, so a missing handler or function
    // does not stop the later steps.
    ASSERT_TRUE(client.EvaluateScript(
        "window.addEventListener('message', (event) => {"
        "  if (event.data === 'done') window.IPlugSendMsg({type: 'frameDone'}); });"
        "const frame = document.createElement('iframe'); frame.src = \"" + frame + "\";"
        "document.body.appendChild(frame);"));
    // The frame posts 'done' after both attempts, so a message that got through would be expected
    // in the queue ahead of frameDone.
    auto next = events.NextMessage();
    ASSERT_TRUE(next.has_value()) << "the frame never reported";
    EXPECT_EQ(nlohmann::json::parse(next->text, nullptr, false).value("type", ""), "frameDone") << next->text;
}

} // namespace
} // namespace guitarfx::pageview
