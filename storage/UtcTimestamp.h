#pragma once

#include <chrono>
#include <string>

namespace guitarfx {

// "%Y-%m-%dT%H:%M:%SZ" in UTC, whole seconds (fractions dropped): the time stamps inside documents.
std::string FormatUtcTimestamp(std::chrono::system_clock::time_point now);
std::string FormatUtcTimestamp();

} // namespace guitarfx
