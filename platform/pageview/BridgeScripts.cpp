/*
 * Builds the JavaScript that joins the editor to the page. Texts for the page travel as a
 * generated call with the text escaped into a string literal. Texts from the page pass through
 * three scripts: IPlugSendMsg calls emitEvent, the shim wraps that as JSON in a window event, and
 * the listener in the bridge world hands the event's string detail to the message handler.
 */
#include "platform/pageview/BridgeScripts.h"

namespace guitarfx::pageview {

std::string EscapeJavaScriptString(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
        // Each input character is looked at once, so a backslash added here is not escaped again:
        // a"b becomes a\"b.
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out.push_back(c); break;
        }
    }
    return out;
}

std::string BuildReceiveDataScript(std::string_view messageText)
{
    return "if (window.IPlugReceiveData) { window.IPlugReceiveData(\"" +
           EscapeJavaScriptString(messageText) + "\"); }";
}

const char* const kSendMessageUserScript =
    "window.IPlugSendMsg = function(payload) {  try {    const data = (typeof payload === 'string') "
    "? payload : JSON.stringify(payload);    window.__JUCE__.backend.emitEvent('iplugSendMsg', "
    "data);  } catch (e) {    window.__JUCE__.backend.emitEvent('iplugSendMsg', '');  }};";

// The bridge script below spells this name out, so the two must change together.
const char* const kScriptHandlerName = "guitarfxPageView";

const char* const kBridgeWorldName = "guitarfx-bridge";

// A string detail crosses between worlds unchanged; anything else is not a page message.
const char* const kBridgeWorldScript = R"JS((function() {
  const handler = window.webkit.messageHandlers.guitarfxPageView;
  window.addEventListener('guitarfx-page-message', (event) => {
    if (typeof event.detail === 'string')
      handler.postMessage(event.detail);
  });
})();)JS";

const char* const kBackendShimScript = R"JS((function() {
  const post = (message) =>
    window.dispatchEvent(new CustomEvent('guitarfx-page-message', {detail: JSON.stringify(message)}));
  window.__JUCE__ = window.__JUCE__ || {};
  window.__JUCE__.backend = {
    emitEvent: function(name, payload) { post({kind: 'event', name: String(name), payload: payload}); }
  };
  window.__JUCE__.getNativeFunction = function(name) {
    return function(...args) {
      post({kind: 'call', name: String(name), args: args});
      return Promise.resolve(undefined);
    };
  };
})();)JS";

} // namespace guitarfx::pageview
