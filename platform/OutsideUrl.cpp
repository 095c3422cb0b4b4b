/*
 * Vets a URL that comes from outside and hands it to a separate opener program. Open first takes
 * one request from a time-windowed budget, then has the text checked for length, encoding, hidden
 * characters, scheme and host, and only then spawns the program with the URL as its argument. The
 * child gets null standard streams, fresh signal settings and its own session, and a detached
 * thread collects its exit. Refusals and failed starts are logged, with outside text reduced to a
 * short printable excerpt.
 */
#include "platform/OutsideUrl.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace guitarfx {

namespace {

// substr clamps to the text's length, so a text shorter than the prefix just compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The next code point of valid UTF-8 at `at` (advancing it), or nothing for an invalid sequence:
// overlong forms, surrogates and values above U+10FFFF are invalid.
std::optional<char32_t> NextCodePoint(std::string_view text, std::size_t& at) {
    // The caller must pass a position inside the text. It moves only when a whole sequence was
    // accepted.
    const auto lead = static_cast<unsigned char>(text[at]);
    int length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (text.size() - at < static_cast<std::size_t>(length))
        return std::nullopt;
    for (int i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + static_cast<std::size_t>(i)]);
        if ((next & 0xc0) != 0x80)
            return std::nullopt;
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
        value = (value << 6) | (next & 0x3f);
    }
    // The smallest value that needs this length. E0 80 80 decodes to 0, below 0x800, and is
    // refused as overlong.
    const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return std::nullopt;
    at += static_cast<std::size_t>(length);
    return value;
}

bool IsControl(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// Tabs and line breaks are not listed because CheckOutsideUrl has already refused them through
// IsControl.
bool IsWhiteSpace(char32_t c) {
    return c == ' ' || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
           c == 0x202f || c == 0x205f || c == 0x3000;
}

// Characters that change how a URL reads without being seen: zero-width ones and direction marks.
bool IsInvisible(char32_t c) {
    return (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) ||
           c == 0xfeff;
}

// The authority of an http(s) URL: what follows "://" up to the path, query or fragment.
std::optional<std::string_view> AuthorityOf(std::string_view url) {
    if (!StartsWith(url, "https://") && !StartsWith(url, "http://"))
        return std::nullopt;
    const std::string_view rest = url.substr(url.find("://") + 3);
    // A backslash ends the authority too, as browsers read it like a slash in such URLs; otherwise
    // the host found here could differ from the one visited.
    return rest.substr(0, rest.find_first_of("/?#\\"));
}

// A log-safe excerpt of outside text: printable ASCII kept, every other byte shown as "?".
std::string Excerpt(std::string_view text) {
    constexpr std::size_t kShown = 120;
    std::string out;
    // Counts bytes, so a three-byte character shows as three question marks.
    for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        out.push_back(c > 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    if (text.size() > kShown)
        out += "...";
    return out;
}

// Reaps the opener whenever it ends; the opener may outlive the request by far (a browser that
// xdg-open runs in the foreground).
void CollectExitLater(pid_t pid) {
    // Without a wait the ended child would stay as a zombie. The thread holds only a copy of the
    // pid, so it does not depend on the opener object.
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

} // namespace

// Returns the reason for a refusal, or an empty string when the URL passes. The length test comes
// first and bounds the scan after it.
std::string CheckOutsideUrl(std::string_view url) {
    if (url.size() > kMaxOutsideUrlBytes)
        return "longer than " + std::to_string(kMaxOutsideUrlBytes) + " bytes";
    for (std::size_t at = 0; at < url.size();) {
        const auto c = NextCodePoint(url, at);
        if (!c)
            return "not valid UTF-8";
        if (IsControl(*c))
            return "contains a control character";
        if (IsWhiteSpace(*c))
            return "contains white space";
        if (IsInvisible(*c))
            return "contains an invisible or direction-changing character";
    }
    if (!AuthorityOf(url))
        return "not an http or https URL";
    // Catches an authority made of only a user part or a port.
    if (WebUrlHost(url).empty())
        return "no host";
    return {};
}

// Strips the authority down to a lower-case host: "me@Host.:80" becomes "Host.:80", then "Host.",
// then "Host", then "host". Empty when there is no web authority or a bracket is left open.
std::string WebUrlHost(std::string_view url) {
    const auto authority = AuthorityOf(url);
    if (!authority)
        return {};
    std::string_view host = *authority;
    // The last @ counts, so an earlier one stays part of the user name and is not taken for the
    // start of the host.
    if (const auto at = host.rfind('@'); at != std::string_view::npos)
        host.remove_prefix(at + 1);
    // A bracketed IPv6 host contains colons itself, so it is cut at the bracket and not at the
    // first colon.
    if (StartsWith(host, "[")) {
        const auto close = host.find(']');
        if (close == std::string_view::npos)
            return {};
        host = host.substr(0, close + 1);
    } else {
        host = host.substr(0, host.find(':'));
        if (!host.empty() && host.back() == '.')
            host.remove_suffix(1);
    }
    std::string lower(host);
    for (char& c : lower) {
        // Only ASCII letters change, whatever the locale; other bytes stay as they are.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

OutsideUrlOpener::Options OutsideUrlOpener::DefaultOptions() {
    Options options;
    options.program = "xdg-open";
    options.budget = 8;
    options.window = std::chrono::seconds(10);
    return options;
}

OutsideUrlOpener::OutsideUrlOpener(Log logIn) : OutsideUrlOpener(std::move(logIn), DefaultOptions()) {}

OutsideUrlOpener::OutsideUrlOpener(Log logIn, Options optionsIn) : log(std::move(logIn)), options(std::move(optionsIn)) {}

// The window opens with its first request and is not a sliding one. With the defaults, requests 1
// to 8 pass and the ninth is dropped, as are later ones until 10 seconds after the first.
bool OutsideUrlOpener::TakeFromBudget(Clock::time_point now) {
    if (usedInWindow == 0 || now - windowStart >= options.window) {
        windowStart = now;
        usedInWindow = 0;
        droppedInWindow = false;
    }
    if (usedInWindow < options.budget) {
        ++usedInWindow;
        return true;
    }
    // One log line per window, so a flood of requests does not flood the log.
    if (!droppedInWindow) {
        droppedInWindow = true;
        log("refused outside URL: more than " + std::to_string(options.budget) +
            " requests in a short time; further ones are dropped for a while");
    }
    return false;
}

OutsideUrlOpener::Result OutsideUrlOpener::Open(std::string_view url, Clock::time_point now) {
    // Taken before the check, so refused URLs use up the budget as well.
    if (!TakeFromBudget(now))
        return {Outcome::Dropped};
    if (const std::string reason = CheckOutsideUrl(url); !reason.empty()) {
        log("refused outside URL: " + reason + " (" + Excerpt(url) + ")");
        return {Outcome::Refused};
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // File actions run in the order added: standard output must already point at /dev/null when it
    // is duplicated onto standard error.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // The browser it may start must not hold our sockets, pipes or device handles.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked and ignored signals are inherited across exec, so the child gets an empty mask and
    // default handling for the signals listed.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Its own session: a Ctrl-C in our terminal does not end the user's browser.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    std::string program = options.program;
    // A string_view need not end in a zero byte, which argv requires. The URL travels as one
    // argument with no shell to interpret it.
    std::string argument(url);
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    // The error is the return value, not errno. The program is looked up through PATH.
    const int error = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);

    if (error == ENOENT) {
        log("cannot open outside URL: " + options.program + " is not installed (Debian package xdg-utils)");
        return {Outcome::NoOpener};
    }
    if (error != 0) {
        log("cannot open outside URL: " + options.program + " did not start (" + std::strerror(error) + ")");
        return {Outcome::Failed};
    }
    // Opened says only that the program started; its exit status is collected and thrown away.
    CollectExitLater(pid);
    return {Outcome::Opened, pid};
}

} // namespace guitarfx
