/*
 * Checks the loading and saving of JSON documents on disk as a pair. A load sorts what it finds
 * into Missing, Loaded, Unparseable or Unreadable, and copies a damaged text to a ".corrupt" file
 * beside it before reporting it. A save creates the parent folder and refuses what a later load
 * would reject, leaving the stored document as it was. The byte and nesting limits are tried on
 * both sides, exactly at the bound and just past it.
 */
#include <gtest/gtest.h>

#include "platform/DocumentFile.h"
#include "platform/JsonNesting.h"
#include "storage/JsonDocument.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileText;
using testing::WriteFileText;
using nlohmann::json;
using State = LoadedJsonDocument::State;

TEST(JsonDocumentTest, LoadReportsWhatItFound) {
    testing::TempFolder temp;
    const fs::path document = temp / "doc.json";
    EXPECT_EQ(LoadJsonDocument(document).state, State::Missing);

    WriteFileText(document, R"({"a": [1, 2]})");
    const LoadedJsonDocument loaded = LoadJsonDocument(document);
    EXPECT_EQ(loaded.state, State::Loaded);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(loaded.value, (json{{"a", {1, 2}}}));
    EXPECT_FALSE(fs::exists(temp / "doc.json.corrupt"));

    // The text breaks off where a value is due. The copy must hold the same bytes, so the user's
    // data can still be recovered by hand.
    WriteFileText(document, R"({"a": )");
    const LoadedJsonDocument broken = LoadJsonDocument(document);
    EXPECT_EQ(broken.state, State::Unparseable);
    EXPECT_FALSE(broken.error.empty());
    EXPECT_EQ(broken.setAside, temp / "doc.json.corrupt");
    EXPECT_EQ(ReadFileText(temp / "doc.json.corrupt"), R"({"a": )");
}

// Writing a value again recurses once per level: a document nested past the limit is damaged.
TEST(JsonDocumentTest, DocumentNestedPastTheLimitIsSetAsideAsDamaged) {
    testing::TempFolder temp;
    const fs::path document = temp / "doc.json";
    // Gives depth opening brackets and as many closing ones: valid JSON whose innermost array is
    // depth levels down.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    WriteFileText(document, nested(kMaxJsonNesting));
    EXPECT_EQ(LoadJsonDocument(document).state, State::Loaded);
    EXPECT_FALSE(fs::exists(temp / "doc.json.corrupt"));

    // The object around the arrays adds a level, so the first case is two past the limit. The
    // second pass also finds the copy left by the first and must replace it.
    for (const std::size_t depth : {kMaxJsonNesting + 1, std::size_t{100000}}) {
        SCOPED_TRACE(depth);
        const std::string text = "{\"deep\": " + nested(depth) + "}";
        WriteFileText(document, text);
        const LoadedJsonDocument loaded = LoadJsonDocument(document);
        EXPECT_EQ(loaded.state, State::Unparseable);
        // No part of a refused document is handed out, so a caller cannot go on with half a value.
        EXPECT_TRUE(loaded.value.is_null());
        EXPECT_EQ(loaded.setAside, temp / "doc.json.corrupt");
        EXPECT_EQ(ReadFileText(temp / "doc.json.corrupt"), text);
    }
}

TEST(JsonDocumentTest, SetAsideReplacesAnOlderCopyAndLeavesFoldersAlone) {
    testing::TempFolder temp;
    const fs::path document = temp / "doc.json";
    WriteFileText(document, "second");
    WriteFileText(temp / "doc.json.corrupt", "first");
    EXPECT_EQ(SetDocumentAside(document), temp / "doc.json.corrupt");
    EXPECT_EQ(ReadFileText(temp / "doc.json.corrupt"), "second");
    EXPECT_EQ(ReadFileText(document), "second") << "a copy leaves the document in place";

    // A folder standing where the document should be is not a document: it stays where it is.
    const fs::path folderDocument = temp / "folder.json";
    fs::create_directory(folderDocument);
    WriteFileText(folderDocument / "inside.txt", "kept");
    const LoadedJsonDocument folder = LoadJsonDocument(folderDocument);
    // Unreadable, not Unparseable: no text was read, so there is nothing to set aside.
    EXPECT_EQ(folder.state, State::Unreadable);
    EXPECT_EQ(folder.setAside, std::nullopt);
    EXPECT_EQ(ReadFileText(folderDocument / "inside.txt"), "kept");
    EXPECT_FALSE(fs::exists(temp / "folder.json.corrupt"));

    EXPECT_EQ(SetDocumentAside(temp / "missing.json"), std::nullopt);
}

TEST(JsonDocumentTest, SaveCreatesTheFolderAndRefusesTextThatIsNotUtf8) {
    testing::TempFolder temp;
    const fs::path document = temp / "a" / "b" / "doc.json";
    ASSERT_TRUE(SaveJsonDocument(document, json{{"z", 1}, {"a", "\u00e9"}}));
    // The default json object keeps its keys sorted, so "a" is written before "z" whatever order
    // they were given in. Letters outside ASCII are written as UTF-8 rather than escaped, and no
    // newline follows the last brace.
    EXPECT_EQ(ReadFileText(document), "{\n  \"a\": \"\xc3\xa9\",\n  \"z\": 1\n}");

    // 0xC3 opens a two-byte character that never finishes, so the value cannot be written as
    // UTF-8. The load that follows shows that the earlier document survived the refusal.
    EXPECT_FALSE(SaveJsonDocument(document, json{{"a", "\xc3"}}));
    EXPECT_EQ(LoadJsonDocument(document).value, (json{{"z", 1}, {"a", "\u00e9"}}));

    WriteFileText(temp / "file", "x");
    // The parent is a plain file, so the folder cannot be made and the save reports failure.
    EXPECT_FALSE(SaveJsonDocument(temp / "file" / "doc.json", json::object()));
}

// What the save writes, the load reads back: a document one byte or one level past what the
// reader takes is not written, and the stored one stays.
TEST(JsonDocumentTest, SaveWritesNothingTheLoadWouldRefuse) {
    testing::TempFolder temp;
    const fs::path document = temp / "doc.json";
    constexpr std::size_t bound = 16 << 10;
    ScopedDocumentByteLimit limit(bound);
    // The size of the document around an empty string. An 'x' needs no escaping and adds one byte,
    // so bound - frame of them fill the document to exactly 16384 bytes.
    const std::size_t frame = FormatJsonDocument(json{{"a", ""}}).size();
    const json fits = {{"a", std::string(bound - frame, 'x')}};
    ASSERT_EQ(FormatJsonDocument(fits).size(), bound);
    ASSERT_TRUE(SaveJsonDocument(document, fits));
    EXPECT_EQ(LoadJsonDocument(document).value, fits);

    const auto nested = [](std::size_t depth) { return json::parse(std::string(depth, '[') + std::string(depth, ']')); };
    // Saved under another name, so doc.json still holds the value that the refusals below are
    // compared with.
    ASSERT_TRUE(SaveJsonDocument(temp / "deep.json", nested(kMaxJsonNesting)));
    EXPECT_EQ(LoadJsonDocument(temp / "deep.json").state, State::Loaded);

    const struct {
        const char* label;
        json value;
        const char* reason;
    } refused[] = {
        {"one byte past", {{"a", std::string(bound + 1 - frame, 'x')}}, "more than the 16384 a document may hold"},
        {"one level past", nested(kMaxJsonNesting + 1), "nest deeper than the 64 levels"},
    };
    for (const auto& c : refused) {
        // The optional last argument receives the reason for a refusal, which must name the limit
        // that was passed.
        std::string why;
        EXPECT_FALSE(SaveJsonDocument(document, c.value, &why)) << c.label;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.label << ": " << why;
        EXPECT_EQ(LoadJsonDocument(document).value, fits) << c.label;
    }
}

} // namespace
} // namespace guitarfx
