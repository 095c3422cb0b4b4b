#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace guitarfx {

// Outside links leave the application only through here: a checked http(s) URL handed to the
// desktop's opener as one argument of its own, never through a shell.

inline constexpr std::size_t kMaxOutsideUrlBytes = 8192;

// Why `url` may not be opened outside, or an empty text when it may: only "http://" and
// "https://" (case-sensitive) with a host, at most kMaxOutsideUrlBytes, valid UTF-8 without
// control characters, white space or invisible/direction-changing characters.
std::string CheckOutsideUrl(std::string_view url);

// The host of an "http://" or "https://" URL in lower case, without user part, port or a
// trailing dot; an IPv6 literal keeps its brackets. Empty when there is none. The authority ends
// at "/", "?", "#" or "\" (browsers read a backslash as a slash there).
std::string WebUrlHost(std::string_view url);

// Opens checked URLs with the opener program (xdg-open, found on PATH): spawned directly with the
// URL as its only argument, its own session, /dev/null for its input and output and none of our
// descriptors. It is not waited for; a thread of its own collects its exit, so none is left as a
// zombie. Every request counts against a small budget per time window, so a page cannot start
// processes (or fill the log) without end. Lines for the log carry no prefix and no line break.
// One thread at a time.
class OutsideUrlOpener {
public:
    using Log = std::function<void(const std::string& line)>;
    using Clock = std::chrono::steady_clock;

    struct Options {
        std::string program;
        int budget = 0;  // requests per window
        Clock::duration window{};
    };
    static Options DefaultOptions();

    enum class Outcome { Opened, Refused, Dropped, NoOpener, Failed };
    struct Result {
        Outcome outcome = Outcome::Refused;
        pid_t pid = -1;  // the opener's process when Opened
    };

    explicit OutsideUrlOpener(Log log);
    OutsideUrlOpener(Log log, Options options);

    Result Open(std::string_view url, Clock::time_point now = Clock::now());

private:
    bool TakeFromBudget(Clock::time_point now);

    Log log;
    Options options;
    Clock::time_point windowStart{};
    int usedInWindow = 0;
    bool droppedInWindow = false;
};

} // namespace guitarfx
