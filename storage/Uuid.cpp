/*
 * Builds random UUID text from four 32-bit random words, formatted in hex with fixed widths.
 */
#include "storage/Uuid.h"

#include <random>

namespace guitarfx {

std::string GenerateUuid() {
    // Each thread keeps its own source: std::random_device is not safe to share between threads.
    thread_local std::random_device source;
    const std::uint32_t r1 = source();
    std::uint32_t r2 = source();
    std::uint32_t r3 = source();
    const std::uint32_t r4 = source();
    // Only the top digit of the low half changes: 0x1234abcd becomes 0x12344bcd.
    r2 = (r2 & ~0xF000u) | 0x4000u;             // version 4
    // The first digit keeps two random bits, giving 8 to b.
    r3 = (r3 & ~0xC0000000u) | 0x80000000u;     // variant bits 10
    return FormatHex(r1, 8) + "-" + FormatHex(r2 >> 16, 4) + "-" + FormatHex(r2 & 0xFFFFu, 4) + "-" +
           FormatHex(r3 >> 16, 4) + "-" + FormatHex(r3 & 0xFFFFu, 4) + FormatHex(r4, 8);
}

std::string FormatHex(std::uint32_t value, int width) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string digits;
    // Runs at least once, so zero gives "0".
    do {
        digits.insert(digits.begin(), kDigits[value & 0xFu]);
        value >>= 4;
    } while (value != 0);
    // Longer values are not cut: 0x123 at width 2 stays "123".
    if (static_cast<int>(digits.size()) < width) {
        digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    }
    return digits;
}

} // namespace guitarfx
