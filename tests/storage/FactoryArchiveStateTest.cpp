/*
 * Checks how archive file names become keys and scoped ids, and how the state document is read,
 * repaired, written and searched for recorded preset ids. Unusable documents are put in place as
 * plain text, because the reader has to return a usable document whatever it finds. Each test
 * works on its own values or temporary folder, so their order does not matter.
 */
#include <set>

#include <gtest/gtest.h>

#include "storage/FactoryArchiveState.h"
#include "tests/support/FileText.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadFileText;
using testing::WriteFileText;

TEST(FactoryArchiveStateTest, KeysAndScopedIds) {
    // A name that is a safe lower-case file name already is its own key.
    const struct {
        const char* file;
        const char* key;
    } plain[] = {
        {"/x/metal-pack.tollhaven.presets", "metal-pack"},
        {"clean.TOLLHAVEN.Preset", "clean"},
        {"a.presets", "a"},
        {"b.preset", "b"},
        {"c.zip", "c.zip"},
    };
    // The folder part and the known endings are removed, in upper or lower case, but ".zip" is not
    // one of them, so "c.zip" stays whole.
    for (const auto& c : plain) {
        EXPECT_EQ(GetFactoryArchiveKey(c.file), c.key) << c.file;
    }
    // Any other name gets its cleaned form and a hash of its own, so names that clean alike (and
    // names that differ only in case) never share a key.
    const struct {
        const char* file;
        const char* legacyKey;
    } cleaned[] = {
        {"/x/Metal Pack.tollhaven.presets", "Metal_Pack"},
        {"Metal_Pack.presets", "Metal_Pack"},
        {"metal pack.preset", "metal_pack"},
        {"METAL_PACK.preset", "METAL_PACK"},
        {".tollhaven.presets", "resource"},
        {"con.preset", "_con"},
    };
    // Starts with the key that a plain "metal_pack.preset" would have, so the cleaned names must
    // differ from that one as well as from each other.
    std::set<std::string> keys = {"metal_pack"};
    for (const auto& c : cleaned) {
        const std::string key = GetFactoryArchiveKey(c.file);
        EXPECT_EQ(GetLegacyFactoryArchiveKey(c.file), c.legacyKey) << c.file;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. The "-" separates the cleaned form from the hash.
        EXPECT_EQ(key.rfind(std::string(c.legacyKey) + "-", 0), 0u) << key;
        EXPECT_TRUE(keys.insert(key).second) << key;
    }
    // A space becomes "_" and a slash is dropped, so "Lead Tone/1" gives "Lead_Tone1". When
    // nothing usable remains, as with "..", the word "resource" takes its place.
    EXPECT_EQ(MakeArchiveScopedId("Metal_Pack", "Lead Tone/1"), "Metal_Pack__Lead_Tone1");
    EXPECT_EQ(MakeArchiveScopedId("k", ".."), "k__resource");

    // Fixes APPDATA so that the expected path does not depend on the machine running the test.
    testing::ScopedEnvironment appData("APPDATA", "/appdata");
    EXPECT_EQ(GetFactoryArchiveStatePath(),
              fs::path("/appdata/Tollhaven Guitar/data/v1/presets/factory-archive-state.json"));
}

TEST(FactoryArchiveStateTest, ReadNormalisesAndKeepsWhatItDoesNotKnow) {
    testing::TempFolder temp;
    const fs::path file = temp / "presets" / "factory-archive-state.json";
    const json empty = {{"schemaVersion", 1}, {"archives", json::object()}};
    EXPECT_EQ(ReadFactoryArchiveState(file), empty);
    EXPECT_FALSE(fs::exists(file));

    // This is valid JSON but not an object. The text is kept beside the file with ".corrupt"
    // added, and the caller gets an empty document.
    WriteFileText(file, "[1]");
    EXPECT_EQ(ReadFactoryArchiveState(file), empty);
    EXPECT_EQ(ReadFileText(temp / "presets" / "factory-archive-state.json.corrupt"), "[1]");
    // An object is repaired in place of being discarded: the version becomes 1, the wrongly typed
    // archives become an empty object, and the unknown "note" survives.
    WriteFileText(file, R"({"schemaVersion": 0, "archives": [], "note": "kept"})");
    EXPECT_EQ(ReadFactoryArchiveState(file), (json{{"schemaVersion", 1}, {"archives", json::object()}, {"note", "kept"}}));

    const json state = {{"schemaVersion", 1},
                        {"archives",
                         {{"Pack", {{"fileName", "Pack.preset"}, {"hash", "abc"}, {"presetMappings", {{"lead", "Pack__lead"}}}}}}}};
    ASSERT_TRUE(WriteFactoryArchiveState(file, state));
    EXPECT_EQ(ReadFactoryArchiveState(file), state);

    // Text cut off in the middle cannot be parsed. The copy set aside replaces the earlier "[1]",
    // so only the latest unusable document is kept.
    WriteFileText(file, R"({"archives": {"Pack": )");
    EXPECT_EQ(ReadFactoryArchiveState(file), empty);
    EXPECT_EQ(ReadFileText(temp / "presets" / "factory-archive-state.json.corrupt"), R"({"archives": {"Pack": )");
}

TEST(FactoryArchiveStateTest, RecordedMappingsSkipWhatIsNotAnId) {
    const json state = {{"archives",
                         {{"A", {{"presetMappings", {{"one", "A__one"}, {"two", ""}, {"three", 3}}}}},
                          {"B", {{"presetMappings", "not an object"}}},
                          {"C", "not an entry"},
                          {"D", {{"presetMappings", {{"four", "D__four"}}}}}}}};
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Bad values are skipped one by one, so "one" survives beside an empty string and a number.
    // The order is fixed because nlohmann::json objects iterate by sorted key, which puts "A"
    // before "D".
    EXPECT_EQ(RecordedArchivePresetMappings(state), (Pairs{{"one", "A__one"}, {"four", "D__four"}}));
    EXPECT_TRUE(RecordedArchivePresetMappings(json::array()).empty());
    EXPECT_TRUE(RecordedArchivePresetMappings(json{{"archives", json::array()}}).empty());
}

} // namespace
} // namespace guitarfx
