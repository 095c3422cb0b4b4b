/*
 * Checks the scripts that carry text from the program into the page. Escaped strings are placed in
 * a script as literals and read back by a real JavaScript engine, and fixed expectations cover the
 * escape table and the call to the page's receiver. The engine test is skipped where node is not
 * installed; the others need no engine.
 */
#include "platform/pageview/BridgeScripts.h"

#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace guitarfx::pageview {
namespace {

const char* const kNode = "/usr/bin/node";

struct EscapeCase {
    const char* name;
    std::string text;
};

const EscapeCase kEscapeCases[] = {
    {"plain", "hello"},
    {"empty", ""},
    {"double quote", "say \"hi\""},
    {"backslash", "a\\b\\\\c\\"},
    {"trailing backslash", "end\\"},
    {"carriage return and line feed", "one\r\ntwo\nthree\r"},
    {"tab", "a\tb"},
    {"line and paragraph separators", "x\xe2\x80\xa8y\xe2\x80\xa9z"},
    {"non-ASCII", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xb8"},
    {"single quote and other control", "it's \x01\x1f"},
    {"JSON message", R"({"type":"state","text":"a \"q\" \\ b"})"},
};

std::string HexOf(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string hex;
    // Taken as unsigned so that bytes above 0x7f give valid indices: 0xc3 becomes "c3", high half
    // first.
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

// A JavaScript engine reads each escaped literal back as the original text: the script prints
// the UTF-8 bytes of every literal in hex, one per line.
TEST(BridgeScripts, EscapedLiteralsReadBackIdenticallyInJavaScript)
{
    if (!std::filesystem::exists(kNode))
        GTEST_SKIP() << "node is not installed at " << kNode << "; the escaping table needs a JavaScript engine";

    testing::TempFolder folder;
    std::string script = "const texts = [\n";
    for (const auto& c : kEscapeCases)
        script += "\"" + EscapeJavaScriptString(c.text) + "\",\n";
    script += "];\nfor (const t of texts) console.log(Buffer.from(t, 'utf8').toString('hex'));\n";
    testing::WriteFileText(folder / "escape.js", script);

    const auto outputPath = folder / "out.txt";
    // Error output goes to the same file, so if node rejects the script, its message appears in
    // the failure.
    std::string command = std::string(kNode) + " " + (folder / "escape.js").string() + " > " + outputPath.string() + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << testing::ReadFileText(outputPath);

    std::string expected;
    // Every text adds a line, even the empty one, because console.log ends each with a line feed.
    for (const auto& c : kEscapeCases)
        expected += HexOf(c.text) + "\n";
    EXPECT_EQ(testing::ReadFileText(outputPath), expected);
}

TEST(BridgeScripts, EscapeTable)
{
    // Five characters become ten, each a backslash and a letter or the character itself.
    EXPECT_EQ(EscapeJavaScriptString("\\\"\n\r\t"), "\\\\\\\"\\n\\r\\t");
    EXPECT_EQ(EscapeJavaScriptString("\xe2\x80\xa8\xc3\xa9'"), "\xe2\x80\xa8\xc3\xa9'");  // copied unchanged
}

TEST(BridgeScripts, ReceiveDataScriptCallsThePageFunctionOnlyWhenDefined)
{
    // The quote inside the data must arrive escaped, or it would end the literal early.
    EXPECT_EQ(BuildReceiveDataScript("a\"b"),
              "if (window.IPlugReceiveData) { window.IPlugReceiveData(\"a\\\"b\"); }");
    EXPECT_EQ(std::string("if (window.IPlugReceiveData) { window.IPlugReceiveData(\"").size(), 56u);
}

} // namespace
} // namespace guitarfx::pageview
