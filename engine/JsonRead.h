#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/JsonNesting.h"

namespace guitarfx::detail {

// Reads an integer member that may also come as a floating number (truncated towards zero).
// Missing: the fallback. Not a number, or outside the 32-bit range: the library's type error,
// so the caller drops the document as it does for any other value of the wrong kind.
inline std::int32_t ReadInt32(const nlohmann::json& object, const std::string& key, std::int32_t fallback) {
    const auto found = object.find(key);
    if (found == object.end()) {
        return fallback;
    }
    if (!found->is_number()) {
        throw nlohmann::json::type_error::create(302, "type must be number, but is " + std::string(found->type_name()), &*found);
    }
    double value = 0.0;
    if (found->is_number_unsigned()) {
        value = static_cast<double>(found->get<std::uint64_t>());
    } else if (found->is_number_integer()) {
        value = static_cast<double>(found->get<std::int64_t>());
    } else {
        value = std::trunc(found->get<double>());
    }
    if (!(value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max())) {
        throw nlohmann::json::type_error::create(302, "integer value of '" + key + "' is out of range", &*found);
    }
    return static_cast<std::int32_t>(value);
}

// A number (integer or floating). Any other kind, a boolean included, is the library's type error.
inline double RequireNumber(const nlohmann::json& value) {
    if (!value.is_number()) {
        throw nlohmann::json::type_error::create(302, "type must be number, but is " + std::string(value.type_name()), &value);
    }
    return value.get<double>();
}

// Reads a number member as RequireNumber does. Missing: the fallback.
inline double ReadDouble(const nlohmann::json& object, const std::string& key, double fallback) {
    const auto found = object.find(key);
    return found == object.end() ? fallback : RequireNumber(*found);
}

// Documents read member by member must be objects; anything else is the library's type error.
inline void RequireObject(const nlohmann::json& value) {
    if (!value.is_object()) {
        throw nlohmann::json::type_error::create(302, "type must be object, but is " + std::string(value.type_name()), &value);
    }
}

// Kept beside the other readers so documents read member by member find it here.
using guitarfx::IsNestedDeeperThan;

} // namespace guitarfx::detail
