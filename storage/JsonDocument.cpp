/*
 * Moves JSON documents between disk and memory so that damaged content is set aside before a save
 * can replace it. LoadShapedJsonDocument runs LoadJsonDocument, which takes the text from the
 * given reader and parses it, then tests the value's shape. On both paths the outcome travels in
 * LoadedJsonDocument::state, and a file that fails a step goes through SetDocumentAside. Saving
 * runs the other way: format, check the text, make the folder, write. The functions share no
 * state.
 */
#include "storage/JsonDocument.h"

#include <system_error>

#include "platform/AtomicFileWriter.h"
#include "platform/DocumentFile.h"
#include "platform/JsonNesting.h"
#include "platform/RegularFile.h"
#include "storage/FileUtilities.h"

namespace guitarfx {

namespace fs = std::filesystem;

std::optional<std::string> ReadDocumentText(const fs::path& path) {
    std::string text;
    if (ReadRegularFile(path, DocumentByteLimit(), text) != RegularFileStatus::Read) {
        return std::nullopt;
    }
    return text;
}

fs::path SetAsidePath(const fs::path& document) {
    fs::path aside = document;
    // += appends to the file name itself, where /= would add a path element: "index.json" becomes
    // "index.json.corrupt" in the same folder.
    aside += ".corrupt";
    return aside;
}

std::optional<fs::path> SetDocumentAside(const fs::path& document) {
    std::error_code error;
    // A folder or device in the document's place is not a document; it is left where it is.
    if (!fs::is_regular_file(document, error)) {
        return std::nullopt;
    }
    const fs::path aside = SetAsidePath(document);
    // Copying comes first because it leaves the document in place; only the rename below takes it
    // away from its path.
    if (fs::copy_file(document, aside, fs::copy_options::overwrite_existing, error)) {
        return aside;
    }
    // A file that cannot be read cannot be copied, but it can still be moved out of the way.
    if (fs::is_directory(aside, error)) {
        return std::nullopt;
    }
    error.clear();
    fs::rename(document, aside, error);
    if (error) {
        return std::nullopt;
    }
    return aside;
}

LoadedJsonDocument LoadJsonDocument(const fs::path& path, const DocumentReader& read) {
    LoadedJsonDocument loaded;
    // Testing first keeps a missing file apart from an unreadable one, since the reader answers
    // both with nothing.
    if (!fs::exists(path)) {
        return loaded;
    }
    const std::optional<std::string> text = read(path);
    if (!text) {
        loaded.state = LoadedJsonDocument::State::Unreadable;
        loaded.setAside = SetDocumentAside(path);
        return loaded;
    }
    try {
        // The state changes only after the parse returns, so a throw leaves the value null.
        loaded.value = ParseBoundedJson(*text);
        loaded.state = LoadedJsonDocument::State::Loaded;
    } catch (const nlohmann::json::exception& error) {
        loaded.state = LoadedJsonDocument::State::Unparseable;
        loaded.error = error.what();
        loaded.setAside = SetDocumentAside(path);
    }
    return loaded;
}

bool IsJsonObject(const nlohmann::json& value) { return value.is_object(); }

LoadedJsonDocument LoadShapedJsonDocument(const fs::path& path, const DocumentShape& shape, const DocumentReader& read) {
    LoadedJsonDocument loaded = LoadJsonDocument(path, read);
    // The shape is asked only about a parsed value; a file that failed earlier was already handled
    // by LoadJsonDocument.
    if (loaded.state == LoadedJsonDocument::State::Loaded && !shape(loaded.value)) {
        loaded.state = LoadedJsonDocument::State::WrongShape;
        loaded.value = nlohmann::json();
        loaded.setAside = SetDocumentAside(path);
    }
    return loaded;
}

bool IsDamagedDocument(LoadedJsonDocument::State state) {
    switch (state) {
    case LoadedJsonDocument::State::Missing:
    case LoadedJsonDocument::State::Loaded:
        return false;
    case LoadedJsonDocument::State::Unparseable:
    case LoadedJsonDocument::State::Unreadable:
    case LoadedJsonDocument::State::WrongShape:
        break;
    }
    // A state the switch does not name also ends here and counts as damaged.
    return true;
}

std::string FormatJsonDocument(const nlohmann::json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
}

bool SaveJsonDocument(const fs::path& path, const nlohmann::json& value, std::string* why) {
    const auto fail = [why](std::string reason) {
        if (why != nullptr) {
            *why = std::move(reason);
        }
        return false;
    };
    std::string text;
    try {
        text = FormatJsonDocument(value);
    } catch (const nlohmann::json::exception& error) {
        return fail(std::string("the document cannot be written: ") + error.what());
    }
    // Checked before anything touches the disk, so a refused document does not even create the
    // folder.
    if (std::optional<std::string> refusal = FindDocumentRefusal(text)) {
        return fail(std::move(*refusal));
    }
    try {
        if (path.has_parent_path()) {
            // The result is not needed: if the folder is still absent, the write below fails and
            // reports it.
            EnsureDirectory(path.parent_path());
        }
    } catch (const fs::filesystem_error&) {
        return fail("the folder could not be made");
    }
    return WriteFileAtomically(path, text) || fail("the file could not be written");
}

} // namespace guitarfx
