/*
 * Holds document saves to two bounds, bytes and nesting depth: text is measured first, and only
 * text that passes both goes on to the atomic file replacement. The byte bound is one process-wide
 * atomic that a scope object swaps on entry and puts back on exit, so nested scopes must end in
 * reverse order.
 */
#include "platform/DocumentFile.h"

#include <atomic>
#include <iostream>

#include "platform/AtomicFileWriter.h"
#include "platform/JsonNesting.h"
#include "platform/RegularFile.h"

namespace guitarfx {

namespace {

std::atomic<std::uintmax_t> documentByteLimit{kMaxDocumentBytes};

} // namespace

std::uintmax_t DocumentByteLimit() { return documentByteLimit.load(std::memory_order_relaxed); }

ScopedDocumentByteLimit::ScopedDocumentByteLimit(std::uintmax_t bytes)
    : previous(documentByteLimit.exchange(bytes, std::memory_order_relaxed)) {}

ScopedDocumentByteLimit::~ScopedDocumentByteLimit() { documentByteLimit.store(previous, std::memory_order_relaxed); }

std::optional<std::string> FindDocumentRefusal(std::string_view text) {
    const std::uintmax_t limit = DocumentByteLimit();
    // Text of exactly the limit still passes. Checking size first also bounds the length of the
    // nesting scan below.
    if (text.size() > limit) {
        return "the document would be " + std::to_string(text.size()) + " bytes, more than the " +
               std::to_string(limit) + " a document may hold";
    }
    if (IsTextNestedDeeperThan(text, kMaxJsonNesting)) {
        return "the document would nest deeper than the " + std::to_string(kMaxJsonNesting) +
               " levels a document may have";
    }
    return std::nullopt;
}

bool WriteDocumentAtomically(const std::filesystem::path& path, std::string_view text) {
    if (const std::optional<std::string> refusal = FindDocumentRefusal(text)) {
        std::cerr << "[Storage] Not written, " << *refusal << ": " << path.string() << std::endl;
        return false;
    }
    return WriteFileAtomically(path, text);
}

} // namespace guitarfx
