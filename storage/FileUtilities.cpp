#include "storage/FileUtilities.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <system_error>

#include "platform/RegularFile.h"

namespace guitarfx {

namespace fs = std::filesystem;

namespace {

bool MeansAbsent(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
           error == std::errc::filename_too_long || error == std::errc::invalid_argument;
}

// 0-63 for the characters of both alphabets, -1 for anything else.
constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& value : table) {
        value = -1;
    }
    for (int i = 0; i < 26; ++i) {
        table['A' + i] = static_cast<std::int8_t>(i);
        table['a' + i] = static_cast<std::int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i) {
        table['0' + i] = static_cast<std::int8_t>(52 + i);
    }
    table['+'] = table['-'] = 62;
    table['/'] = table['_'] = 63;
    return table;
}

constexpr auto kDecodeTable = MakeDecodeTable();
constexpr char kEncodeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsBase64WhiteSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

std::optional<fs::path> EnsureDirectory(const fs::path& folder) {
    std::error_code ignored;
    if (fs::create_directories(folder, ignored)) {
        return folder;
    }
    std::error_code error;
    const bool present = fs::exists(folder, error);
    if (error) {
        if (MeansAbsent(error)) {
            return std::nullopt;
        }
        throw fs::filesystem_error("exists", folder, error);
    }
    return present ? std::optional<fs::path>(folder) : std::nullopt;
}


std::string ComputeFileHash(const fs::path& file) {
    RegularFile in(file);
    if (!in.IsOpen() || in.Size() > kMaxHashedFileBytes) {
        return {};
    }
    std::uint64_t hash = kFnv1aOffsetBasis;
    std::array<char, 4096> buffer{};
    std::uintmax_t total = 0;
    for (;;) {
        const long long count = in.Read(buffer.data(), buffer.size());
        if (count < 0) {
            return {};
        }
        if (count == 0) {
            break;
        }
        // A file that keeps growing while it is hashed still ends.
        total += static_cast<std::uintmax_t>(count);
        if (total > kMaxHashedFileBytes) {
            return {};
        }
        hash = Fnv1a64(std::string_view(buffer.data(), static_cast<std::size_t>(count)), hash);
    }
    return FormatFnv1aHash(hash);
}

std::string FormatFnv1aHash(std::uint64_t hash) {
    std::array<char, 17> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), hash, 16);
    return std::string(text.data(), result.ptr);
}

std::string ComputeTextHash(std::string_view bytes) { return FormatFnv1aHash(Fnv1a64(bytes)); }

std::string LimitFileNameLength(std::string name, std::size_t maxLength) {
    if (name.size() > maxLength) {
        std::size_t cut = maxLength;
        // Back over continuation bytes to the start of the character the limit falls in.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0u) == 0x80u) {
            --cut;
        }
        name.resize(cut);
    }
    return name;
}

namespace {

bool IsLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A name that no other text sanitises to, that no name differing only in letter case can meet on a
// file system that ignores case, that no made name equals, and that fits.
bool IsDistinctAsItStands(const std::string& text) {
    const bool upperCase = std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    return !upperCase && text.size() <= kMaximumNamePartLength && SanitizeFileName(text) == text &&
           !HasNameHashShape(text);
}

// The ASCII letters and digits after the last dot, with the dot; empty when none are left, when
// there are so many that it is no extension, or when the dot is in a folder's name.
std::string AsciiExtensionOf(const std::string& text) {
    constexpr std::size_t kMaximumExtensionLength = 16;
    const std::size_t dot = text.rfind('.');
    if (dot == std::string::npos || text.find_first_of("/\\", dot) != std::string::npos) {
        return {};
    }
    std::string extension = ".";
    for (const char c : std::string_view(text).substr(dot + 1)) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            extension += c;
        }
    }
    return extension.size() > 1 && extension.size() <= kMaximumExtensionLength + 1 ? extension : std::string();
}

// Hashes up to 16^12 would be written shorter: leading zeros keep every made name marked.
std::string HashSuffix(std::uint64_t hash) {
    std::string digits = FormatFnv1aHash(hash);
    if (digits.size() < kNameHashMinimumDigits) {
        digits.insert(0, kNameHashMinimumDigits - digits.size(), '0');
    }
    return "-" + digits;
}

// The sanitised stem, the hash and the extension (or the default when the text has none).
std::string MadeName(const std::string& text, std::uint64_t hash, std::string_view defaultExtension) {
    const std::string extension = AsciiExtensionOf(text);
    const std::string stem = extension.empty() ? text : text.substr(0, text.rfind('.'));
    return LimitFileNameLength(SanitizeFileName(stem)) + HashSuffix(hash) +
           (extension.empty() ? std::string(defaultExtension) : extension);
}

// Another start than the texts' own hash: an alternative agrees with a text's name only by a
// collision of the two.
constexpr std::uint64_t kAlternativeHashBasis = kFnv1aOffsetBasis ^ 0x9e3779b97f4a7c15ull;

} // namespace

bool HasNameHashShape(std::string_view text) {
    std::size_t run = 0;
    bool afterDash = false;
    for (const char c : text) {
        if (afterDash && IsLowerHexDigit(c)) {
            if (++run >= kNameHashMinimumDigits) {
                return true;
            }
            continue;
        }
        afterDash = c == '-';
        run = 0;
    }
    return false;
}

std::string MakeDistinctFileName(const std::string& id) {
    if (IsDistinctAsItStands(id)) {
        return id;
    }
    return LimitFileNameLength(SanitizeFileName(id)) + HashSuffix(Fnv1a64(id));
}

std::string MakeDistinctFileNameWithExtension(const std::string& text, std::string_view defaultExtension) {
    if (IsDistinctAsItStands(text) && (!AsciiExtensionOf(text).empty() || defaultExtension.empty())) {
        return text;
    }
    return MadeName(text, Fnv1a64(text), defaultExtension);
}

std::string MakeAlternativeFileName(const std::string& fileName, int n) {
    const std::uint64_t hash = Fnv1a64("/" + std::to_string(n), Fnv1a64(fileName, kAlternativeHashBasis));
    return MadeName(fileName, hash, "");
}

std::string MakeUnusedName(const std::string& base, const std::function<bool(const std::string&)>& taken) {
    std::string candidate = base;
    for (int n = 2; taken(candidate); ++n) {
        candidate = base + "-" + std::to_string(n);
    }
    return candidate;
}

std::optional<fs::path> WeaklyCanonical(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(path, error);
    if (error || canonical.empty()) {
        return std::nullopt;
    }
    return canonical;
}

bool IsPathWithinFolder(const fs::path& path, const fs::path& folder) {
    auto element = path.begin();
    for (const fs::path& folderElement : folder) {
        // A trailing separator shows as an empty last element: it adds nothing to the folder.
        if (folderElement.empty()) {
            continue;
        }
        if (element == path.end() || *element != folderElement) {
            return false;
        }
        ++element;
    }
    return !folder.empty();
}

std::vector<std::uint8_t> DecodeBase64(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3 + 3);
    // Unsigned so the left shifts may run past the top bits; only the low 12 bits are ever read.
    std::uint32_t accumulator = 0;
    int pendingBits = -8;
    for (const char character : text) {
        const auto c = static_cast<unsigned char>(character);
        if (IsBase64WhiteSpace(c)) {
            continue;
        }
        if (c == '=') {
            break;
        }
        const int value = kDecodeTable[c];
        if (value < 0) {
            return {};
        }
        accumulator = (accumulator << 6) + static_cast<std::uint32_t>(value);
        pendingBits += 6;
        if (pendingBits >= 0) {
            bytes.push_back(static_cast<std::uint8_t>((accumulator >> pendingBits) & 0xFFu));
            pendingBits -= 8;
        }
    }
    return bytes;
}

bool DecodesToMoreThan(std::string_view base64, std::uintmax_t maxBytes) {
    // Four characters carry three bytes: text this short cannot hold more.
    if (base64.size() / 4 * 3 + 2 <= maxBytes) {
        return false;
    }
    std::uintmax_t characters = 0;
    for (const char character : base64) {
        const auto c = static_cast<unsigned char>(character);
        if (c == '=') {
            break;
        }
        if (!IsBase64WhiteSpace(c)) {
            ++characters;
        }
    }
    return characters / 4 * 3 + (characters % 4 * 6) / 8 > maxBytes;
}

std::string EncodeBase64(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const unsigned first = bytes[i];
        const bool hasSecond = i + 1 < bytes.size();
        const bool hasThird = i + 2 < bytes.size();
        const unsigned second = hasSecond ? bytes[i + 1] : 0u;
        const unsigned third = hasThird ? bytes[i + 2] : 0u;
        text += kEncodeAlphabet[first >> 2];
        text += kEncodeAlphabet[((first & 0x03u) << 4) | (second >> 4)];
        text += hasSecond ? kEncodeAlphabet[((second & 0x0Fu) << 2) | (third >> 6)] : '=';
        text += hasThird ? kEncodeAlphabet[third & 0x3Fu] : '=';
    }
    return text;
}

std::vector<std::uint8_t> ReadBinaryFile(const fs::path& file) {
    return ReadBinaryFileUpTo(file, kMaxReadFileBytes).bytes;
}

BinaryFileRead ReadBinaryFileUpTo(const fs::path& file, std::uintmax_t maxBytes) {
    using Status = BinaryFileRead::Status;
    BinaryFileRead read;
    switch (ReadRegularFile(file, maxBytes, read.bytes)) {
    case RegularFileStatus::Read:
        read.status = read.bytes.empty() ? Status::Empty : Status::Read;
        return read;
    case RegularFileStatus::TooLarge:
        return {.status = Status::TooLarge};
    default:
        return {};
    }
}

} // namespace guitarfx
