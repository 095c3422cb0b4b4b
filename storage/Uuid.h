#pragma once

#include <cstdint>
#include <string>

namespace guitarfx {

// A new random version-4 UUID text: 36 characters, lower-case hex in groups of 8-4-4-4-12, "4" as
// the first digit of the third group and 8, 9, a or b as the first of the fourth. All 122 random
// bits come from the operating system's random source, since the ids name files and folders.
std::string GenerateUuid();

// The value in lower-case hex, padded on the left with "0" to at least the width.
std::string FormatHex(std::uint32_t value, int width);

} // namespace guitarfx
