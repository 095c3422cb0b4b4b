/*
 * Shows the page by embedding the window of a separate helper program, and draws an explanation
 * itself when that helper cannot start or has ended. The client's callbacks arrive on a reader
 * thread and are queued to the message thread, where a shared link tells whether the browser still
 * exists. If the helper ends, it is started again while restarts remain and the last address is
 * loaded anew; otherwise the explanation takes its place. The embedded window exists only around a
 * running helper, as it would cover that drawing.
 */
#include "source/SinglePageBrowser.h"

#include <cstdlib>
#include <system_error>
#include <unistd.h>

#include "source/PageNavigation.h"
#include "source/ResourceRoot.h"

namespace guitarfx {

namespace fs = std::filesystem;

namespace {

// The empty path is refused first, and folders are too, since they can carry the execute
// permission as well.
bool IsExecutableFile(const fs::path& file) {
    std::error_code ec;
    return !file.empty() && fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
}

// The helper draws into an X window of ours, so without an X display there is nothing to embed.
bool HasXDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0' && juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr;
}

} // namespace

// A configured helper is final: if it cannot be executed the result is empty, with no fallback to
// the one beside the program.
fs::path FindPageViewHelper() {
    if (const char* configured = std::getenv("TOLLHAVEN_PAGEVIEW_HELPER"); configured != nullptr && *configured != '\0')
        return IsExecutableFile(configured) ? fs::path(configured) : fs::path();
    const fs::path beside = GetExecutableFile().parent_path() / "guitarfx-pageview";
    return IsExecutableFile(beside) ? beside : fs::path();
}

std::vector<juce::String> PageViewUnavailableText(const std::string& logFile) {
    return {
        "The page view is required",
        "The Tollhaven Guitar UI cannot start because its page view (guitarfx-pageview, built on WebKitGTK 4.1) "
        "is not available.",
        "Install WebKitGTK 4.1 (Debian: libwebkit2gtk-4.1-0) and keep guitarfx-pageview beside the application, "
        "then restart the app.",
        "Details are in the start-up log: " + juce::String::fromUTF8(logFile.c_str()),
    };
}

std::vector<juce::String> PageViewStoppedText(const std::string& whatHappened, const std::string& logFile) {
    return {
        "The page view has stopped",
        "Its helper program (guitarfx-pageview) " + juce::String::fromUTF8(whatHappened.c_str()) +
            ". The audio keeps running with the current settings.",
        "Close the window and start Tollhaven Guitar again to get the page back.",
        "Details are in the start-up log: " + juce::String::fromUTF8(logFile.c_str()),
    };
}

// Queued work shares ownership of the link, not of the browser, so it can outlive the browser and
// still test the pointer.
SinglePageBrowser::SinglePageBrowser(Handlers handlersIn)
    : handlers(std::move(handlersIn)), link(std::make_shared<Link>()) {
    link->browser = this;
    setOpaque(true);
}

SinglePageBrowser::~SinglePageBrowser() {
    // Cleared first, so work already queued finds no browser and does nothing.
    link->browser = nullptr;
    // Let go of the helper's window while it still exists, then end the helper.
    embed.reset();
    client.Stop();
}

bool SinglePageBrowser::Start(const fs::path& helper, const fs::path& folder) {
    // Starting twice is harmless: a running helper is kept and true is returned. Without a helper
    // or a display the explanation is shown at once.
    if (running || helper.empty() || !HasXDisplay()) {
        if (!running)
            ShowExplanation(PageViewUnavailableText(handlers.logFile));
        return running;
    }
    // Kept for a later restart, which calls StartHelper without arguments.
    helperPath = helper;
    dataFolder = folder;
    if (!StartHelper())
        ShowExplanation(PageViewUnavailableText(handlers.logFile));
    return running;
}

bool SinglePageBrowser::StartHelper() {
    // The embedded window may take keyboard focus, but it may not resize this component; its size
    // follows ours.
    embed = std::make_unique<juce::XEmbedComponent>(true, false);
    addAndMakeVisible(*embed);
    embed->setBounds(getLocalBounds());
    // The helper needs this window's ID to plug into, so the component must be created before the
    // client starts.
    const unsigned long hostWindow = embed->getHostWindowID();

    // The client reports on its reader thread; everything it asks for is answered here, on the
    // message thread, and only while this browser still exists.
    auto onMessageThread = [weak = link](std::function<void(SinglePageBrowser&)> work) {
        juce::MessageManager::callAsync([weak, work = std::move(work)] {
            if (weak->browser != nullptr)
                work(*weak->browser);
        });
    };
    pageview::PageViewClient::Callbacks callbacks;
    callbacks.onPageMessage = [onMessageThread](const pageview::PageMessage& message) {
        onMessageThread([message](SinglePageBrowser& browser) {
            if (browser.handlers.onPageMessage)
                browser.handlers.onPageMessage(message);
        });
    };
    callbacks.onResourceRequest = [onMessageThread](std::uint32_t id, const std::string& path) {
        onMessageThread([id, path](SinglePageBrowser& browser) {
            // An answer is sent even when there is no handler or no file, so the helper is not
            // left waiting for this id.
            std::optional<pageview::PageResource> resource;
            if (browser.handlers.getResource)
                resource = browser.handlers.getResource(path);
            browser.client.AnswerResource(id, resource);
        });
    };
    callbacks.onNavigationRequest = [onMessageThread](std::uint32_t id, const std::string& url) {
        onMessageThread([id, url](SinglePageBrowser& browser) {
            browser.client.AnswerNavigation(id, browser.pageAboutToLoad(url));
        });
    };
    callbacks.onNewWindow = [onMessageThread](const std::string& url) {
        onMessageThread([url](SinglePageBrowser& browser) { browser.newWindowAttempt(url); });
    };
    callbacks.onClosed = [onMessageThread] {
        onMessageThread([](SinglePageBrowser& browser) { browser.HelperEnded(); });
    };

    pageview::PageViewClient::Options options;
    options.helperPath = helperPath;
    options.dataFolder = dataFolder;
    options.plugSocketId = hostWindow;
    // A host window ID of 0 means there is nothing to plug into, so the helper is not launched.
    running = hostWindow != 0 && client.Start(options, std::move(callbacks));
    if (!running)
        embed.reset();
    return running;
}

void SinglePageBrowser::HelperEnded() {
    // A report that arrives after the page view was already given up changes nothing.
    if (!running)
        return;
    running = false;
    // Collects the helper's exit; its windows have gone with it, so the host window can go too
    // (hiding the component would leave that X window, blank, over our own drawing).
    client.Stop();
    embed.reset();
    // Read before any restart, because the same client object is used for the next helper.
    std::string what = client.HowItEnded();
    if (restartsLeft > 0) {
        // Used up before the attempt, so a helper that keeps ending cannot cause an endless series
        // of restarts.
        --restartsLeft;
        if (handlers.log)
            handlers.log("[PluginEditor] page view stopped: guitarfx-pageview " + what + "; starting it again");
        if (StartHelper()) {
            // A new helper starts without a page, so the last requested address is sent again.
            if (!lastUrl.empty())
                client.Navigate(lastUrl);
            return;
        }
        what += " and could not be started again";
    } else {
        what += ", also after one restart";
    }
    if (handlers.log)
        handlers.log("[PluginEditor] page view stopped: guitarfx-pageview " + what + "; showing the explanation");
    ShowExplanation(PageViewStoppedText(what, handlers.logFile));
}

bool SinglePageBrowser::IsRunning() const {
    return running;
}

void SinglePageBrowser::ShowExplanation(std::vector<juce::String> text) {
    running = false;
    explanation = std::move(text);
    repaint();
}

void SinglePageBrowser::goToURL(const std::string& url) {
    // Remembered even when nothing is running, so that a restart has an address to load.
    lastUrl = url;
    if (running)
        client.Navigate(url);
}

// Scripts are dropped, not queued, while no helper runs.
void SinglePageBrowser::evaluateJavascript(const std::string& script) {
    if (running)
        client.EvaluateScript(script);
}

// The page stays where it is unless the decision is Allow; an outside link is handed to its
// handler and still refused here.
bool SinglePageBrowser::pageAboutToLoad(const std::string& url) {
    const NavigationDecision decision = DecidePageNavigation(url);
    if (decision == NavigationDecision::OpenOutside && handlers.openOutside)
        handlers.openOutside(url);
    return decision == NavigationDecision::Allow;
}

// No window is opened inside the application: the address goes outside or is ignored.
void SinglePageBrowser::newWindowAttempt(const std::string& url) {
    if (ShouldOpenNewWindowOutside(url) && handlers.openOutside)
        handlers.openOutside(url);
}

void SinglePageBrowser::paint(juce::Graphics& g) {
    // The component is declared opaque, so it must fill its whole area on each paint.
    g.fillAll(juce::Colour(0xff101014));
    if (running || explanation.empty())
        return;
    const auto& text = explanation;
    // Each removeFromTop takes a strip off the remaining area: from a top edge of 24 the title
    // covers 24 to 64, and the lines below start at 64, 112 and 160.
    auto area = getLocalBounds().reduced(24);
    g.setColour(juce::Colour(0xffeeeeee));
    g.setFont(juce::Font(22.0f, juce::Font::bold));
    g.drawFittedText(text.front(), area.removeFromTop(40), juce::Justification::topLeft, 2);
    g.setFont(juce::Font(15.0f));
    for (std::size_t i = 1; i < text.size(); ++i)
        g.drawFittedText(text[i], area.removeFromTop(48), juce::Justification::topLeft, 3);
}

void SinglePageBrowser::resized() {
    // There is no embedded window before the start or after the helper has ended.
    if (embed != nullptr)
        embed->setBounds(getLocalBounds());
}

} // namespace guitarfx
