/*
 * Builds small zip archives in a temporary folder, runs the factory archive import over them and
 * checks what it leaves behind: resource files, index entries, preset files, blends, preset
 * folders, the state document and log lines. The fixture keeps its folders, blends and index
 * between calls to Run, so a second call within one test stands for the next start of the
 * application. Tests change the archive, the written files or the state document between two runs
 * to show which of them the import then trusts or rewrites. Expected keys and hashes partly come
 * from the same helpers the import's callers use, so those tests check agreement and not a fixed
 * spelling.
 */
#include "storage/FactoryArchiveImport.h"

#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/PresetFile.h"
#include "storage/FactoryArchiveState.h"
#include "storage/FileUtilities.h"
#include "storage/PresetArchive.h"
#include "tests/storage/ZipBuilder.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Keeps entries in memory so that tests can inspect them directly, and counts saves so that they
// can tell a stored change from a refresh in memory.
class RecordingIndex : public FactoryResourceIndex {
public:
    bool Contains(const std::string& type, const std::string& id) const override {
        // The key is the pair of type and id, so the same id under two types makes two entries.
        return entries.contains({type, id});
    }
    // A repeated pair overwrites the earlier entry. The size of the map therefore counts distinct
    // resources, not calls, and a test must look at the contents to see whose data came last.
    void Upsert(const FactoryResourceEntry& entry) override { entries[{entry.type, entry.id}] = entry; }
    void Save() override { ++saves; }

    std::map<std::pair<std::string, std::string>, FactoryResourceEntry> entries;
    int saves = 0;
};

// Nearly every reference here has a counterpart that must stay untouched: "amp" is declared by the
// pack while "other", "elsewhere" and "x" are not. The second preset has an empty name and no id,
// which forces a fallback id. The blend without an id must be dropped, and the non-empty
// tone-sharing list must cause a log line.
const char* MetalPack = R"({
  "presets": [
    {"id": "lead", "name": "Lead",
     "graph": {"nodes": [{"id": "amp1", "type": "ampNode", "resources": [{"resourceType": "nam", "resourceId": "amp"},
                                                                          {"resourceType": "ir", "resourceId": "other"}]},
                         {"id": "mix1", "type": "mixNode", "config": {"blendId": "b1"}}],
               "edges": []}},
    {"name": ""}
  ],
  "resources": [{"id": "amp", "name": "Amp", "type": "nam", "fileName": "amp.nam", "hash": "abc", "category": "amp"}],
  "blends": [{"id": "b1", "models": ["amp", "elsewhere"], "modelMappings": [{"id": "amp"}, {"id": "x"}]}, {"name": "no id"}],
  "presetFolders": [{"name": "Rock", "presetIds": ["lead"], "children": [{"name": "Heavy", "presetIds": ["metal-pack__preset"]}]}],
  "toneSharingResources": [{}]
})";

// The framework constructs a new fixture for each test, so state, index and blends carry over
// between runs inside a test but never from one test to another.
class FactoryArchiveImportTest : public ::testing::Test {
protected:
    // Only the two preset folders are created. The resources folder, state file and folders file
    // are left absent, so a test can tell from their existence whether the import wrote them.
    FactoryArchiveImportTest() {
        places = {temp / "factory", temp / "user", temp / "resources" / "factory-archives", temp / "state.json",
                  temp / "preset-folders.json"};
        fs::create_directories(places.factoryPresetsFolder);
        fs::create_directories(places.userPresetsFolder);
    }

    // Writing again under the same name replaces the archive, and different ampBytes are enough to
    // change its hash. The entry is stored as resources/amp.nam to match the fileName that
    // MetalPack declares; other documents passed here need the same name for their resource to be
    // found.
    void WriteArchive(const std::string& name, const std::string& document, const std::string& ampBytes = "amp-v1") {
        const auto bytes = testing::ZipBuilder().Add("presets.json", document).Add("resources/amp.nam", ampBytes).Build();
        // The string is built from an iterator range because zip data contains zero bytes, at
        // which a C string would end.
        testing::WriteFileText(places.factoryPresetsFolder / name, std::string(bytes.begin(), bytes.end()));
    }

    // Clears the log first, so logLines describes the latest run alone. Blends and index are
    // passed on as the previous run left them, and a test that needs them fresh has to reset them
    // itself.
    FactoryArchiveImport Run(bool enabled = true) {
        logLines.clear();
        return ImportFactoryPresetArchives(places, enabled, blends, index, [&](const std::string& line) {
            logLines.push_back(line);
        });
    }

    testing::TempFolder temp;
    FactoryArchiveImportPlaces places;
    json blends = json::array();
    RecordingIndex index;
    std::vector<std::string> logLines;
};

// Two archives are present, one readable and one not. The unreadable one must cost no more than a
// log line, with the other still imported in full.
TEST_F(FactoryArchiveImportTest, FirstStartWritesFilesEntriesPresetsAndMappings) {
    WriteArchive("metal-pack.tollhaven.presets", MetalPack);
    testing::WriteFileText(places.factoryPresetsFolder / "broken.preset", "not a zip at all, but long enough to try");
    const auto result = Run();

    const fs::path resource = places.resourcesFolder / "metal-pack" / "amp.nam";
    EXPECT_EQ(testing::ReadFileText(resource), "amp-v1");
    // The pack refers to "other" as well, but declares only "amp", and only declared resources
    // become entries.
    ASSERT_EQ(index.entries.size(), 1u);
    const FactoryResourceEntry& entry = index.entries.begin()->second;
    EXPECT_EQ(entry.id, "metal-pack__amp");
    EXPECT_EQ(entry.type, "nam");
    EXPECT_EQ(entry.name, "Amp");
    EXPECT_EQ(entry.category, "amp");
    EXPECT_EQ(entry.description, "Bundled factory archive resource");
    EXPECT_EQ(entry.filePath, resource);
    EXPECT_EQ(entry.hash, "abc");
    // Taken from the file on disk, so the metadata here and the state document below are both
    // compared with a value computed outside the import.
    const std::string archiveHash = ComputeFileHash(places.factoryPresetsFolder / "metal-pack.tollhaven.presets");
    EXPECT_EQ(entry.metadata, json({{"provider", "factory-archives"},
                                    {"archive", "metal-pack.tollhaven.presets"},
                                    {"factoryArchiveKey", "metal-pack"},
                                    {"factoryArchiveHash", archiveHash},
                                    {"originalId", "amp"}}));
    EXPECT_EQ(index.saves, 1);

    // Presets: scoped ids, references remapped, "Factory" category, written as files.
    ASSERT_EQ(result.archivePresets.size(), 2u);
    const Preset& lead = result.archivePresets.at("metal-pack__lead");
    EXPECT_EQ(lead.category, "Factory");
    EXPECT_EQ(lead.graph.FindNode("amp1")->resources[0].resourceId, "metal-pack__amp");
    // The pack has no resource called "other", so the reference keeps its id. Scoping it would
    // point at an entry that does not exist.
    EXPECT_EQ(lead.graph.FindNode("amp1")->resources[1].resourceId, "other");
    EXPECT_EQ(lead.graph.FindNode("mix1")->config.at("blendId"), "metal-pack__b1");
    // The pack lists no scenes, yet the loaded preset has a first scene with a graph of its own.
    // Its references must be remapped too, or the scene would ask for a blend "b1" that is not in
    // the list.
    EXPECT_EQ(lead.scenes.at(0).graph.FindNode("mix1")->config.at("blendId"), "metal-pack__b1");
    // The prefix appears twice because two steps add it. The preset without id or name first gets
    // the fallback id "metal-pack__preset", and that id is then scoped like any other, giving
    // "metal-pack__" + "metal-pack__preset".
    EXPECT_TRUE(result.archivePresets.contains("metal-pack__metal-pack__preset"));
    const auto leadFile = LoadPresetFile(places.userPresetsFolder / "metal-pack__lead.json");
    ASSERT_TRUE(leadFile);
    EXPECT_EQ(leadFile->id, "metal-pack__lead");
    EXPECT_TRUE(fs::exists(places.userPresetsFolder / "metal-pack__metal-pack__preset.json"));

    // Aliases lead from the id used inside the archive to the scoped id. For the unnamed preset
    // the source is its fallback id, which is also what the pack's "Heavy" folder refers to.
    EXPECT_EQ(result.presetIdAliases.at("lead"), "metal-pack__lead");
    EXPECT_EQ(result.presetIdAliases.at("metal-pack__preset"), "metal-pack__metal-pack__preset");
    // The recorded ids and the loaded ids agree here because loading is on. With loading off they
    // differ, as a later test shows.
    EXPECT_EQ(result.factoryArchivePresetIds, result.loadedFactoryArchivePresetIds);
    EXPECT_EQ(result.factoryArchivePresetIds.size(), 2u);

    // Blends: scoped, references remapped, marked as factory blends; one without an id is not imported.
    ASSERT_EQ(blends.size(), 1u);
    // "amp" is remapped both in the plain list and inside modelMappings, while the ids the pack
    // does not declare pass through unchanged.
    EXPECT_EQ(blends[0], json::parse(R"({"id": "metal-pack__b1", "models": ["metal-pack__amp", "elsewhere"],
                                         "modelMappings": [{"id": "metal-pack__amp"}, {"id": "x"}]})"));
    EXPECT_THAT(result.factoryBlendIds, UnorderedElementsAre("metal-pack__b1"));

    const json state = json::parse(testing::ReadFileText(places.stateFile));
    EXPECT_EQ(state["schemaVersion"], 1);
    // The recorded hashes must match the preset files as they are on disk. A later run needs them
    // to tell a file the import wrote from one the user has saved over.
    EXPECT_EQ(state["archives"]["metal-pack"], json({{"fileName", "metal-pack.tollhaven.presets"},
                                                     {"hash", archiveHash},
                                                     {"presetMappings",
                                                      {{"lead", "metal-pack__lead"},
                                                       {"metal-pack__preset", "metal-pack__metal-pack__preset"}}},
                                                     {"presetFileHashes",
                                                      {{"metal-pack__lead", ComputeFileHash(places.userPresetsFolder /
                                                                                            "metal-pack__lead.json")},
                                                       {"metal-pack__metal-pack__preset",
                                                        ComputeFileHash(places.userPresetsFolder /
                                                                        "metal-pack__metal-pack__preset.json")}}}}));

    const json folders = json::parse(testing::ReadFileText(places.presetFoldersFile))["folders"];
    // A nested folder's id is built from its path with "_" between the names, so "Heavy" inside
    // "Rock" ends in "Rock_Heavy". The preset ids are the scoped ones, and a folder without
    // children still gets an empty list.
    EXPECT_EQ(folders, json::parse(R"([{"id": "factory-archive-folder::metal-pack::Rock", "name": "Rock",
        "presetIds": ["metal-pack__lead"],
        "children": [{"id": "factory-archive-folder::metal-pack::Rock_Heavy", "name": "Heavy",
                      "presetIds": ["metal-pack__metal-pack__preset"], "children": []}]}])"));

    // The matcher ignores order because the sequence in which archives are visited is not part of
    // what is tested. It does demand exactly these two lines, so an additional message fails the
    // test.
    EXPECT_THAT(logLines,
                UnorderedElementsAre(::testing::StartsWith("Factory preset archive skipped (broken.preset): Invalid zip archive"),
                            "Factory preset archive contains tone-sharing resource references that are not "
                            "auto-imported at startup: metal-pack.tollhaven.presets"));
}

TEST_F(FactoryArchiveImportTest, SecondStartRewritesNothingAndKeepsIds) {
    WriteArchive("metal-pack.tollhaven.presets", MetalPack);
    const auto first = Run();
    // The user's changes to written files survive while the archive is unchanged.
    testing::WriteFileText(places.resourcesFolder / "metal-pack" / "amp.nam", "edited");
    // Loading the preset from the first result and saving it with another name gives a valid
    // preset file whose content no longer matches the recorded hash.
    Preset edited = first.archivePresets.at("metal-pack__lead");
    edited.name = "My Lead";
    ASSERT_TRUE(SavePresetFile(edited, places.userPresetsFolder / "metal-pack__lead.json"));
    // Deletes one preset file while the state still records it, to separate "unchanged archive"
    // from "nothing to do".
    fs::remove(places.userPresetsFolder / "metal-pack__metal-pack__preset.json");
    // The save count is reset and the blends are emptied, but the index entries stay. The second
    // run thus meets known resources and must add the blend again.
    index.saves = 0;
    blends = json::array();

    const auto second = Run();
    EXPECT_EQ(testing::ReadFileText(places.resourcesFolder / "metal-pack" / "amp.nam"), "edited");
    EXPECT_EQ(LoadPresetFile(places.userPresetsFolder / "metal-pack__lead.json")->name, "My Lead");
    EXPECT_TRUE(fs::exists(places.userPresetsFolder / "metal-pack__metal-pack__preset.json")) << "missing files return";
    EXPECT_EQ(index.saves, 0) << "known entries are only refreshed in memory";
    EXPECT_EQ(second.presetIdAliases, first.presetIdAliases);
    EXPECT_EQ(second.factoryArchivePresetIds, first.factoryArchivePresetIds);
    EXPECT_EQ(blends.size(), 1u);

    // A changed archive brings its resource files again, under the same ids.
    WriteArchive("metal-pack.tollhaven.presets", MetalPack, "amp-v2");
    const auto third = Run();
    // Resource files follow a changed archive even when edited: "edited" is replaced by "amp-v2".
    // Preset files are treated differently, as the next test shows.
    EXPECT_EQ(testing::ReadFileText(places.resourcesFolder / "metal-pack" / "amp.nam"), "amp-v2");
    EXPECT_EQ(third.presetIdAliases, first.presetIdAliases);
    EXPECT_EQ(index.saves, 1);
}

// A changed archive replaces the preset files the import wrote, never one the user saved over.
TEST_F(FactoryArchiveImportTest, AChangedArchiveUpdatesItsOwnPresetFilesAndKeepsTheUsers) {
    WriteArchive("metal-pack.tollhaven.presets", MetalPack);
    const auto first = Run();
    const fs::path lead = places.userPresetsFolder / "metal-pack__lead.json";
    const fs::path unnamed = places.userPresetsFolder / "metal-pack__metal-pack__preset.json";
    // Only the lead preset is saved over. The unnamed one keeps the bytes the import wrote, so a
    // single run shows both outcomes.
    Preset edited = first.archivePresets.at("metal-pack__lead");
    edited.name = "My Lead";
    ASSERT_TRUE(SavePresetFile(edited, lead));

    std::string changed = MetalPack;
    // The count must equal the length of the text searched for: 12 characters for {"name": ""} and
    // 14 for "name": "Lead" below. If MetalPack is reworded so that find fails, replace throws
    // std::out_of_range.
    changed.replace(changed.find(R"({"name": ""})"), 12, R"({"name": "", "description": "v2"})");
    changed.replace(changed.find(R"("name": "Lead")"), 14, R"("name": "Lead v2")");
    WriteArchive("metal-pack.tollhaven.presets", changed);
    const auto second = Run();
    // The archive now says "Lead v2", so "My Lead" shows that the user's file won, and was not
    // merely left alone because nothing had changed.
    EXPECT_EQ(LoadPresetFile(lead)->name, "My Lead");
    EXPECT_EQ(LoadPresetFile(unnamed)->description, "v2") << "the import's own file follows the archive";
    EXPECT_EQ(second.presetIdAliases, first.presetIdAliases);
    EXPECT_THAT(logLines, ::testing::Contains("Factory preset archive kept the user's preset: " + lead.string()));

    // Still the user's on every later change, while the import's own file keeps following.
    changed.replace(changed.find(R"("description": "v2")"), 19, R"("description": "v3")");
    WriteArchive("metal-pack.tollhaven.presets", changed);
    // The third run depends on what the second one recorded. The unnamed file can still count as
    // the import's own only if its hash was updated to the "v2" content, and the user's file must
    // not have been taken over as an imported one.
    Run();
    EXPECT_EQ(LoadPresetFile(lead)->name, "My Lead");
    EXPECT_EQ(LoadPresetFile(unnamed)->description, "v3");
}

// Without the state document the files the import wrote are recognised by their content and keep
// their ids; a user's own file under such an id is stepped around.
TEST_F(FactoryArchiveImportTest, LostStateKeepsImportedIdsAndStepsAroundUserFiles) {
    WriteArchive("metal-pack.tollhaven.presets", MetalPack);
    const auto first = Run();
    fs::remove(places.stateFile);
    const auto again = Run();
    EXPECT_EQ(again.presetIdAliases, first.presetIdAliases);
    // A suffix "-2" would mean that the import had taken its own earlier file for someone else's
    // and chosen a free id beside it.
    EXPECT_FALSE(fs::exists(places.userPresetsFolder / "metal-pack__lead-2.json"));

    testing::TempFolder other;
    // Moves the state and the user presets to an empty folder while the archive stays where it is.
    // The next run has no record at all and finds just the file placed there below.
    places.stateFile = other / "state.json";
    places.userPresetsFolder = other / "user";
    fs::create_directories(places.userPresetsFolder);
    testing::WriteFileText(places.userPresetsFolder / "metal-pack__lead.json", "{}");
    // The content "{}" is not what the import would write for this preset, so the id is taken and
    // the next one is tried: "metal-pack__lead" becomes "metal-pack__lead-2".
    EXPECT_EQ(Run().presetIdAliases.at("lead"), "metal-pack__lead-2");
    EXPECT_EQ(testing::ReadFileText(places.userPresetsFolder / "metal-pack__lead.json"), "{}");
}

TEST_F(FactoryArchiveImportTest, LoadingOffFillsOnlyTheRecordedIdSet) {
    WriteArchive("metal-pack.tollhaven.presets", MetalPack);
    // Records an archive that is not in the factory folder, plus an empty id under "e" that has to
    // be ignored. The metal pack is the reverse case: present on disk but not recorded.
    ASSERT_TRUE(WriteFactoryArchiveState(
        places.stateFile, json::parse(R"({"archives": {"Old": {"presetMappings": {"k": "Old__k", "e": ""}}}})")));
    const std::string stateBefore = testing::ReadFileText(places.stateFile);

    const auto result = Run(false);
    // Recorded ids are still reported with loading off. The pack's own ids are missing because its
    // archive is not read.
    EXPECT_THAT(result.factoryArchivePresetIds, UnorderedElementsAre("Old__k"));
    EXPECT_TRUE(result.loadedFactoryArchivePresetIds.empty());
    EXPECT_TRUE(result.presetIdAliases.empty());
    EXPECT_TRUE(result.archivePresets.empty());
    EXPECT_TRUE(result.factoryBlendIds.empty());
    EXPECT_TRUE(blends.empty());
    EXPECT_TRUE(fs::is_empty(places.userPresetsFolder));
    EXPECT_FALSE(fs::exists(places.resourcesFolder));
    EXPECT_FALSE(fs::exists(places.presetFoldersFile));
    // Compares the whole text, since rewriting the document even with equal content could still
    // change its bytes.
    EXPECT_EQ(testing::ReadFileText(places.stateFile), stateBefore);
    EXPECT_THAT(logLines, ElementsAre("Factory preset archive loading disabled by app setting"));

    // Switched on, the recorded ids are loaded and aliased even though their archive is gone.
    const auto on = Run(true);
    EXPECT_EQ(on.presetIdAliases.at("k"), "Old__k");
    EXPECT_TRUE(on.loadedFactoryArchivePresetIds.contains("Old__k"));
}

TEST_F(FactoryArchiveImportTest, MissingFactoryFolderWritesNothing) {
    // The constructor created this folder, so it has to be removed again to get a start without
    // one.
    fs::remove_all(places.factoryPresetsFolder);
    const auto result = Run();
    EXPECT_TRUE(result.archivePresets.empty());
    EXPECT_FALSE(fs::exists(places.stateFile));
}

TEST_F(FactoryArchiveImportTest, ResourceFilesStayInTheArchiveFolder) {
    // Uses the other document layout, a preset.json with a single "preset" object in place of a
    // list. The archive name, resource id and file name each contain dots or slashes that must not
    // choose the folder written to.
    const auto bytes = testing::ZipBuilder()
                           .Add("preset.json", R"({"preset": {"id": "p"},
                                "resources": [{"id": "../../evil", "type": "nam", "fileName": "sub/amp.nam"}]})")
                           .Add("resources/sub/amp.nam", "x")
                           .Build();
    testing::WriteFileText(places.factoryPresetsFolder / "..evil.preset", std::string(bytes.begin(), bytes.end()));
    Run();
    ASSERT_EQ(index.entries.size(), 1u);
    const FactoryResourceEntry& entry = index.entries.begin()->second;
    // Going up two levels from the file must give the resources folder, which means the file lies
    // exactly one folder below it.
    EXPECT_EQ(entry.filePath.parent_path().parent_path(), places.resourcesFolder);
    // The slash is dropped, so "sub/amp.nam" becomes "subamp", and the "-" starts a suffix added
    // because the name had to be changed.
    EXPECT_TRUE(entry.filePath.filename().string().starts_with("subamp-")) << entry.filePath;
    EXPECT_EQ(entry.filePath.extension(), ".nam");
    // "../../evil" is cleaned to "evil" before the archive key and "__" are put in front.
    EXPECT_EQ(entry.id, GetFactoryArchiveKey("..evil.preset") + "__evil");
}

// Resource file names that sanitise alike each keep their own file with their own bytes; a name
// that is already a plain lower-case file name stays as it is.
TEST_F(FactoryArchiveImportTest, ResourceFileNamesThatCleanAlikeKeepTheirOwnFiles) {
    // The rows form groups that would collide if cleaning were the only step. Dropping slashes
    // turns "ab/c.nam" and "a/bc.nam" into "abc.nam", and replacing the space turns "a b.nam" into
    // "a_b.nam". "wav.wav" needs no cleaning and must keep its name.
    const struct {
        const char* id;
        const char* fileName;
    } resources[] = {
        {"guitar", "ギター.wav"}, {"bass", "ベース.wav"}, {"bare", "wav"},       {"plain", "wav.wav"},
        {"nested", "ab/c.nam"},   {"split", "a/bc.nam"},  {"flat", "abc.nam"},   {"spaced", "a b.nam"},
        {"joined", "a_b.nam"},
    };
    json list = json::array();
    testing::ZipBuilder zip;
    for (const auto& r : resources) {
        list.push_back({{"id", r.id}, {"type", "ir"}, {"fileName", r.fileName}});
        // The content names the id it belongs to, so a file that was overwritten or swapped shows
        // up when it is read back.
        zip.Add(std::string("resources/") + r.fileName, std::string("bytes of ") + r.id);
    }
    zip.Add("preset.json", json{{"preset", {{"id", "p"}}}, {"resources", list}}.dump());
    const auto bytes = zip.Build();
    testing::WriteFileText(places.factoryPresetsFolder / "tones.preset", std::string(bytes.begin(), bytes.end()));
    Run();

    // The row ids are distinct, so a smaller count would mean that two resources had merged into
    // one entry.
    ASSERT_EQ(index.entries.size(), std::size(resources));
    std::set<fs::path> files;
    for (const auto& r : resources) {
        const std::string id = MakeArchiveScopedId(GetFactoryArchiveKey("tones.preset"), r.id);
        ASSERT_TRUE(index.entries.contains({"ir", id})) << r.id;
        const fs::path file = index.entries.at({"ir", id}).filePath;
        EXPECT_EQ(file.parent_path(), places.resourcesFolder / GetFactoryArchiveKey("tones.preset")) << r.id;
        EXPECT_EQ(testing::ReadFileText(file), std::string("bytes of ") + r.id) << r.fileName << " -> " << file;
        files.insert(file);
    }
    // A set drops equal paths, so this size is reached only if no two resources share a file.
    EXPECT_EQ(files.size(), std::size(resources));
    EXPECT_EQ(index.entries.at({"ir", MakeArchiveScopedId(GetFactoryArchiveKey("tones.preset"), "plain")}).filePath.filename(),
              "wav.wav");
}

// Archive names that clean to one safe name still import apart: each keeps its presets and its
// model, and every preset plays its own archive's model.
TEST_F(FactoryArchiveImportTest, ArchivesWhoseNamesCleanAlikeKeepPresetsAndModelsApart) {
    // The first name cleans to "Clean_Tones", which is the second name, and the third differs from
    // the second only in case.
    const char* names[] = {"Clean Tones.preset", "Clean_Tones.preset", "clean_tones.preset"};
    for (const char* name : names) {
        WriteArchive(name, MetalPack, std::string("model of ") + name);
    }
    const auto result = Run();

    std::set<std::string> leadIds;
    for (const char* name : names) {
        const std::string key = GetFactoryArchiveKey(name);
        const std::string leadId = MakeArchiveScopedId(key, "lead");
        leadIds.insert(leadId);
        ASSERT_TRUE(result.archivePresets.contains(leadId)) << name;
        EXPECT_TRUE(fs::exists(places.userPresetsFolder / (leadId + ".json"))) << name;
        // The model id is read from the imported preset and then looked up in the index. This
        // follows the reference a preset would really use, so a link to another archive's model
        // would be caught by the file content.
        const std::string modelId = result.archivePresets.at(leadId).graph.FindNode("amp1")->resources[0].resourceId;
        ASSERT_TRUE(index.entries.contains({"nam", modelId})) << name;
        EXPECT_EQ(testing::ReadFileText(index.entries.at({"nam", modelId}).filePath), std::string("model of ") + name);
    }
    EXPECT_EQ(leadIds.size(), 3u);
    // Three archives with two presets each give six, and one declared model each gives three index
    // entries.
    EXPECT_EQ(result.archivePresets.size(), 6u);
    EXPECT_EQ(index.entries.size(), 3u);
}

// A state document of an earlier version filed the archive under the key its name cleaned to. The
// archive keeps the preset ids recorded there, its own preset files follow the new resource ids,
// and its folders are not listed twice.
TEST_F(FactoryArchiveImportTest, AnArchiveRecordedUnderItsEarlierKeyKeepsItsPresetIds) {
    const std::string name = "Metal Pack.tollhaven.presets";
    const std::string legacy = GetLegacyFactoryArchiveKey(name);
    // Both assertions guard the premise of the test. If the earlier key and the present key were
    // equal, the checks below would pass without any change of key.
    ASSERT_EQ(legacy, "Metal_Pack");
    ASSERT_NE(GetFactoryArchiveKey(name), legacy);
    // What the earlier import left: its state, its preset file and its folders.
    Preset lead;
    lead.id = "Metal_Pack__lead";
    lead.name = "Lead";
    lead.category = "Factory";
    const fs::path leadFile = places.userPresetsFolder / "Metal_Pack__lead.json";
    ASSERT_TRUE(SavePresetFile(lead, leadFile));
    // The hash "old" cannot match the archive, so it counts as changed. The preset hash does match
    // the file just saved, which marks that file as the import's own and lets it be rewritten.
    ASSERT_TRUE(WriteFactoryArchiveState(
        places.stateFile,
        {{"archives",
          {{legacy,
            {{"fileName", name},
             {"hash", "old"},
             {"presetMappings", {{"lead", "Metal_Pack__lead"}}},
             {"presetFileHashes", {{"Metal_Pack__lead", ComputeFileHash(leadFile)}}}}}}}}));
    testing::WriteFileText(places.presetFoldersFile,
                           R"({"folders": [{"id": "factory-archive-folder::Metal_Pack::Rock", "name": "Rock"}]})");

    WriteArchive(name, MetalPack);
    const auto result = Run();
    // The recorded mapping wins over the id that the present key would give.
    EXPECT_EQ(result.presetIdAliases.at("lead"), "Metal_Pack__lead");
    const auto rewritten = LoadPresetFile(leadFile);
    ASSERT_TRUE(rewritten);
    // The saved preset had no resources, so finding one here shows that the file was rewritten.
    // Its resource id uses the present key although the preset id still carries the earlier one.
    const std::string modelId = rewritten->graph.FindNode("amp1")->resources[0].resourceId;
    EXPECT_EQ(modelId, MakeArchiveScopedId(GetFactoryArchiveKey(name), "amp"));
    EXPECT_TRUE(index.entries.contains({"nam", modelId}));
    const json folders = json::parse(testing::ReadFileText(places.presetFoldersFile)).at("folders");
    // The pack has one top-level folder, "Rock". A second item would mean that the folder recorded
    // under the earlier key had stayed beside the new one.
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].at("id"), "factory-archive-folder::" + GetFactoryArchiveKey(name) + "::Rock");
}

// An archive that unpacks to more than it may is refused once; later starts do not unpack it
// again until the file changes.
TEST_F(FactoryArchiveImportTest, ArchiveRefusedForItsSizeIsNotUnpackedAgainUntilItChanges) {
    // The resource is one byte larger than kArchiveExpansionFloor. The marker has no meaning to
    // the import and serves to give the file a different hash under the same name.
    const auto bomb = [this](const std::string& marker) {
        const auto bytes = testing::ZipBuilder()
                               .Add("presets.json", MetalPack)
                               .Add("resources/amp.nam", std::string(kArchiveExpansionFloor + 1, '\0'))
                               .Add("marker", marker)
                               .Build();
        testing::WriteFileText(places.factoryPresetsFolder / "Bomb.tollhaven.presets", std::string(bytes.begin(), bytes.end()));
    };
    bomb("one");
    const auto refusal = "Factory preset archive skipped (Bomb.tollhaven.presets): " + std::string(kArchiveUnpacksTooLarge);
    Run();
    EXPECT_THAT(logLines, ::testing::Contains(refusal));
    // The presets document in this archive is valid, so the empty index shows that the refusal
    // covers the whole archive.
    EXPECT_TRUE(index.entries.empty());
    Run();
    // The shorter message proves that the refusal was remembered from the first run. Since Run
    // clears the log, the next check cannot be met by an old line.
    EXPECT_THAT(logLines, ::testing::Contains("Factory preset archive skipped (refused before): Bomb.tollhaven.presets"));
    EXPECT_THAT(logLines, ::testing::Not(::testing::Contains(refusal)));
    // A new file under the same name is tried again.
    bomb("two");
    Run();
    // Getting the full refusal again, and not the "refused before" line, shows that the changed
    // file was really examined.
    EXPECT_THAT(logLines, ::testing::Contains(refusal));
}

} // namespace
} // namespace guitarfx
