/*
 * Checks how URLs from a page are handed to the desktop's opener, with a recording program
 * standing in for xdg-open. A URL is either refused with a logged reason, dropped once the request
 * budget is spent, or passed to the program as a single argument. The tests read back what the
 * program recorded, what was logged and whether a marker file appeared, which would mean a shell
 * had interpreted a URL. Launches run in other processes, so the tests wait for recorded runs
 * before they judge them.
 */
#include "platform/OutsideUrl.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "tests/support/RecordingProgram.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingProgram;
using testing::ScopedEnvironment;

// True once the process has been reaped: a zombie still answers kill(pid, 0).
bool WaitUntilReaped(pid_t pid) {
    // Tries for about five seconds, 500 times 10 ms. Only ESRCH counts, because kill can also fail
    // for a process that still exists.
    for (int i = 0; i < 500; ++i) {
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A fake xdg-open first on PATH; a marker file that only a shell reading the URL would create.
class OutsideUrlOpenerTest : public ::testing::Test {
protected:
    // Declared first because the members below build their paths from it, and so destroyed after
    // them.
    testing::TempFolder temp;
    RecordingProgram xdgOpen{temp / "bin", "xdg-open"};
    ScopedEnvironment path{"PATH", ((temp / "bin").string() + ":/usr/bin:/bin").c_str()};
    const std::string marker = (temp / "marker").string();
    std::vector<std::string> logLines;

    // The large default budget keeps the tests that send long lists of URLs from running into the
    // request limit. The logger writes to the fixture's own list, so the opener must not outlive
    // the fixture.
    OutsideUrlOpener MakeOpener(int budget = 1000) {
        OutsideUrlOpener::Options options = OutsideUrlOpener::DefaultOptions();
        options.budget = budget;
        return OutsideUrlOpener([this](const std::string& line) { logLines.push_back(line); }, options);
    }
};

TEST_F(OutsideUrlOpenerTest, HandsEachWebUrlOverAsItsOneArgumentWithoutAShell) {
    // What a page could put in a link, each trying to run a command through a shell.
    const std::string run = "touch$IFS" + marker;
    // The commands use $IFS where a shell needs a space, because a URL with a real space would be
    // refused before it got this far.
    const std::vector<std::string> urls = {
        "https://example.invalid/a$(" + run + ")",
        "https://example.invalid/`" + run + "`",
        "https://example.invalid/;" + run,
        "https://example.invalid/|" + run,
        "https://example.invalid/?a=1&&" + run + "&b",
        "https://example.invalid/\"$(" + run + ")\"",
        "https://example.invalid/'$(" + run + ")'",
        "http://example.invalid/${IFS}$IFS\\$(" + run + ")",
        "https://user:pw@Example.Invalid:8443/p?q=1#frag",
        "https://[::1]:8080/x",
        "https://example.invalid/gr\xc3\xbc\xc3\x9f",
        "https://example.invalid/" + std::string(kMaxOutsideUrlBytes - 24, 'x'),
    };
    // The prefix is 24 bytes long, so the padding brings the last URL exactly to the limit; the
    // refusal test goes one byte over.
    ASSERT_EQ(urls.back().size(), kMaxOutsideUrlBytes);

    // A descriptor of ours that the opener must not inherit.
    const fs::path probe = temp / "descriptor-probe";
    // Opened without O_CLOEXEC, so a plain fork and exec would pass it on.
    const int leaked = ::open(probe.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(leaked, 0);

    auto opener = MakeOpener();
    std::vector<pid_t> pids;
    for (const auto& url : urls) {
        const auto result = opener.Open(url);
        EXPECT_EQ(result.outcome, OutsideUrlOpener::Outcome::Opened) << url;
        pids.push_back(result.pid);
    }
    ::close(leaked);
    // Opened reports the launch, not that the program has finished, so the records are read only
    // after all the runs have arrived.
    ASSERT_TRUE(xdgOpen.WaitForRuns(urls.size()));

    std::vector<std::string> received;
    for (const auto& recorded : xdgOpen.Runs()) {
        ASSERT_EQ(recorded.arguments.size(), 1u);
        received.push_back(recorded.arguments.front());
        for (const auto& descriptor : recorded.descriptors) {
            EXPECT_EQ(descriptor.find(probe.string()), std::string::npos) << descriptor;
            // A record is the descriptor number, a space and its target, as in "0 /dev/null", so
            // dropping two characters leaves the target. All three standard streams must point to
            // the null device.
            if (descriptor.rfind("0 ", 0) == 0 || descriptor.rfind("1 ", 0) == 0 || descriptor.rfind("2 ", 0) == 0) {
                EXPECT_EQ(descriptor.substr(2), "/dev/null");
            }
        }
    }
    // The programs run side by side and may record in any order, so both lists are sorted before
    // comparing.
    std::sort(received.begin(), received.end());
    auto expected = urls;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(received, expected);

    EXPECT_FALSE(fs::exists(marker)) << "a shell ran part of a URL";
    for (pid_t pid : pids)
        EXPECT_TRUE(WaitUntilReaped(pid)) << "the opener " << pid << " was left as a zombie";
    EXPECT_TRUE(logLines.empty());
}

TEST_F(OutsideUrlOpenerTest, RefusesEverythingButAWebUrlWithAHostAndLogsOneLineEach) {
    const std::string run = "touch$IFS" + marker;
    // Pairs each URL with a fragment of the reason expected for it. The one with an embedded zero
    // byte gives its length, 27, because a plain literal would end at that byte.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"https://example.invalid/a\n$(" + run + ")", "control character"},
        {"https://example.invalid/a\r", "control character"},
        {"https://example.invalid/a\tb", "control character"},
        {std::string("https://example.invalid/a\0b", 27), "control character"},
        {"https://example.invalid/a\x7f", "control character"},
        {"https://example.invalid/\xc2\x85", "control character"},
        {"https://example.invalid/a b", "white space"},
        {"https://example.invalid/a$(touch " + marker + ")", "white space"},
        {"https://example.invalid/\xc2\xa0", "white space"},
        {"https://example.invalid/\xe2\x80\xae" "gpj.exe", "invisible"},
        {"https://example.invalid/\xff", "UTF-8"},
        {"https://example.invalid/\xc0\xaf", "UTF-8"},
        {"https://example.invalid/" + std::string(kMaxOutsideUrlBytes - 23, 'x'), "longer than 8192 bytes"},
        {"file:///etc/passwd", "not an http or https URL"},
        {"javascript:alert(1)", "not an http or https URL"},
        {"data:text/html,<script>alert(1)</script>", "not an http or https URL"},
        {"HTTPS://example.invalid/", "not an http or https URL"},
        {"ftp://example.invalid/", "not an http or https URL"},
        {"//example.invalid/", "not an http or https URL"},
        {"https:example.invalid", "not an http or https URL"},
        {"-https://example.invalid/", "not an http or https URL"},
        {"", "not an http or https URL"},
        {"https://", "no host"},
        {"https:///etc/passwd", "no host"},
        {"http://user@/x", "no host"},
        {"https://:443/x", "no host"},
        {"https://[::1/x", "no host"},
    };
    auto opener = MakeOpener();
    for (const auto& [url, reason] : refused) {
        // Cleared for each URL, so that exactly one line per refusal can be checked.
        logLines.clear();
        EXPECT_EQ(opener.Open(url).outcome, OutsideUrlOpener::Outcome::Refused) << url;
        EXPECT_EQ(CheckOutsideUrl(url).find(reason) != std::string::npos, true) << url << ": " << CheckOutsideUrl(url);
        ASSERT_EQ(logLines.size(), 1u) << url;
        // Searching backwards from position 0 matches only at the start, so this tests a prefix
        // and leaves open what follows the reason.
        EXPECT_EQ(logLines.front().rfind("refused outside URL: " + CheckOutsideUrl(url), 0), 0u) << logLines.front();
        // The URL's own bytes never break or colour the log line.
        for (char c : logLines.front())
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << logLines.front();
    }

    // Nothing reached the opener: the one run recorded is the sentinel's, sent last.
    EXPECT_EQ(opener.Open("https://example.invalid/sentinel").outcome, OutsideUrlOpener::Outcome::Opened);
    ASSERT_TRUE(xdgOpen.WaitForRuns(1));
    // Gives an opener wrongly launched for an earlier URL time to record its run, which would then
    // show up as a second one.
    std::this_thread::sleep_for(200ms);
    const auto runs = xdgOpen.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs.front().arguments, std::vector<std::string>{"https://example.invalid/sentinel"});
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(OutsideUrlOpenerTest, WithoutXdgOpenSaysSoInOneLine) {
    const testing::TempFolder emptyBin;
    // Replaces the fixture's PATH for the rest of the test, so neither the fake opener nor an
    // installed one can be found.
    ScopedEnvironment noOpener{"PATH", emptyBin.Path().c_str()};
    auto opener = MakeOpener();
    EXPECT_EQ(opener.Open("https://example.invalid/").outcome, OutsideUrlOpener::Outcome::NoOpener);
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_EQ(logLines.front(), "cannot open outside URL: xdg-open is not installed (Debian package xdg-utils)");
}

TEST_F(OutsideUrlOpenerTest, RequestsBeyondTheBudgetAreDroppedWithOneLineUntilTheWindowPasses) {
    auto opener = MakeOpener(3);
    // Times are passed in, so the window can be crossed without sleeping.
    const auto start = OutsideUrlOpener::Clock::now();
    using Outcome = OutsideUrlOpener::Outcome;
    // Refused requests count too: a page cannot fill the log either.
    EXPECT_EQ(opener.Open("file:///a", start).outcome, Outcome::Refused);
    EXPECT_EQ(opener.Open("https://example.invalid/1", start + 1s).outcome, Outcome::Opened);
    EXPECT_EQ(opener.Open("file:///b", start + 2s).outcome, Outcome::Refused);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(opener.Open("https://example.invalid/x", start + 3s).outcome, Outcome::Dropped);
    // The two refusals logged a line each and the five dropped requests share one, which makes
    // three.
    EXPECT_EQ(logLines.size(), 3u);
    EXPECT_NE(logLines.back().find("more than 3 requests"), std::string::npos) << logLines.back();

    EXPECT_EQ(opener.Open("https://example.invalid/2", start + 10s).outcome, Outcome::Opened);
    // Only the URLs ending in 1 and 2 were launched; the dropped ones never reached the program.
    ASSERT_TRUE(xdgOpen.WaitForRuns(2));
    EXPECT_EQ(xdgOpen.Runs().size(), 2u);
}

TEST(WebUrlHost, IsTheLowerCaseHostOfWebUrlsOnly) {
    // User information ends at the last @, a backslash ends the host as a slash does, and a
    // trailing dot is removed. Anything but a lower-case http or https scheme, or a URL without a
    // host, gives an empty string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://Example.COM/x", "example.com"},
        {"http://user:pw@host.example:8080/p", "host.example"},
        {"https://a@b@host.example./", "host.example"},
        {"https://host.example\\@evil.example/", "host.example"},
        {"https://host.example?q", "host.example"},
        {"https://[::1]:443/", "[::1]"},
        {"https://", ""},
        {"ftp://host.example/", ""},
        {"HTTPS://host.example/", ""},
    };
    for (const auto& [url, host] : cases)
        EXPECT_EQ(WebUrlHost(url), host) << url;
}

} // namespace
} // namespace guitarfx
