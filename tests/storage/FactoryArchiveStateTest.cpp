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
    const struct {
        const char* file;
        const char* key;
    } cases[] = {
        {"/x/Metal Pack.tollhaven.presets", "Metal_Pack"},
        {"Clean.TOLLHAVEN.Preset", "Clean"},
        {"a.presets", "a"},
        {"b.preset", "b"},
        {"c.zip", "c.zip"},
        {".tollhaven.presets", "resource"},
        {"con.preset", "_con"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetFactoryArchiveKey(c.file), c.key) << c.file;
    }
    EXPECT_EQ(MakeArchiveScopedId("Metal_Pack", "Lead Tone/1"), "Metal_Pack__Lead_Tone1");
    EXPECT_EQ(MakeArchiveScopedId("k", ".."), "k__resource");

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

    WriteFileText(file, "[1]");
    EXPECT_EQ(ReadFactoryArchiveState(file), empty);
    EXPECT_EQ(ReadFileText(temp / "presets" / "factory-archive-state.json.corrupt"), "[1]");
    WriteFileText(file, R"({"schemaVersion": 0, "archives": [], "note": "kept"})");
    EXPECT_EQ(ReadFactoryArchiveState(file), (json{{"schemaVersion", 1}, {"archives", json::object()}, {"note", "kept"}}));

    const json state = {{"schemaVersion", 1},
                        {"archives",
                         {{"Pack", {{"fileName", "Pack.preset"}, {"hash", "abc"}, {"presetMappings", {{"lead", "Pack__lead"}}}}}}}};
    ASSERT_TRUE(WriteFactoryArchiveState(file, state));
    EXPECT_EQ(ReadFactoryArchiveState(file), state);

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
    EXPECT_EQ(RecordedArchivePresetMappings(state), (Pairs{{"one", "A__one"}, {"four", "D__four"}}));
    EXPECT_TRUE(RecordedArchivePresetMappings(json::array()).empty());
    EXPECT_TRUE(RecordedArchivePresetMappings(json{{"archives", json::array()}}).empty());
}

} // namespace
} // namespace guitarfx
