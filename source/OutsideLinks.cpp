#include "source/OutsideLinks.h"

#include "platform/OutsideUrl.h"
#include "source/StartupLog.h"

namespace guitarfx {

void OpenOutsideUrl(const std::string& url) {
    // One opener for the process, so its request budget covers every road a link can take.
    static OutsideUrlOpener opener([](const std::string& line) {
        WriteStartupLog("[PluginEditor] " + juce::String::fromUTF8(line.data(), static_cast<int>(line.size())));
    });
    opener.Open(url);
}

} // namespace guitarfx
