/*
 * Hosts the page in a browser component and connects it both ways with the adapter. Page messages
 * are filtered and handed to the adapter, and the adapter's texts come back as scripts run in the
 * page. Resource requests are answered from the root found at construction, and a timer drives the
 * controller. The constructor wires the handlers before it starts the helper and loads the start
 * URL.
 */
#include "source/PluginEditor.h"

#include <chrono>

#include "platform/pageview/BridgeScripts.h"
#include "source/ApplicationFolder.h"
#include "source/OutsideLinks.h"
#include "source/PageNavigation.h"
#include "source/PageResources.h"
#include "source/ResourceRoot.h"
#include "source/StartupLog.h"

namespace guitarfx {

namespace {

// Wall-clock time, so the start URL normally differs from one launch to the next.
long long MillisSinceEpoch() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::filesystem::path ToPath(const juce::File& file) {
    return std::filesystem::path(file.getFullPathName().toStdString());
}

// Lines may hold folder names outside ASCII, so the bytes are converted explicitly as UTF-8.
void LogStartupLine(const std::string& line) { WriteStartupLog(juce::String::fromUTF8(line.c_str())); }

} // namespace

PluginEditor::PluginEditor(PluginProcessorAdapter& adapterIn)
    : juce::AudioProcessorEditor(adapterIn),
      adapter(adapterIn),
      resourceRoot(ResolveEditorResourceRoot()),
      searchedFolders(DescribeSearchedFolders(EditorResourceRootSearchFolders())),
      browser(SinglePageBrowser::Handlers{
          [this](const pageview::PageMessage& message) {
              if (auto text = ControllerTextOfPageMessage(message))
                  adapter.HandleUiMessage(juce::String::fromUTF8(text->data(), static_cast<int>(text->size())));
          },
          [this](const std::string& path) { return getResource(juce::String::fromUTF8(path.c_str())); },
          [](const std::string& url) { OpenOutsideUrl(url); },
          LogStartupLine,
          GetStartupLogFile().string(),
      }) {
    addAndMakeVisible(browser);
    adapter.SetUiMessageSender([this](const juce::String& text) {
        browser.evaluateJavascript(pageview::BuildReceiveDataScript(text.toStdString()));
    });

    // Each launch gets a fresh page-view profile; those of earlier launches are removed.
    const auto helper = FindPageViewHelper();
    std::optional<std::filesystem::path> dataFolder;
    if (!helper.empty())
        dataFolder = pageview::MakeLaunchDataFolder(GetApplicationFolder() / "pageview");
    // The tests run left to right, so Start is reached only with a helper and a data folder, and
    // *dataFolder is never read while empty.
    const bool supported = !helper.empty() && dataFolder.has_value() && browser.Start(helper, *dataFolder);
    WriteStartupLog(juce::String("[PluginEditor] page view supported: ") + (supported ? "YES" : "NO"));
    if (supported) {
        const std::string deepLink =
            GetToneSharingDeepLinkQuery(juce::JUCEApplicationBase::getCommandLineParameters().toStdString());
        const std::string startUrl = BuildStartUrl(kPageRoot, MillisSinceEpoch(), deepLink);
        WriteStartupLog(juce::String("[PluginEditor] goToURL: ") + juce::String::fromUTF8(startUrl.c_str()));
        browser.goToURL(startUrl);
    } else if (helper.empty()) {
        WriteStartupLog("[PluginEditor] page view helper not found (guitarfx-pageview)");
    }

    setResizable(true, true);
    setResizeLimits(800, 600, 8192, 8192);
    // Setting the size calls resized, which gives the browser its bounds.
    setSize(1200, 900);
    // About 62 ticks a second (1000 / 16). The timer runs even when the page view did not start,
    // so the controller is still served.
    startTimer(16);
}

PluginEditor::~PluginEditor() {
    stopTimer();
    // The sender captures this editor and uses its browser. It must be cleared before they go, or
    // a later text from the adapter would reach a destroyed object.
    adapter.SetUiMessageSender({});
}

void PluginEditor::paint(juce::Graphics& g) {
    g.fillAll(getLookAndFeel().findColour(juce::ResizableWindow::backgroundColourId));
}

void PluginEditor::resized() {
    browser.setBounds(0, 0, getWidth(), getHeight());
}

void PluginEditor::timerCallback() {
    adapter.GetController().ProcessTimerTick();
}

std::optional<pageview::PageResource> PluginEditor::getResource(const juce::String& path) {
    // An empty resourceRoot becomes an empty path, which ServePageResource treats as unusable, so
    // index.html is answered with the fallback page.
    return ServePageResource(ToPath(resourceRoot), path.toStdString(), LogStartupLine, searchedFolders);
}

juce::File PluginEditor::ResolveEditorResourceRoot() {
    const auto root = ResolveEditorResourceRootLogged(LogStartupLine);
    return root.empty() ? juce::File() : juce::File(juce::String::fromUTF8(root.c_str()));
}

} // namespace guitarfx
