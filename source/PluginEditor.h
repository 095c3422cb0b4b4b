#pragma once

#include <optional>
#include <string>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include "platform/pageview/PageViewClient.h"
#include "source/PluginProcessorAdapter.h"
#include "source/SinglePageBrowser.h"

namespace guitarfx {

// The processor's editor and the whole visible interface: the page in the embedded page view,
// the sender through which the controller reaches it, and the controller's 16 ms tick.
// Message thread only.
class PluginEditor : public juce::AudioProcessorEditor, public juce::Timer {
public:
    explicit PluginEditor(PluginProcessorAdapter& adapter);
    ~PluginEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    // One of the page's files, by request path ("/", "/assets/app.js?x=1"); nothing when missing.
    std::optional<pageview::PageResource> getResource(const juce::String& path);

    // The resource root for serving the page, with the search written to the start-up log.
    static juce::File ResolveEditorResourceRoot();

    bool IsPageViewRunning() const { return browser.IsRunning(); }

private:
    PluginProcessorAdapter& adapter;
    juce::File resourceRoot;
    // Where the resource root was looked for, named on the fallback page.
    std::vector<std::string> searchedFolders;
    SinglePageBrowser browser;
};

} // namespace guitarfx
