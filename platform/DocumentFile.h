#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace guitarfx {

// Documents (settings, indexes, presets, composites, layouts, organisation documents) are read
// back only up to a size and a nesting depth. A writer never saves one its reader would refuse:
// the next start would set it aside and lose all it held.

// The size bound of every document read and written: kMaxDocumentBytes, unless a
// ScopedDocumentByteLimit lowers it.
std::uintmax_t DocumentByteLimit();

// Lowers the bound for one scope, so a test can pass it without writing tens of megabytes.
class ScopedDocumentByteLimit {
public:
    explicit ScopedDocumentByteLimit(std::uintmax_t bytes);
    ~ScopedDocumentByteLimit();
    ScopedDocumentByteLimit(const ScopedDocumentByteLimit&) = delete;
    ScopedDocumentByteLimit& operator=(const ScopedDocumentByteLimit&) = delete;

private:
    std::uintmax_t previous;
};

// Why a document with this text would not be read back ("the document would be N bytes, more
// than the M a document may hold", or nested too deep); nothing when its reader takes it.
std::optional<std::string> FindDocumentRefusal(std::string_view text);

// WriteFileAtomically for a document its reader takes. One it would refuse is not written: false,
// the file untouched, and one line on standard error naming the file and the bound.
bool WriteDocumentAtomically(const std::filesystem::path& path, std::string_view text);

} // namespace guitarfx
