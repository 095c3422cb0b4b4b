/*
 * Runs the storage helpers against real files and tables of literal values: folders, hashes,
 * Base64, whole-file reads, file names made from outside text, and path checks. Tests that touch
 * the disk work in a temporary folder of their own, so they share no state and run in any order.
 * Ordinary failures are expected as return values (nullopt, an empty string, an empty vector),
 * while a symlink loop is expected to throw. The naming tests build on each other: they feed made
 * names back in as input, because a made name must not collide with a name given to some other
 * text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "storage/FileUtilities.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The iterator pair carries the length, so zero bytes inside the text are kept.
std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Binary mode keeps "\r\n" as two bytes on every platform. The stream is a temporary, so the file
// is flushed and closed when the statement ends, and a read on the next line sees all of it. An
// existing file is replaced.
void WriteBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(FileUtilitiesTest, EnsureDirectory) {
    testing::TempFolder temp;
    const fs::path nested = temp / "a" / "b" / "c";
    EXPECT_EQ(EnsureDirectory(nested), nested);
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_EQ(EnsureDirectory(nested), nested) << "an existing folder";

    WriteBytes(temp / "file", "x");
    // A plain file at the path also counts as success, so a returned path proves that something
    // exists there, not that it is a folder.
    EXPECT_EQ(EnsureDirectory(temp / "file"), temp / "file") << "something exists there";
    EXPECT_EQ(EnsureDirectory(temp / "file" / "sub"), std::nullopt) << "a parent that is not a folder";
    EXPECT_EQ(EnsureDirectory(fs::path()), std::nullopt);
    // Common file systems take at most 255 bytes for one name, so 300 cannot be created.
    EXPECT_EQ(EnsureDirectory(temp / std::string(300, 'n')), std::nullopt) << "an invalid name";

    // Two links that point at each other can never be resolved. The first one dangles until the
    // second exists, which is allowed. The error is neither a bad name nor a parent that is a
    // file, so it is thrown instead of becoming nullopt.
    fs::create_symlink(temp / "loop-b", temp / "loop-a");
    fs::create_symlink(temp / "loop-a", temp / "loop-b");
    EXPECT_THROW(EnsureDirectory(temp / "loop-a" / "x"), fs::filesystem_error) << "an unexpected failure";
}

TEST(FileUtilitiesTest, ComputeFileHash) {
    testing::TempFolder temp;
    std::string large;
    for (int i = 0; i < 10000; ++i) {
        // 251 is prime, so the pattern does not line up with chunks of a power-of-two size, and a
        // chunk that is skipped or read twice changes the hash. Values from 128 up are negative
        // where char is signed, so the bytes must be hashed as unsigned.
        large += static_cast<char>(i % 251);
    }
    // Expected values are 64-bit FNV-1a in lower-case hex. Both functions must give the same text,
    // which is not padded with leading zeros.
    const std::pair<std::string, std::string> cases[] = {
        {"", "cbf29ce484222325"},
        {"a", "af63dc4c8601ec8c"},
        {"foobar", "85944171f73967e8"},
        {"k0", "8be0e07b562230e"}, // top digit zero: 15 digits
        {large, "efb11620e301acdd"}, // spans three chunks, the last one short
    };
    for (const auto& [content, expected] : cases) {
        WriteBytes(temp / "f", content);
        EXPECT_EQ(ComputeFileHash(temp / "f"), expected) << content.size() << " bytes";
        EXPECT_EQ(ComputeTextHash(content), expected) << content.size() << " bytes";
    }
    // An empty result means the file could not be hashed. An empty file is different: it gives the
    // offset basis, as in the first row of the table.
    EXPECT_EQ(ComputeFileHash(temp / "missing"), "");
    EXPECT_EQ(ComputeFileHash(temp.Path()), "");
}

TEST(FileUtilitiesTest, DecodeBase64Table) {
    // Four characters carry 24 bits, three bytes. Padding is optional: "TWE" holds 18 bits, so two
    // bytes come out and two bits are dropped, while a lone "T" has only 6 bits and gives nothing.
    // The first '=' ends the reading, which is why "rest*" does no harm, but a bad character
    // before it empties the whole result. Both alphabets are read, even mixed: "-_8A" is 62, 63,
    // 60, 0, or FB FF 00. The s suffix keeps that last zero byte in the expected string.
    const std::pair<std::string, std::string> cases[] = {
        {"TWFu", "Man"},
        {"TW Fu", "Man"},
        {" T\tW\r\nF\vu\f", "Man"},
        {"TWE=", "Ma"},
        {"TWE=rest*", "Ma"},
        {"TWE", "Ma"},
        {"TQ==", "M"},
        {"TQ", "M"},
        {"T", ""},
        {"", ""},
        {"=TWFu", ""},
        {"TW*u", ""},
        {"TWF\xC3\xA9", ""},
        {"-_8A", "\xFB\xFF\x00"s},
        {"+/8A", "\xFB\xFF\x00"s},
        {"+_8A", "\xFB\xFF\x00"s},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(DecodeBase64(text), Bytes(expected)) << '"' << text << '"';
    }
}

TEST(FileUtilitiesTest, EncodeBase64Table) {
    // The encoder pads to a multiple of four and writes '+' and '/', never '-' and '_', though the
    // decoder reads both.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {"\xFB\xFF\x00"s, "+/8A"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(EncodeBase64(Bytes(bytes)), expected);
    }
}

TEST(FileUtilitiesTest, Base64RoundTripOfEveryByteValueAndALongText) {
    std::vector<std::uint8_t> bytes;
    for (int repeat = 0; repeat < 64; ++repeat) {
        for (int value = 0; value < 256; ++value) {
            // Each block of 256 holds every byte value once, and the XOR changes their order, so a
            // value meets different positions within a group of three.
            bytes.push_back(static_cast<std::uint8_t>(value ^ repeat));
        }
    }
    // 16384, 16383 and 16382 leave remainders of 1, 0 and 2 when divided by 3, which covers two,
    // no and one padding character. For 16384 the size is 16386 / 3 * 4 = 21848.
    for (std::size_t length : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
        const std::vector<std::uint8_t> slice(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        const std::string text = EncodeBase64(slice);
        EXPECT_EQ(text.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(DecodeBase64(text), slice) << length;
    }
}

// The count agrees with the decoder at every bound, white space and padding included, so a payload
// is refused exactly when its bytes would pass the bound.
TEST(FileUtilitiesTest, DecodesToMoreThanCountsWhatTheDecoderKeeps) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* fillers[] = {"", " ", "\r\n", "\t \f"};
    // 26 characters hold 156 bits, so at most 19 bytes come out, and the bounds up to 22 also
    // cover the range where the answer must be false.
    for (std::size_t characters = 0; characters <= 26; ++characters) {
        for (const char* filler : fillers) {
            // "==TWFu" has valid characters after the padding. The decoder drops them, so the
            // count must stop at the first '=' as well.
            for (const char* tail : {"", "=", "==", "==TWFu", "\n \n"}) {
                std::string text;
                for (std::size_t i = 0; i < characters; ++i)
                    text += alphabet[(i * 7) % alphabet.size()] + std::string(i % 3 == 0 ? filler : "");
                text += tail;
                const std::size_t decoded = DecodeBase64(text).size();
                for (std::uintmax_t bound = 0; bound <= 22; ++bound)
                    EXPECT_EQ(DecodesToMoreThan(text, bound), decoded > bound)
                        << '"' << text << "\" decodes to " << decoded << ", bound " << bound;
            }
        }
    }
    // Past the quick look at the length: white space that makes the text long adds no bytes.
    EXPECT_FALSE(DecodesToMoreThan(std::string(1000, ' ') + "TWFu", 3));
    // Six characters carry 36 bits, four whole bytes, which is one past the bound. The four
    // characters in the line above give exactly three.
    EXPECT_TRUE(DecodesToMoreThan(std::string(1000, ' ') + "TWFuTQ", 3));
}

TEST(FileUtilitiesTest, ReadBinaryFile) {
    testing::TempFolder temp;
    // Without the s suffix the text would end at its leading zero byte.
    const std::string content("\x00\x01\r\n\xFF tail"s);
    WriteBytes(temp / "data.bin", content);
    EXPECT_EQ(ReadBinaryFile(temp / "data.bin"), Bytes(content));

    WriteBytes(temp / "empty.bin", "");
    // An empty file, a missing file and a folder all give an empty vector, so a caller that must
    // tell them apart needs another check.
    EXPECT_TRUE(ReadBinaryFile(temp / "empty.bin").empty());
    EXPECT_TRUE(ReadBinaryFile(temp / "missing.bin").empty());
    EXPECT_TRUE(ReadBinaryFile(temp.Path()).empty());
}

TEST(FileUtilitiesTest, Fnv1aOfTextContinuesAcrossPieces) {
    // With no bytes to mix in, the starting value comes back unchanged.
    EXPECT_EQ(Fnv1a64(""), kFnv1aOffsetBasis);
    EXPECT_EQ(Fnv1a64("abc"), 16654208175385433931ull);
    // FNV-1a mixes in one byte at a time, so the hash of "ab" is all the state needed to go on
    // with "c". This lets content be hashed in pieces.
    EXPECT_EQ(Fnv1a64("c", Fnv1a64("ab")), Fnv1a64("abc"));
}

// Ids that sanitise alike, or differ only in case, never share a name; plain lower-case ids keep theirs.
TEST(FileUtilitiesTest, DistinctFileNames) {
    EXPECT_EQ(MakeDistinctFileName("riff-0f8e2c4a-1b2c-4d5e-8f90-a1b2c3d4e5f6"), "riff-0f8e2c4a-1b2c-4d5e-8f90-a1b2c3d4e5f6");
    const std::string ids[] = {"My Layout", "My_Layout", "my_layout", "MY_LAYOUT", "../..", "resource"};
    std::vector<std::string> names;
    for (const std::string& id : ids) {
        names.push_back(MakeDistinctFileName(id));
        // Cleaning a made name again must not change it, or the name looked up could differ from
        // the one written.
        EXPECT_EQ(names.back(), SanitizeFileName(names.back())) << id;
    }
    // Sorting puts equal names side by side, the only place adjacent_find looks.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    EXPECT_EQ(MakeDistinctFileName("My Layout").rfind("My_Layout-", 0), 0u);

    const std::string longId(300, 'a');
    const std::string longName = MakeDistinctFileName(longId);
    EXPECT_LT(longName.size(), 255u);
    // Only the readable part is cut. The hash covers the whole id, so two ids that agree in their
    // first 300 characters still get different names.
    EXPECT_EQ(longName.rfind(std::string(kMaximumNamePartLength, 'a') + "-", 0), 0u);
    EXPECT_NE(longName, MakeDistinctFileName(longId + "b"));
}

// The rule every name made from outside text follows: a plain lower-case name without the shape of
// a made one stays as it is; any other text gets its cleaned form and the hash of the whole text.
// So no text is given a name another text is given, not even the name that other text was given.
TEST(FileUtilitiesTest, DistinctNamesOfTextsThatLookAlike) {
    const std::string longText(300, 'a');
    // "my_pack-bdbc24cb200712ad.zip" is the very name made for "my pack.zip". The "x-" pair ends
    // in 13 and 12 hex digits, on either side of the shortest ending that counts as a hash.
    const std::vector<std::string> texts = {
        "my pack.zip", "my_pack.zip", "My_Pack.zip", "my_pack-bdbc24cb200712ad.zip", "my_pack-bdbc24cb200712ad",
        "x-0123456789abc", "x-0123456789ab", "\xc3\x84", "\xc3\x96", "\xc3\x84.zip", "\xc3\x96.zip", "\xe3\x82\xae.zip",
        "\xd0\xb3.zip", "a b", "a_b", "../..", "resource", "resource.zip", ".zip", "zip", longText, longText + "b",
        longText + ".zip", "riff-0f8e2c4a-1b2c-4d5e-8f90-a1b2c3d4e5f6", ""};
    // Each text, and each name made of it taken as a text of its own.
    std::vector<std::string> inputs = texts;
    for (const std::string& text : texts) {
        inputs.push_back(MakeDistinctFileName(text));
        inputs.push_back(MakeDistinctFileNameWithExtension(text, ".zip"));
        inputs.push_back(MakeDistinctFileNameWithExtension(text, ""));
    }
    std::sort(inputs.begin(), inputs.end());
    // A text listed twice would be reported below as two texts sharing a name. unique drops only
    // neighbours, hence the sort first.
    inputs.erase(std::unique(inputs.begin(), inputs.end()), inputs.end());

    using Rule = std::function<std::string(const std::string&)>;
    const Rule rules[] = {
        [](const std::string& text) { return MakeDistinctFileName(text); },
        [](const std::string& text) { return MakeDistinctFileNameWithExtension(text, ".zip"); },
        [](const std::string& text) { return MakeDistinctFileNameWithExtension(text, ""); },
    };
    for (const Rule& rule : rules) {
        // Names must be distinct within one rule, so each rule starts with an empty map.
        std::map<std::string, std::string> owners;
        for (const std::string& text : inputs) {
            const std::string name = rule(text);
            EXPECT_LE(name.size(), 255u) << text;
            EXPECT_EQ(name, SanitizeFileName(name)) << text;
            // This is why names cannot clash: an unchanged name is its own text, and a changed one
            // has the hash shape that unchanged names lack.
            EXPECT_TRUE(name == text || HasNameHashShape(name)) << text << " -> " << name;
            EXPECT_EQ(rule(text), name) << "the same text always names the same file";
            // emplace leaves an existing entry alone and returns it, so the message can name the
            // first text that got the name.
            const auto [owner, inserted] = owners.emplace(name, text);
            EXPECT_TRUE(inserted) << '"' << text << "\" and \"" << owner->second << "\" share " << name;
        }
        // The names a folder steps to when a name is held belong to no text.
        for (const std::string& text : inputs) {
            for (int n = 1; n <= 3; ++n) {
                // These checks need the finished map, since an alternative may equal the name of a
                // text that comes later in the list. Neighbouring steps must differ, or a search
                // for a free name would stand still.
                const std::string alternative = MakeAlternativeFileName(rule(text), n);
                EXPECT_LE(alternative.size(), 255u);
                EXPECT_EQ(alternative, SanitizeFileName(alternative));
                EXPECT_FALSE(owners.contains(alternative)) << text << " step " << n << ": " << alternative;
                EXPECT_NE(alternative, MakeAlternativeFileName(rule(text), n + 1));
            }
        }
    }

    const struct {
        const char* text;
        const char* name;
    } kept[] = {
        {"my_pack.zip", "my_pack.zip"},
        {"x-0123456789ab.zip", "x-0123456789ab.zip"},
        {"my pack.zip", "my_pack-bdbc24cb200712ad.zip"},
    };
    for (const auto& c : kept)
        EXPECT_EQ(MakeDistinctFileNameWithExtension(c.text, ".zip"), c.name) << c.text;
    // This text equals the name made for "my pack.zip" above, so it has to get a second hash of
    // its own.
    EXPECT_TRUE(MakeDistinctFileNameWithExtension("my_pack-bdbc24cb200712ad.zip", ".zip").starts_with("my_pack-bdbc24cb200712ad-"));
    EXPECT_EQ(MakeDistinctFileName("riff-0f8e2c4a-1b2c-4d5e-8f90-a1b2c3d4e5f6"), "riff-0f8e2c4a-1b2c-4d5e-8f90-a1b2c3d4e5f6")
        << "ids the system makes keep their names";
    // A short hash is written with leading zeros, so every made name has the shape kept names lack.
    EXPECT_TRUE(HasNameHashShape("a-0000000000001"));
    // Twelve digits is the length of the last group in the riff id above, so ids of that form are
    // not taken for hashed names.
    EXPECT_FALSE(HasNameHashShape("a-000000000001"));
    EXPECT_FALSE(HasNameHashShape("a-000000000000G"));
}

// A name is cut between characters, never inside one.
TEST(FileUtilitiesTest, LongNamesAreCutOnCharacterBoundaries) {
    // Three letters of two bytes each. A limit of 5 falls inside the third, so 4 bytes stay; a
    // limit of 1 has no room for even one letter and gives an empty name.
    const std::string letters = "\xc3\xa4\xc3\xa4\xc3\xa4";
    EXPECT_EQ(LimitFileNameLength(letters, 5), "\xc3\xa4\xc3\xa4");
    EXPECT_EQ(LimitFileNameLength(letters, 1), "");
    EXPECT_EQ(LimitFileNameLength("\xe3\x82\xae\xe3\x82\xae", 5), "\xe3\x82\xae");
    EXPECT_EQ(LimitFileNameLength("abc", 2), "ab");
}

TEST(FileUtilitiesTest, PathWithinFolderComparesWholeElements) {
    // A folder lies within itself, with or without a slash at its end. "/a/bc/d" starts with the
    // characters of "/a/b" but not with its elements, and an empty folder contains nothing.
    const struct {
        const char* path;
        const char* folder;
        bool inside;
    } cases[] = {
        {"/a/b/c.nam", "/a/b", true},
        {"/a/b", "/a/b", true},
        {"/a/b/c", "/a/b/", true},
        {"/a/bc/d", "/a/b", false},
        {"/a", "/a/b", false},
        {"/x/b/c", "/a/b", false},
        {"/a/b", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsPathWithinFolder(c.path, c.folder), c.inside) << c.path << " in " << c.folder;

    testing::TempFolder temp;
    // "missing" does not exist, yet ".." still cancels it. The expected side is resolved too,
    // because the temporary folder may itself be reached through a link.
    EXPECT_EQ(WeaklyCanonical(temp / "missing" / ".." / "x"), fs::weakly_canonical(temp.Path()) / "x");
}

} // namespace
} // namespace guitarfx
