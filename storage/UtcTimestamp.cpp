/*
 * Formats a time point, or the current time, as UTC text.
 */
#include "storage/UtcTimestamp.h"

#include <ctime>

namespace guitarfx {

std::string FormatUtcTimestamp(std::chrono::system_clock::time_point now) {
    const std::time_t time = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&time, &utc);
    // A four-digit year gives 20 characters plus the terminator, so 32 bytes are enough.
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, length);
}

std::string FormatUtcTimestamp() {
    return FormatUtcTimestamp(std::chrono::system_clock::now());
}

} // namespace guitarfx
