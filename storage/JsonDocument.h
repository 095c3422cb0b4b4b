#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/RegularFile.h"

namespace guitarfx {

// Reads a whole document as text; nothing when it is not a regular file, is larger than
// DocumentByteLimit(), or cannot be opened or read. Tests swap in
// their own reader to stand for a file that exists but cannot be read.
using DocumentReader = std::function<std::optional<std::string>(const std::filesystem::path&)>;
std::optional<std::string> ReadDocumentText(const std::filesystem::path& path);

// The copy a damaged or unreadable document is set aside to: the same name with ".corrupt" appended.
std::filesystem::path SetAsidePath(const std::filesystem::path& document);

// Keeps what a document held before anything replaces it: copies it to its ".corrupt" path
// (replacing an older copy), or, when it cannot be copied (it cannot be read), renames it there.
// The set-aside path on success, nothing when neither worked or the path is not a regular file.
std::optional<std::filesystem::path> SetDocumentAside(const std::filesystem::path& document);

struct LoadedJsonDocument {
    enum class State {
        Missing,     // no file: the caller's defaults apply
        Loaded,      // value holds the parsed document (of any JSON type)
        Unparseable, // error holds the parser's message
        Unreadable,  // the file exists but could not be read
        WrongShape,  // parses, but not to the kind of value the document holds: damaged all the same
    };
    State state = State::Missing;
    nlohmann::json value;
    std::string error;
    // Where an unparseable or unreadable file was set aside; empty when it could not be.
    std::optional<std::filesystem::path> setAside;
};

// Loads a JSON document, setting an unparseable or unreadable file aside before the caller can
// save over it. A document nested deeper than kMaxJsonNesting counts as unparseable. Logs nothing:
// each document words its own lines. An existence query that fails for another reason than absence
// throws std::filesystem::filesystem_error.
LoadedJsonDocument LoadJsonDocument(const std::filesystem::path& path,
                                    const DocumentReader& read = ReadDocumentText);

// Whether a parsed document has the shape its reader expects (most documents: an object).
using DocumentShape = std::function<bool(const nlohmann::json&)>;
bool IsJsonObject(const nlohmann::json& value);

// LoadJsonDocument, and a document that parses to something `shape` refuses is treated as damaged:
// set aside before anything can save over it, reported as WrongShape with a null value.
LoadedJsonDocument LoadShapedJsonDocument(const std::filesystem::path& path, const DocumentShape& shape,
                                          const DocumentReader& read = ReadDocumentText);

// The states in which a file holds something the reader could not take: it must not be replaced
// unless it was set aside first.
bool IsDamagedDocument(LoadedJsonDocument::State state);

// The stored form of every document: indent 2, keys sorted, UTF-8 unescaped, no final line end.
// Throws nlohmann::json::type_error for a text that is not valid UTF-8.
std::string FormatJsonDocument(const nlohmann::json& value);

// Creates the folder, then writes the formatted document through a temporary file that replaces
// it. False (target untouched) when the value cannot be formatted, would not be read back
// (FindDocumentRefusal) or the file cannot be written; then `why`, when given, says which.
bool SaveJsonDocument(const std::filesystem::path& path, const nlohmann::json& value, std::string* why = nullptr);

} // namespace guitarfx
