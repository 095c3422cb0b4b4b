#pragma once

#include <cstdint>
#include <string_view>

namespace guitarfx {

// 64-bit FNV-1a of the bytes, continuing from `hash` so a long input can be fed in pieces. Here so
// that platform code hashes as the file utilities above it do.
inline constexpr std::uint64_t kFnv1aOffsetBasis = 14695981039346656037ull;

inline std::uint64_t Fnv1a64(std::string_view bytes, std::uint64_t hash = kFnv1aOffsetBasis) {
    for (const char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

} // namespace guitarfx
