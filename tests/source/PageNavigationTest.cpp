/*
 * Checks the rules that decide where a link may go and which texts from the page reach the
 * controller. A navigation is allowed inside the view, handed to the outside browser or refused,
 * and requests for new windows are checked against the same kinds of address. A deep link on the
 * command line is reduced to a short query, which is then joined to the start address. The
 * functions are called directly with plain values, so no web view is needed.
 */
#include <gtest/gtest.h>

#include "source/PageNavigation.h"

namespace guitarfx {
namespace {

TEST(PageNavigation, DecisionTable) {
    using D = NavigationDecision;
    const struct {
        const char* url;
        D decision;
    } cases[] = {
        {"app://tollhaven/", D::Allow},
        {"app://tollhaven/index.html?v=1&itemId=a", D::Allow},
        {"data:text/html;charset=UTF-8,<p>x</p>", D::Allow},
        {"https://www.youtube.com/watch?v=abc", D::Allow},
        {"https://youtube.com/embed/abc", D::Allow},
        {"https://www.youtube-nocookie.com/embed/abc", D::Allow},
        {"https://youtu.be/abc", D::Allow},
        {"http://m.youtube.com:80/x", D::Allow},
        {"https://WWW.YouTube.com/x", D::Allow},
        {"https://example.com/docs", D::OpenOutside},
        {"http://example.com/", D::OpenOutside},
        // Outside pages that merely mention the video service stay outside.
        {"https://evil.example/youtube.com/watch", D::OpenOutside},
        {"https://evil.example/?next=https://www.youtube.com/", D::OpenOutside},
        {"https://youtube.com.evil.example/", D::OpenOutside},
        {"https://notyoutube.com/", D::OpenOutside},
        {"https://www.youtube.com@evil.example/", D::OpenOutside},
        {"https://evil.example\\@www.youtube.com/", D::OpenOutside},
        {"https://evil.example#youtu.be", D::OpenOutside},
        // Other schemes never load and never leave.
        {"file:///etc/passwd", D::Refuse},
        {"mailto:someone@example.com", D::Refuse},
        {"javascript:alert(1)", D::Refuse},
        {"app://tollhave", D::Refuse},
        {"about:blank", D::Refuse},
        {"HTTPS://example.com/", D::Refuse},
        {"", D::Refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecidePageNavigation(c.url), c.decision) << c.url;
}

TEST(PageNavigation, NewWindowsOnlyEverOpenOutsideWebLinks) {
    EXPECT_TRUE(ShouldOpenNewWindowOutside("https://example.com/"));
    EXPECT_TRUE(ShouldOpenNewWindowOutside("http://example.com/youtube.com"));
    // An address that may load inside the view gets no outside window, although it is an ordinary
    // https link.
    EXPECT_FALSE(ShouldOpenNewWindowOutside("https://www.youtube.com/watch?v=1"));
    EXPECT_FALSE(ShouldOpenNewWindowOutside("app://tollhaven/other.html"));
    EXPECT_FALSE(ShouldOpenNewWindowOutside("file:///tmp/x"));
    EXPECT_FALSE(ShouldOpenNewWindowOutside("data:text/html,x"));
}

TEST(PageNavigation, ToneSharingDeepLinkKeepsItemAndPackPieces) {
    // The query is cut at "#" or at the next argument, split at "&", and the itemId and packId
    // pieces are kept in their order. In the first row "foo=1" drops out and "p%201" stays
    // percent-encoded. Leading blanks, surrounding quotes and empty pieces vanish, and the link's
    // scheme must be in lower case.
    const struct {
        const char* commandLine;
        const char* query;
    } cases[] = {
        {"--debug tollhaven://tone-sharing?itemId=abc&foo=1&packId=p%201#frag", "itemId=abc&packId=p%201"},
        {"tollhaven://tone-sharing?packId=x --other arg itemId=late", "packId=x"},
        {"tollhaven://tone-sharing?  itemId=t&&packId=u  ", "itemId=t&packId=u"},
        {"tollhaven://tone-sharing?\"itemId=q\"", "itemId=q"},
        {"tollhaven://tone-sharing?'", ""},
        {"tollhaven://tone-sharing?foo=1&bar=2", ""},
        {"tollhaven://tone-sharing?", ""},
        {"--debug somefile.json", ""},
        {"TOLLHAVEN://tone-sharing?itemId=a", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetToneSharingDeepLinkQuery(c.commandLine), c.query) << c.commandLine;
}

TEST(PageNavigation, StartUrlCarriesCacheBusterAndDeepLink) {
    // With no deep link the address ends after the number, without a dangling "&".
    EXPECT_EQ(BuildStartUrl(kPageRoot, 1700000000123, ""), "app://tollhaven/?v=1700000000123");
    EXPECT_EQ(BuildStartUrl(kPageRoot, 5,
                            GetToneSharingDeepLinkQuery("-x tollhaven://tone-sharing?itemId=abc&foo=1&packId=p%201#f")),
              "app://tollhaven/?v=5&itemId=abc&packId=p%201");
    // The start address must pass the navigation check itself, or the view would refuse to load
    // its own first page.
    EXPECT_EQ(DecidePageNavigation(BuildStartUrl(kPageRoot, 1, "itemId=a")), NavigationDecision::Allow);
    EXPECT_EQ(GetWebResourceOrigin(), kPageRoot);
}

TEST(PageNavigation, PageMessagesReachingTheController) {
    using pageview::PageMessage;
    using K = PageMessage::Kind;
    // Accepted names differ by kind, including their case: "iplugSendMsg" for an event,
    // "IPlugSendMsg" or "postMessage" for a native call. Empty text is dropped for an event but
    // passed on for a native call, unless the third field is false.
    const struct {
        PageMessage message;
        std::optional<std::string> text;
    } cases[] = {
        {{K::Event, "iplugSendMsg", true, R"({"type":"uiReady"})"}, R"({"type":"uiReady"})"},
        {{K::Event, "iplugSendMsg", true, ""}, std::nullopt},  // the user script's failure case
        {{K::Event, "otherEvent", true, "x"}, std::nullopt},
        {{K::NativeCall, "IPlugSendMsg", true, "x"}, "x"},
        {{K::NativeCall, "postMessage", true, ""}, ""},
        {{K::NativeCall, "postMessage", false, ""}, std::nullopt},
        {{K::NativeCall, "evalSomething", true, "x"}, std::nullopt},
    };
    // Comparing optionals keeps "no message" apart from "a message with empty text", which the two
    // postMessage rows rely on.
    for (const auto& c : cases)
        EXPECT_EQ(ControllerTextOfPageMessage(c.message), c.text) << c.message.name << " " << c.message.text;
}

} // namespace
} // namespace guitarfx
