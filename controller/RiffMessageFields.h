#pragma once

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/Numeric.h"

namespace guitarfx {

// Members of the riff messages. A member of the wrong type throws, as every handler's reads do,
// so that the message ends without a reply.

inline constexpr double kMinRiffTempoBpm = 30.0;
inline constexpr double kMaxRiffTempoBpm = 300.0;

// The number limited to 30 ... 300 beats per minute, the fallback when absent.
inline double ReadRiffTempo(const nlohmann::json& message, double fallback) {
    return ClampToRange(message.value("tempoBpm", fallback), kMinRiffTempoBpm, kMaxRiffTempoBpm);
}

// An integer member, saturated to 32 bits so that a huge value reaches the range checks intact.
inline std::int32_t ReadRiffInteger(const nlohmann::json& message, const char* key, std::int32_t fallback) {
    const auto member = message.find(key);
    if (member == message.end())
        return fallback;
    const double value = member->get<double>();
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

inline std::int32_t AtLeast(std::int32_t value, std::int32_t lowest) {
    return value < lowest ? lowest : value;
}

} // namespace guitarfx
