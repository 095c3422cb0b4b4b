#pragma once

#include <string>
#include <string_view>

namespace guitarfx::pageview {

// Escapes UTF-8 text for the inside of a double-quoted JavaScript string literal.
std::string EscapeJavaScriptString(std::string_view text);

// Script that hands one message text to the page's window.IPlugReceiveData, when defined.
std::string BuildReceiveDataScript(std::string_view messageText);

// Defines window.IPlugSendMsg on top of the backend's emitEvent.
extern const char* const kSendMessageUserScript;

// Name of the script message handler, and of the isolated script world it lives in. WebKit
// offers a handler to every frame of its world, so it is kept out of the page's own world: frames
// inside the page (another site's video, say) never see it.
extern const char* const kScriptHandlerName;
extern const char* const kBridgeWorldName;

// Runs in the bridge world of the top frame: forwards the texts the page's world dispatches as
// "guitarfx-page-message" events on its window to the script message handler.
extern const char* const kBridgeWorldScript;

// Provides window.__JUCE__.backend.emitEvent and window.__JUCE__.getNativeFunction in the page's
// world, posting through the bridge world. Each post is a JSON text:
//   {"kind":"event","name":..., "payload": <value>}  or  {"kind":"call","name":..., "args":[...]}
extern const char* const kBackendShimScript;

} // namespace guitarfx::pageview
