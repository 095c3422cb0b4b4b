#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/pageview/PageViewClient.h"

namespace guitarfx {

// Where the page view serves the page from; every file under it comes from getResource.
extern const char* const kPageRoot;

// The page's own origin; only pages from it may talk to the controller.
std::string GetWebResourceOrigin();

// True when the URL's host is one of the video service's hosts or a sub-domain of one. The host
// is taken from the URL's authority (after any user part, without the port), so an outside URL
// that merely mentions the service in its path, query or user part does not qualify.
bool IsVideoServiceUrl(std::string_view url);

enum class NavigationDecision { Allow, OpenOutside, Refuse };

// The page view stays on our page: our own pages, data: pages and the video service load inside;
// other web links go to the system's browser; every other scheme is refused.
NavigationDecision DecidePageNavigation(std::string_view url, std::string_view pageRoot = kPageRoot);

// A page's request for a new window never opens one inside the application: outside web links
// (not the video service) go to the system's browser, anything else is dropped.
bool ShouldOpenNewWindowOutside(std::string_view url);

// The itemId= and packId= pieces of a tone-sharing link ("tollhaven://tone-sharing?...") found in
// the command line, joined with "&"; empty when there is none. Values are passed on undecoded.
std::string GetToneSharingDeepLinkQuery(std::string_view commandLine);

// The page's start URL: the root, a cache-busting "?v=<millis>", then "&" and the deep-link query.
std::string BuildStartUrl(std::string_view pageRoot, long long millisSinceEpoch, std::string_view deepLinkQuery);

// The text of a page message that goes on to the controller, or nothing when it is dropped:
// the "iplugSendMsg" event with a non-empty text, or a call of the native functions
// "IPlugSendMsg" and "postMessage" with at least one argument (even an empty one).
std::optional<std::string> ControllerTextOfPageMessage(const pageview::PageMessage& message);

} // namespace guitarfx
