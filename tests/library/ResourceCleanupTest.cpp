/*
 * Verifies the removal of resources from the library and the collection of keys that protect those
 * still in use. A cleanup request lists types and ids, and each run works on three things that
 * must agree afterwards: the index in memory, the index file and the files in the content folder.
 * The tests set these up separately, so they can differ before a run, and then check which records
 * and files remain. The last two tests gather "type:id" keys from presets, mixer set-ups,
 * composites and blends, in the same form that a cleanup takes as its set of keys in use.
 */
#include <gtest/gtest.h>

#include "engine/PresetFile.h"
#include "library/ResourceCleanup.h"
#include "library/ResourceLibraryFile.h"
#include "storage/CompositePresetFiles.h"
#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ReadFileText;
using testing::WriteFileText;

// The smallest graph that can hold a reference: one node with one binding.
GraphDefinition GraphBinding(const ResourceBinding& binding) {
    GraphDefinition graph;
    graph.nodes.push_back({.id = "amp", .type = "amp_nam", .resources = {binding}});
    return graph;
}

ResourceBinding ById(const std::string& type, const std::string& id) {
    return ResourceBinding{.resourceType = type, .resourceId = id};
}

// A user-data root whose index file holds every record of the index, as after a store.
struct CleanupLibrary {
    CleanupLibrary() { fs::create_directories(content); }

    // The id is written as the file's contents. An empty path gives a record without a file, and
    // the record goes into memory only until Store writes the index.
    fs::path Add(const std::string& type, const std::string& id, const fs::path& file) {
        if (!file.empty())
            WriteFileText(file, id);
        index.Upsert({.type = type, .id = id, .name = id, .filePath = file});
        return file;
    }
    // ASSERT_TRUE leaves only this function when saving fails; the calling test is marked as
    // failed but carries on.
    void Store() { ASSERT_TRUE(SaveResourceLibraryFile(index, indexFile)); }
    ResourceCleanupResult Run(const json& request, const std::set<std::string>& inUse = {}) {
        return CleanupResourceLibrary(index, request, inUse, temp.Path());
    }
    // Filling the array element by element keeps it an array for any contents. From braces alone,
    // nlohmann makes an object of a list whose items are all pairs starting with a string.
    static json Resources(std::initializer_list<json> elements) {
        json list = json::array();
        for (const json& element : elements)
            list.push_back(element);
        return {{"resources", list}};
    }

    // Declared first because the two paths below are built from it, and the constructor then
    // creates the content folder inside it.
    testing::TempFolder temp;
    fs::path content = temp / "resources" / "content";
    fs::path indexFile = GetResourceLibraryIndexPath(temp.Path());
    ResourceLibraryIndex index;
};

TEST(ResourceCleanupTest, CountsEveryElementOnce) {
    CleanupLibrary library;
    library.Add("nam", "a", library.content / "local" / "a.nam");
    library.Add("nam", "used", library.content / "local" / "used.nam");
    library.Add("ir", "cab", library.content / "remote" / "cab.wav");
    library.Store();

    const struct {
        const char* name;
        json request;
        // The last three need not add up to the first: an element outside the requested scope
        // raises only the first count.
        std::size_t requested, removed, skipped, skippedUsed;
    } cases[] = {
        {"no list", json::object(), 0, 0, 0, 0},
        {"a string and an object without id", CleanupLibrary::Resources({"nam:a", {{"type", "nam"}}}), 2, 0, 2, 0},
        {"not in the library", CleanupLibrary::Resources({{{"type", "nam"}, {"id", "ghost"}}}), 1, 0, 1, 0},
        {"in use", CleanupLibrary::Resources({{{"type", "nam"}, {"id", "used"}}}), 1, 0, 0, 1},
        {"another scope counts only as requested",
         {{"scope", "ir"}, {"resources", {{{"type", "nam"}, {"id", "a"}}}}}, 1, 0, 0, 0},
        {"listed twice: removed once, then skipped",
         CleanupLibrary::Resources({{{"type", "nam"}, {"id", "a"}}, {{"type", "nam"}, {"id", "a"}}}), 2, 1, 1, 0},
        {"scope of its own type", {{"scope", "ir"}, {"resources", {{{"type", "ir"}, {"id", "cab"}}}}}, 1, 1, 0, 0},
    };
    // The cases share one library and their order matters. "nam:a" has to survive the first five
    // cases, so that the sixth removes it once and then skips its second listing. The last case
    // removes the cabinet, which leaves just the record in use.
    for (const auto& c : cases) {
        const ResourceCleanupResult result = library.Run(c.request, {"nam:used"});
        EXPECT_FALSE(result.error) << c.name;
        EXPECT_EQ(result.requested, c.requested) << c.name;
        EXPECT_EQ(result.removed, c.removed) << c.name;
        EXPECT_EQ(result.skipped, c.skipped) << c.name;
        EXPECT_EQ(result.skippedUsed, c.skippedUsed) << c.name;
    }
    EXPECT_TRUE(library.index.Contains("nam", "used"));
    EXPECT_EQ(library.index.Size(), 1u);
}

TEST(ResourceCleanupTest, ResourceListThatIsNotAnArrayChangesNothing) {
    CleanupLibrary library;
    library.Add("nam", "a", library.content / "local" / "a.nam");
    library.Store();
    const std::string before = ReadFileText(library.indexFile);
    // A list of the wrong type is an error, unlike a missing list, which counts as an empty
    // request.
    EXPECT_EQ(library.Run({{"resources", "nam:a"}}).error, "Missing resource list");
    EXPECT_TRUE(library.index.Contains("nam", "a"));
    EXPECT_EQ(ReadFileText(library.indexFile), before);
}

TEST(ResourceCleanupTest, FilesAreDeletedOnlyInsideTheContentFolder) {
    CleanupLibrary library;
    const fs::path inContent = library.Add("nam", "in", library.content / "local" / "in.nam");
    const fs::path kept = library.Add("nam", "kept", library.content / "local" / "kept.nam");
    const fs::path outside = library.Add("nam", "outside", library.temp / "My Tones" / "outside.nam");
    // Two steps up from the content folder lead to the temporary root, so the path starts with the
    // content folder but ends outside it.
    const fs::path sneaky = library.Add("nam", "sneaky", library.content / ".." / ".." / "sneaky.nam");
    // The folder's name begins with "content", so comparing the paths as plain text would wrongly
    // place this file inside.
    const fs::path besideContent = library.Add("nam", "beside", library.temp / "resources" / "content-old" / "x.nam");
    fs::create_directories(library.temp / "elsewhere");
    // Here the path as written stays inside, while the link takes the file to a folder outside.
    // Only resolving the link tells the two apart.
    fs::create_symlink(library.temp / "elsewhere", library.content / "link");
    const fs::path throughLink = library.Add("nam", "link", library.content / "link" / "linked.nam");
    library.Store();

    const ResourceCleanupResult result = library.Run(CleanupLibrary::Resources(
        {{{"type", "nam"}, {"id", "in"}}, {{"type", "nam"}, {"id", "outside"}}, {{"type", "nam"}, {"id", "sneaky"}},
         {{"type", "nam"}, {"id", "beside"}}, {{"type", "nam"}, {"id", "link"}}}));
    // All five records go, although only one file is deleted. Where a file lies decides its
    // deletion, not the removal of its record.
    EXPECT_EQ(result.removed, 5u);
    EXPECT_FALSE(fs::exists(inContent));
    EXPECT_TRUE(fs::exists(kept));
    for (const fs::path& file : {outside, sneaky, besideContent, throughLink})
        EXPECT_TRUE(fs::exists(file)) << file << " lies outside the content folder";

    // With the flag off, even a file inside the content folder outlives its record.
    const ResourceCleanupResult keepFiles =
        library.Run({{"removeFiles", false}, {"resources", {{{"type", "nam"}, {"id", "kept"}}}}});
    EXPECT_EQ(keepFiles.removed, 1u);
    EXPECT_TRUE(fs::exists(kept));
}

TEST(ResourceCleanupTest, FileAnotherRecordStillUsesStays) {
    CleanupLibrary library;
    const fs::path shared = library.Add("nam", "a", library.content / "local" / "shared.nam");
    // Two records now name one file. Removing the first must spare it for the second, and removing
    // the second, by then the last user, deletes it.
    library.Add("nam", "b", shared);
    library.Store();
    EXPECT_EQ(library.Run(CleanupLibrary::Resources({{{"type", "nam"}, {"id", "a"}}})).removed, 1u);
    EXPECT_TRUE(fs::exists(shared));
    EXPECT_EQ(library.Run(CleanupLibrary::Resources({{{"type", "nam"}, {"id", "b"}}})).removed, 1u);
    EXPECT_FALSE(fs::exists(shared));
}

TEST(ResourceCleanupTest, RewriteKeepsWhatTheLibraryDoesNotRead) {
    CleanupLibrary library;
    library.Add("nam", "a", library.content / "local" / "a.nam");
    library.Add("nam", "b", library.content / "local" / "b.nam");
    json raw = ResourceLibraryToJson(library.index, library.indexFile);
    // Position 1 is record "b", which is not asked for, so its unknown member has to survive the
    // rewrite. The two entries added next are not readable as records at all.
    raw[1]["futureMember"] = {{"nested", 1}};
    raw.push_back({{"name", "no type or id"}, {"filePath", "../odd"}});
    raw.push_back(42);
    WriteFileText(library.indexFile, raw.dump(2));
    // Known to memory only: removable because its file is in the content folder.
    library.Add("ir", "fresh", library.content / "remote" / "fresh.wav");

    const ResourceCleanupResult result = library.Run(
        CleanupLibrary::Resources({{{"type", "nam"}, {"id", "a"}}, {{"type", "ir"}, {"id", "fresh"}}}));
    EXPECT_EQ(result.removed, 2u);
    // The keys follow the order of the request, including the record that was never in the file.
    EXPECT_EQ(result.removedKeys, (std::vector<std::string>{"nam:a", "ir:fresh"}));
    const json written = json::parse(ReadFileText(library.indexFile));
    // The file held four entries and loses only "a". "fresh" must not appear, as it was removed
    // before it was ever stored.
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0], raw[1]);
    EXPECT_EQ(written[1], raw[2]);
    EXPECT_EQ(written[2], 42);
}

TEST(ResourceCleanupTest, IndexFileThatDoesNotReadIsNeverReplaced) {
    // The second text is valid JSON but not an array, so parsing alone is not enough to accept an
    // index.
    for (const std::string text : {"{not json", R"({"an": "object"})"}) {
        CleanupLibrary library;
        library.Add("nam", "a", library.content / "local" / "a.nam");
        WriteFileText(library.indexFile, text);
        const ResourceCleanupResult result = library.Run(CleanupLibrary::Resources({{{"type", "nam"}, {"id", "a"}}}));
        // The removal stops as a whole: the record, its file and the unreadable index all stay as
        // they were, so nothing is lost by writing over an index that might still be repaired.
        EXPECT_EQ(result.error, "Resource index could not be read") << text;
        EXPECT_EQ(result.removed, 0u);
        EXPECT_TRUE(library.index.Contains("nam", "a"));
        EXPECT_TRUE(fs::exists(library.content / "local" / "a.nam"));
        EXPECT_EQ(ReadFileText(library.indexFile), text);
    }
}

TEST(ResourceCleanupTest, WithoutAnIndexFileTheLibraryInMemoryIsWritten) {
    CleanupLibrary library;
    library.Add("nam", "a", library.content / "local" / "a.nam");
    library.Add("nam", "b", library.content / "local" / "b.nam");
    // Store is deliberately not called, so this record has neither an index entry nor a place in
    // the content folder to make it removable.
    library.Add("nam", "outside", library.temp / "outside.nam");
    const ResourceCleanupResult result = library.Run(
        CleanupLibrary::Resources({{{"type", "nam"}, {"id", "a"}}, {{"type", "nam"}, {"id", "outside"}}}));
    EXPECT_EQ(result.removed, 1u) << "a record neither in the file nor in the content folder is not removable";
    EXPECT_EQ(result.skipped, 1u);
    const json written = json::parse(ReadFileText(library.indexFile));
    // The new file also holds the record that was skipped, because it is written from everything
    // left in memory.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0]["id"], "b");
    EXPECT_EQ(written[1]["id"], "outside");
}

TEST(ResourceCleanupTest, NothingRemovedLeavesTheIndexFileUntouched) {
    CleanupLibrary library;
    library.Add("nam", "a", library.content / "local" / "a.nam");
    // The space inside the brackets is the marker: writing the same empty list again would
    // normally lose it, so an exact match shows that the file was not rewritten.
    WriteFileText(library.indexFile, "[ ]");
    library.Run(CleanupLibrary::Resources({{{"type", "nam"}, {"id", "ghost"}}}));
    EXPECT_EQ(ReadFileText(library.indexFile), "[ ]");
}

TEST(ResourceCleanupTest, EveryReferenceCountsAsInUse) {
    testing::TempFolder temp;
    const fs::path userPresets = temp / "presets" / "user";
    const fs::path setUps = temp / "composite-presets";

    Preset current;
    current.graph = GraphBinding(ById("nam", "current"));
    Preset otherSlot;
    otherSlot.id = "slot-2";
    otherSlot.globalSignalChain = GlobalChainConfig{.postChainGraph = GraphBinding(ById("ir", "post-chain"))};

    Preset stored;
    stored.id = "stored";
    stored.scenes = {{.id = "scene-1", .graph = GraphBinding(ById("nam", "scene-1"))},
                     {.id = "scene-2", .graph = GraphBinding(ById("ir", "scene-2"))}};
    ASSERT_TRUE(SavePresetFile(stored, userPresets / "stored.json"));

    // This preset is not saved anywhere. Its key can be found only by following the mixer set-up's
    // preset id through the lookup function.
    Preset factory;
    factory.graph = GraphBinding(ById("nam", "set-up"));
    // The second slot names a preset that the lookup does not know, which has to be passed over
    // without ending the collection.
    ASSERT_TRUE(SaveCompositePresetFile(
        {.id = "gig", .name = "Gig", .slots = {{.slotId = "factory-1", .presetId = "factory-1"}, {.slotId = "gone", .presetId = "gone"}}},
        setUps));

    CompositeEffectDefinition composite;
    composite.innerGraph = GraphBinding(ById("ir", "composite"));
    const std::vector<CompositeEffectDefinition> composites = {composite};

    // A model may be a plain id or an object with an id, and neither carries a type: the expected
    // keys put "nam" in front. The number 7, the mapping without an id and the text in place of a
    // blend must each be ignored.
    const json blends = json::array({
        {{"id", "b1"}, {"models", {"model-text", {{"id", "model-object"}}, 7}}},
        {{"id", "b2"}, {"modelMappings", {{{"id", "mapping"}, {"parameterId", "gain"}}, {{"parameterId", "no id"}}}}},
        "not a blend",
    });

    // Composites and blends are passed by address and the lookup refers to the local preset, so
    // all three have to outlive the collection below.
    ResourceUseSources sources{
        .loadedPresets = {current, otherSlot},
        .userPresetFolder = userPresets,
        .compositePresetFolder = setUps,
        .findPresetById = [&](const std::string& id) {
            return id == "factory-1" ? std::optional<Preset>(factory) : std::nullopt;
        },
        .compositeDefinitions = &composites,
        .blendList = &blends,
    };
    const std::set<std::string> keys = CollectInUseResourceKeys(sources);

    const struct {
        const char* where;
        const char* key;
    } cases[] = {
        {"current preset", "nam:current"},      {"another active slot's global chain", "ir:post-chain"},
        {"stored preset, first scene", "nam:scene-1"}, {"stored preset, second scene", "ir:scene-2"},
        {"saved mixer set-up", "nam:set-up"},   {"composite definition", "ir:composite"},
        {"blend models text", "nam:model-text"}, {"blend models object", "nam:model-object"},
        {"blend modelMappings", "nam:mapping"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(keys.contains(c.key)) << c.where;
    // Comparing the totals catches extra keys, which the loop above would miss.
    EXPECT_EQ(keys.size(), std::size(cases)) << "bindings by file only and ids missing add nothing";
}

TEST(ResourceCleanupTest, BindingsByFileOrEmbeddedIdAreNotKeys) {
    GraphDefinition graph;
    // A key needs both a type and an id. Of the four bindings only the last has both, giving
    // "ir:cab"; an id without a type is left out just like a file path or an embedded id.
    graph.nodes.push_back({.id = "n",
                           .resources = {ResourceBinding{.resourceType = "nam", .filePath = "/x.nam"},
                                         ResourceBinding{.embeddedId = "e"}, ResourceBinding{.resourceId = "no-type"},
                                         ById("ir", "cab")}});
    std::set<std::string> keys;
    CollectGraphResourceKeys(keys, graph);
    EXPECT_EQ(keys, (std::set<std::string>{"ir:cab"}));
}

} // namespace
} // namespace guitarfx
