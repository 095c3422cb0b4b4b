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

// Name of the script message handler the backend shim posts to.
extern const char* const kScriptHandlerName;

// Provides window.__JUCE__.backend.emitEvent and window.__JUCE__.getNativeFunction over the
// script message handler. Each post is a JSON text:
//   {"kind":"event","name":..., "payload": <value>}  or  {"kind":"call","name":..., "args":[...]}
extern const char* const kBackendShimScript;

} // namespace guitarfx::pageview
