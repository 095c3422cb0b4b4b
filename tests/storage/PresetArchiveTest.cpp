/*
 * Builds small zip archives in memory, passes their bytes to ReadPresetArchive through one local
 * helper and compares the returned contents, or the error text, with what the archive was built
 * from. The success cases show which JSON document is chosen, which list elements are dropped and
 * how resource names are matched to entries. The failure cases expect no contents and one exact
 * reason. The two name checks, for archive files and for resources, are tested directly without an
 * archive. The last test covers the limit on unpacked size.
 */
#include "storage/PresetArchive.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "tests/storage/ZipBuilder.h"

namespace guitarfx {
namespace {

using nlohmann::json;
using testing::ZipBuilder;

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The archive comes from memory, so nothing has to exist at this path. Its file name does appear
// in the message for an unreadable preset, so changing it here breaks that expectation.
std::optional<PresetArchiveContents> Read(const std::vector<std::uint8_t>& bytes, std::string& error) {
    return ReadPresetArchive("/factory/Metal Pack.tollhaven.presets", bytes, error);
}

// The ending is compared without regard to letter case and must close the name, so "e.presetsx"
// fails. A bare ".preset" fails too, because nothing stands before the ending.
TEST(PresetArchiveTest, ArchiveFileEndings) {
    for (const char* name : {"a.tollhaven.preset", "b.PRESETS", "c.preset", "dir/x.Preset"}) {
        EXPECT_TRUE(IsPresetArchiveFile(name)) << name;
    }
    for (const char* name : {"d.zip", ".preset", "e.presetsx", "f"}) {
        EXPECT_FALSE(IsPresetArchiveFile(name)) << name;
    }
}

TEST(PresetArchiveTest, SingleArchiveWithResourcesBlendsAndFolders) {
    // Unusable list elements are dropped without failing the read: four resources give two, since
    // one lacks a type and one is a string. The entry x.nam is not in the archive, so the element
    // without a type must be dropped before its bytes are looked up, or the read would end with a
    // missing resource.
    const json document = {
        {"preset", {{"id", "clean"}, {"name", "Clean"}}},
        {"presets", json::array({{{"id", "ignored"}}})},
        {"resources", json::array({
                          {{"id", "amp"}, {"type", "nam"}, {"fileName", "amp.nam"}, {"hash", "h1"}, {"category", "amp"}},
                          {{"id", "no-type"}, {"fileName", "x.nam"}},
                          "not an object",
                          {{"id", "cab"}, {"name", "Cab"}, {"type", "ir"}, {"fileName", "sub/cab.wav"}},
                      })},
        {"blends", json::array({{{"id", "b1"}}, 3})},
        {"presetFolders", json::array({{{"name", "Rock"}}})},
        {"toneSharingResources", json::array({1, 2})},
    };
    // Both documents: the single one wins. Names are found whatever their letter case.
    const auto bytes = ZipBuilder()
                           .Add("Preset.JSON", document.dump())
                           .Add("presets.json", json{{"presets", json::array()}}.dump())
                           .Add("RESOURCES/AMP.NAM", "amp-bytes")
                           .Add("resources/sub/cab.wav", "cab-bytes")
                           .Build();
    std::string error;
    const auto contents = Read(bytes, error);
    ASSERT_TRUE(contents) << error;
    EXPECT_TRUE(error.empty());
    // One preset with the id "clean" shows two choices at once: "preset" wins over "presets"
    // inside the document, and presets.json, whose empty list would be an error alone, is not
    // used.
    ASSERT_EQ(contents->presets.size(), 1u);
    EXPECT_EQ(contents->presets[0].id, "clean");
    ASSERT_EQ(contents->resources.size(), 2u);
    const ArchiveResource& amp = contents->resources[0];
    EXPECT_EQ(amp.id, "amp");
    // The document gives this resource no name, so the reader has to fill one in; the second
    // resource keeps its own name "Cab".
    EXPECT_EQ(amp.name, "amp");
    EXPECT_EQ(amp.category, "amp");
    EXPECT_EQ(amp.hash, "h1");
    EXPECT_EQ(std::string(amp.bytes->begin(), amp.bytes->end()), "amp-bytes");
    EXPECT_EQ(contents->resources[1].name, "Cab");
    EXPECT_EQ(std::string(contents->resources[1].bytes->begin(), contents->resources[1].bytes->end()), "cab-bytes");
    ASSERT_EQ(contents->blends.size(), 1u);
    // The number 3 in the list is not an object and is left out, while the remaining blend is
    // handed over as unchanged JSON.
    EXPECT_EQ(contents->blends[0], json({{"id", "b1"}}));
    EXPECT_EQ(contents->presetFolders, document["presetFolders"]);
    // Only the length of this list is reported, so its elements need not be objects: the two
    // numbers count as two.
    EXPECT_EQ(contents->toneSharingResourceCount, 2u);
}

TEST(PresetArchiveTest, MultiArchiveSkipsNonObjectsAndDefaultsAbsentMembers) {
    // The 7 between the presets is skipped, which moves "b" from position 2 to position 1. The
    // members of the wrong kind do not fail the read; an object in place of the folder list is
    // read as an empty list.
    const auto bytes =
        ZipBuilder()
            .Add("presets.json", json{{"presets", json::array({{{"id", "a"}}, 7, {{"id", "b"}}})},
                                      {"resources", "not an array"},
                                      {"presetFolders", json::object()}}
                                     .dump())
            .Build();
    std::string error;
    const auto contents = Read(bytes, error);
    ASSERT_TRUE(contents) << error;
    ASSERT_EQ(contents->presets.size(), 2u);
    EXPECT_EQ(contents->presets[1].id, "b");
    EXPECT_EQ(contents->presetFolders, json::array());
    EXPECT_EQ(contents->toneSharingResourceCount, 0u);

    // A list that holds only unusable elements is a success with no presets, unlike an empty list,
    // which FailuresNameTheirReason expects to be refused.
    std::string onlyNumbersError;
    const auto onlyNumbers = Read(ZipBuilder().Add("presets.json", R"({"presets":[1,2]})").Build(), onlyNumbersError);
    ASSERT_TRUE(onlyNumbers) << onlyNumbersError;
    EXPECT_TRUE(onlyNumbers->presets.empty());
}

TEST(PresetArchiveTest, FailuresNameTheirReason) {
    const std::string goodPreset = R"({"preset":{"id":"p"}})";
    // Storing without compression keeps the JSON text readable in the archive bytes, which the
    // corruption below depends on.
    const auto stored = [](const std::string& name, const std::string& content) {
        return ZipBuilder().Add(name, content, true).Build();
    };
    struct Case {
        const char* label;
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    // A stored entry whose last content byte is changed no longer matches its CRC-32.
    auto corrupted = stored("preset.json", goodPreset);
    // The marker starts at the quote before the id's value, so the byte after it is the letter p.
    // Turning it into q leaves valid JSON of the same length, so the checksum is the one thing
    // that can reveal the change.
    const std::string marker = R"("p"}})";
    const auto at = std::search(corrupted.begin(), corrupted.end(), marker.begin(), marker.end());
    (*(at + 1)) = 'q';

    // A zip ends with a record of at least 22 bytes; the first case has that record's signature
    // but is only 10 bytes long. The climbing name is given a matching entry, so the refusal must
    // come from the name and not from a missing file. In the unreadable preset case the first
    // preset is good, yet the second one fails the whole archive.
    const std::vector<Case> cases = {
        {"fewer than 22 bytes", Bytes("PK\x05\x06 short"), "Invalid zip archive"},
        {"empty", {}, "Invalid zip archive"},
        {"not a zip", Bytes(std::string(200, 'x')), "Invalid zip archive"},
        {"no document", ZipBuilder().Add("readme.txt", "hi").Build(), "Archive is missing preset.json or presets.json"},
        {"root array", stored("preset.json", "[1,2]"), "Archive JSON is invalid"},
        {"crc mismatch", corrupted, "Archive JSON is invalid"},
        {"missing resource",
         stored("preset.json", R"({"preset":{"id":"p"},"resources":[{"id":"r","type":"nam","fileName":"amp.nam"}]})"),
         "Archive resource missing: resources/amp.nam"},
        {"climbing resource name",
         ZipBuilder()
             .Add("preset.json", R"({"preset":{"id":"p"},"resources":[{"id":"r","type":"nam","fileName":"../evil.nam"}]})")
             .Add("resources/../evil.nam", "x")
             .Build(),
         "Archive resource name is not allowed: resources/../evil.nam"},
        {"empty presets", stored("presets.json", R"({"presets":[]})"), "Archive has no presets data"},
        {"presets not an array", stored("presets.json", R"({"presets":{}})"), "Archive has no presets data"},
        {"preset is an array", stored("preset.json", R"({"preset":[]})"), "Archive has no preset data"},
        {"unreadable preset", stored("presets.json", R"({"presets":[{"id":"a"},{"version":"x"}]})"),
         "Failed to parse preset JSON from archive Metal Pack.tollhaven.presets"},
    };
    for (const Case& c : cases) {
        // The text set beforehand shows that a failure replaces the caller's string instead of
        // adding to it or leaving it alone.
        std::string error = "left over";
        EXPECT_FALSE(Read(c.bytes, error)) << c.label;
        EXPECT_EQ(error, c.error) << c.label;
    }

    // This message comes from the JSON parser and carries its own details, so the test looks for a
    // fragment rather than the full text.
    std::string parserError;
    EXPECT_FALSE(Read(stored("preset.json", "{not json"), parserError));
    EXPECT_NE(parserError.find("parse error"), std::string::npos) << parserError;
}

// Entry names are looked up in an index built once per archive (bench/storagePresetArchiveBench
// shows the time): every resource of a large archive is still found whatever its letter case, and
// of two entries that differ only in case the first one counts, as with a scan in entry order.
TEST(PresetArchiveTest, EveryResourceOfALargeArchiveIsFoundByName) {
    constexpr int count = 3000;
    json resources = json::array();
    ZipBuilder zip;
    // The document asks for "Twin.nam", which matches neither spelling exactly, so the choice
    // between the two rests on entry order alone.
    zip.Add("resources/twin.nam", "first").Add("RESOURCES/TWIN.NAM", "second");
    for (int i = 0; i < count; ++i) {
        const std::string fileName = "Model" + std::to_string(i) + ".nam";
        resources.push_back({{"id", "m" + std::to_string(i)}, {"type", "nam"}, {"fileName", fileName}});
        // The folder's spelling changes with i % 2 and the file's with i % 3, so all four
        // combinations occur: 0 matches exactly, 1 is "Resources/model1.NAM", 2 is
        // "resources/model2.NAM" and 3 is "Resources/Model3.nam". Each entry holds its own number,
        // so a mixed-up lookup shows in the bytes.
        zip.Add((i % 2 == 0 ? "resources/" : "Resources/") + (i % 3 == 0 ? fileName : "model" + std::to_string(i) + ".NAM"),
                std::to_string(i), true);
    }
    resources.push_back({{"id", "twin"}, {"type", "nam"}, {"fileName", "Twin.nam"}});
    zip.Add("Presets.Json", json{{"presets", json::array({{{"id", "p"}}})}, {"resources", resources}}.dump());

    std::string error;
    const auto contents = Read(zip.Build(), error);
    ASSERT_TRUE(contents) << error;
    ASSERT_EQ(contents->resources.size(), std::size_t{count} + 1);
    // Resources come back in the order of the document's list, so position i must hold the text of
    // i; the twin was listed last.
    for (int i = 0; i < count; ++i) {
        const ArchiveResource& resource = contents->resources[static_cast<std::size_t>(i)];
        ASSERT_EQ(std::string(resource.bytes->begin(), resource.bytes->end()), std::to_string(i)) << resource.fileName;
    }
    const ArchiveResource& twin = contents->resources.back();
    EXPECT_EQ(std::string(twin.bytes->begin(), twin.bytes->end()), "first");
}

TEST(PresetArchiveTest, ResourceNamesThatLeaveTheirFolderAreUnsafe) {
    // Dots matter only when they make up a whole path segment, so "a..b.nam" and ".hidden" are
    // accepted.
    for (const char* name : {"amp.nam", "sub/amp.nam", "a..b.nam", ".hidden"}) {
        EXPECT_TRUE(IsSafeArchiveResourceName(name)) << name;
    }
    // Backslashes and colons are refused along with empty, "." and ".." segments, on every
    // platform. "a/.." is refused although it climbs no higher than the starting folder.
    for (const char* name : {"", "../x", "a/../../x", "/etc/passwd", "a\\..\\x", "C:x", "a//b", "./x", "a/.."}) {
        EXPECT_FALSE(IsSafeArchiveResourceName(name)) << name;
    }
}

// One entry named by several resources is unpacked once and shared; the whole archive is held to
// a budget that grows with its size, so a small archive of zeros cannot claim gigabytes.
TEST(PresetArchiveTest, EntriesAreUnpackedOnceAndTheArchiveIsHeldToItsBudget) {
    // The zeros are deflated to a tiny archive, and every reference names the same entry, so size
    // and number of uses can be varied separately.
    const auto archiveWith = [](std::size_t zeros, int references) {
        json resources = json::array();
        for (int i = 0; i < references; ++i)
            resources.push_back({{"id", "r" + std::to_string(i)}, {"type", "ir"}, {"fileName", "big.wav"}});
        const json document = {{"preset", {{"id", "p"}, {"name", "P"}}}, {"resources", resources}};
        return ZipBuilder()
            .Add("preset.json", document.dump())
            .Add("resources/big.wav", std::string(zeros, '\0'))
            .Build();
    };
    std::string error;
    // Four times 40 MB counted once stays below the 64 MB every archive may unpack to.
    const std::size_t forty = std::size_t{40} << 20;
    // Counted once per reference, the entry would come to 160 MB and the read would fail.
    const auto shared = Read(archiveWith(forty, 4), error);
    ASSERT_TRUE(shared) << error;
    ASSERT_EQ(shared->resources.size(), 4u);
    for (const ArchiveResource& resource : shared->resources) {
        EXPECT_EQ(resource.bytes, shared->resources[0].bytes) << resource.id;
        EXPECT_EQ(resource.bytes->size(), forty);
    }

    const auto bomb = archiveWith(kArchiveExpansionFloor + 1, 1);
    // The budget also grows with the archive's size. This makes sure the archive is small enough
    // for the floor to be the limit in force; otherwise one byte above the floor could still be
    // allowed.
    ASSERT_LT(bomb.size() * kMaxArchiveExpansion, kArchiveExpansionFloor);
    EXPECT_FALSE(Read(bomb, error));
    EXPECT_EQ(error, kArchiveUnpacksTooLarge);
}

} // namespace
} // namespace guitarfx
