#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <juce_gui_extra/juce_gui_extra.h>

#include "platform/pageview/PageViewClient.h"

namespace guitarfx {

// The page-view helper program: $TOLLHAVEN_PAGEVIEW_HELPER when set, else "guitarfx-pageview"
// beside the executable; empty when neither is an executable file.
std::filesystem::path FindPageViewHelper();

// The embedded page view: the helper program's window inside this component (XEmbed), with the
// bridge to it. When the helper cannot run the component explains that instead. A helper that
// ends on its own is started once more with the last page; when that one ends too, the
// component explains what happened. Message thread only; the helper's requests are carried over
// to the message thread.
class SinglePageBrowser : public juce::Component {
public:
    struct Handlers {
        // Texts of the page's messages, as the page view reports them.
        std::function<void(const pageview::PageMessage&)> onPageMessage;
        // Answers the page view's request for one of the page's files (path with query).
        std::function<std::optional<pageview::PageResource>(const std::string& path)> getResource;
        // Opens a URL in the system's browser.
        std::function<void(const std::string& url)> openOutside;
        // One line for the start-up log.
        std::function<void(const std::string& line)> log;
        // The start-up log's file, named in the explanation.
        std::string logFile;
    };

    explicit SinglePageBrowser(Handlers handlers);
    ~SinglePageBrowser() override;

    // Starts the helper inside this component; false (and the explanation shown) when it cannot
    // run: no display, no helper program, or it would not start.
    bool Start(const std::filesystem::path& helper, const std::filesystem::path& dataFolder);
    bool IsRunning() const;

    void goToURL(const std::string& url);
    // Runs a script in the page; dropped while no page view runs.
    void evaluateJavascript(const std::string& script);

    // The navigation hooks: whether a navigation may load inside, and what a request for a new
    // window does.
    bool pageAboutToLoad(const std::string& url);
    void newWindowAttempt(const std::string& url);

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    // Lets callbacks queued from the helper's reader thread find out, on the message thread,
    // whether this browser still exists.
    struct Link {
        SinglePageBrowser* browser = nullptr;
    };

    bool StartHelper();
    void HelperEnded();
    void ShowExplanation(std::vector<juce::String> text);

    Handlers handlers;
    std::shared_ptr<Link> link;
    std::unique_ptr<juce::XEmbedComponent> embed;
    pageview::PageViewClient client;
    std::filesystem::path helperPath;
    std::filesystem::path dataFolder;
    std::string lastUrl;
    int restartsLeft = 1;
    bool running = false;
    std::vector<juce::String> explanation;
};

// The explanation shown in place of the page when the page view cannot run: a heading, then
// paragraphs.
std::vector<juce::String> PageViewUnavailableText(const std::string& logFile);

// The explanation shown when the page view ended while the window was open; `whatHappened`
// follows the helper's name ("was ended by signal 9 (Killed), also after one restart").
std::vector<juce::String> PageViewStoppedText(const std::string& whatHappened, const std::string& logFile);

} // namespace guitarfx
