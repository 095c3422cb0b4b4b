/*
 * Plain functions over text that decide where a URL may load, what start URL the page gets and
 * which page messages reach the controller. Nothing is kept between calls. The editor feeds the
 * deep-link pieces from the command line into the start URL. Scheme tests are case-sensitive
 * prefix tests, while the video service test works on a host first checked to hold plain
 * characters only.
 */
#include "source/PageNavigation.h"

#include <array>

#include "platform/OutsideUrl.h"

namespace guitarfx {

const char* const kPageRoot = "app://tollhaven/";

namespace {

constexpr std::array<std::string_view, 3> kVideoServiceHosts{"youtube.com", "youtube-nocookie.com", "youtu.be"};

bool StartsWith(std::string_view text, std::string_view prefix) {
    // substr stops at the end of a text shorter than the prefix, so no length check is needed. An
    // empty prefix matches every text.
    return text.substr(0, prefix.size()) == prefix;
}

bool IsWebUrl(std::string_view url) {
    return StartsWith(url, "https://") || StartsWith(url, "http://");
}

// The host of an http(s) URL in lower case; empty when there is none or it is not a plain name.
std::string HostOfWebUrl(std::string_view url) {
    std::string host = WebUrlHost(url);
    for (char c : host) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!plain)
            return {};
    }
    return host;
}

} // namespace

std::string GetWebResourceOrigin() {
    return kPageRoot;
}

bool IsVideoServiceUrl(std::string_view url) {
    const std::string host = HostOfWebUrl(url);
    if (host.empty())
        return false;
    for (std::string_view service : kVideoServiceHosts) {
        if (host == service)
            return true;
        if (host.size() > service.size() && host.compare(host.size() - service.size(), service.size(), service) == 0 &&
            host[host.size() - service.size() - 1] == '.')
            return true;
    }
    return false;
}

NavigationDecision DecidePageNavigation(std::string_view url, std::string_view pageRoot) {
    // An empty root would match every URL, hence the guard. Video links are web URLs too, so they
    // must be tested before the web test below sends them outside.
    if ((!pageRoot.empty() && StartsWith(url, pageRoot)) || StartsWith(url, "data:") || IsVideoServiceUrl(url))
        return NavigationDecision::Allow;
    if (IsWebUrl(url))
        return NavigationDecision::OpenOutside;
    return NavigationDecision::Refuse;
}

bool ShouldOpenNewWindowOutside(std::string_view url) {
    return IsWebUrl(url) && !IsVideoServiceUrl(url);
}

std::string GetToneSharingDeepLinkQuery(std::string_view commandLine) {
    constexpr std::string_view prefix = "tollhaven://tone-sharing?";
    const auto found = commandLine.find(prefix);
    if (found == std::string_view::npos)
        return {};
    std::string_view text = commandLine.substr(found + prefix.size());

    auto isQuote = [](char c) { return c == '"' || c == '\''; };
    if (!text.empty() && isQuote(text.front())) {
        if (text.size() < 2) {
            text = {};
        } else {
            text.remove_prefix(1);
            if (isQuote(text.back()))
                text.remove_suffix(1);
        }
    }
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    text = first == std::string_view::npos ? std::string_view{} : text.substr(first);
    // On empty text find_last_not_of gives npos, and npos + 1 wraps to 0, so the result stays
    // empty.
    text = text.substr(0, text.find_last_not_of(blanks) + 1);
    text = text.substr(0, text.find(' '));
    text = text.substr(0, text.find('#'));

    std::string query;
    // Pieces keep their order and their repeats: itemId=5&x=1&packId=7 gives itemId=5&packId=7.
    // Without a further '&', amp is npos and the piece is the whole rest.
    while (true) {
        const auto amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        if (StartsWith(piece, "itemId=") || StartsWith(piece, "packId=")) {
            if (!query.empty())
                query += '&';
            query += piece;
        }
        if (amp == std::string_view::npos)
            break;
        text.remove_prefix(amp + 1);
    }
    return query;
}

std::string BuildStartUrl(std::string_view pageRoot, long long millisSinceEpoch, std::string_view deepLinkQuery) {
    std::string url(pageRoot);
    url += "?v=" + std::to_string(millisSinceEpoch);
    if (!deepLinkQuery.empty()) {
        url += '&';
        url += deepLinkQuery;
    }
    return url;
}

std::optional<std::string> ControllerTextOfPageMessage(const pageview::PageMessage& message) {
    using Kind = pageview::PageMessage::Kind;
    if (message.kind == Kind::Event)
        return message.name == "iplugSendMsg" && !message.text.empty() ? std::optional(message.text) : std::nullopt;
    if ((message.name == "IPlugSendMsg" || message.name == "postMessage") && message.hasArgument)
        return message.text;
    return std::nullopt;
}

} // namespace guitarfx
