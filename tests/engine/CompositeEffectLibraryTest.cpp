/*
 * Tests the library that keeps composite effect definitions, mirrors them as types in the effect
 * registry and stores them as JSON files. Adding, loading and removing go through the library, and
 * the tests look at both the library's list and the registry to see that they agree. Other tests
 * cover file names, failed writes, files that do not load and definitions that contain each other.
 * The last one changes the library on one thread while a graph built from it runs on another. The
 * registry is one shared instance, so types left behind by a test would be visible to later ones.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/CompositeEffectLibrary.h"
#include "engine/CompositeEffectProcessor.h"
#include "engine/EffectRegistry.h"
#include "engine/SignalGraph.h"
#include "tests/engine/CompositeTestSupport.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::kCompositeInnerKey;
using testing::MakeComposite;
using testing::MakeNode;
using testing::SeriesGraph;

// A definition the library accepts: it has a name and one inner node. Tests clear one of these to
// get an unusable one.
CompositeEffectDefinition Usable(const std::string& id, const std::string& category = "stack") {
    auto definition = MakeComposite(id, SeriesGraph({MakeNode("g", kCompositeInnerKey)}));
    definition.category = category;
    return definition;
}

void WriteText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test loads it.
    std::ofstream(file) << text;
}

void WriteDefinition(const fs::path& file, const CompositeEffectDefinition& definition) {
    WriteText(file, json(definition).dump(2));
}

std::string ReadText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Ids in the library's own order, so comparing the result also checks positions.
std::vector<std::string> Ids(const CompositeEffectLibrary& library) {
    std::vector<std::string> ids;
    for (const auto& definition : library.GetDefinitions()) {
        ids.push_back(definition.id);
    }
    return ids;
}

// Members are built before the test body and destroyed after it, so a library declared in a body
// is gone, and has unregistered its types, before the inner effect goes away.
class CompositeEffectLibraryTest : public ::testing::Test {
protected:
    testing::ScopedInnerEffect innerEffect;
    ::guitarfx::testing::TempFolder folder;
    EffectRegistry& registry = EffectRegistry::Instance();
};

TEST_F(CompositeEffectLibraryTest, AddingRegistersTheTypeAndReplacingKeepsThePosition) {
    CompositeEffectLibrary library;
    auto first = Usable("lib-first");
    first.description = "first";
    ExposedParameter drive;
    drive.paramId = "drive";
    drive.displayName = "Drive";
    drive.minValue = -1.0;
    drive.maxValue = 4.0;
    drive.defaultValue = 2.0;
    drive.unit = "dB";
    first.exposedParams.push_back(drive);
    // An exposed resource with default fields is enough here: the registry entry must not demand a
    // resource because of it.
    first.exposedResources.push_back({});
    library.AddOrUpdateDefinition(first);
    library.AddOrUpdateDefinition(Usable("lib-second"));

    const auto entry = registry.GetDefinition("composite:lib-first");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->type, "composite:lib-first");
    EXPECT_EQ(entry->name, "Composite lib-first");
    EXPECT_EQ(entry->category, "stack");
    EXPECT_EQ(entry->description, "first");
    EXPECT_FALSE(entry->requiresResource); // also with an exposed resource
    EXPECT_FALSE(entry->requiresTempo);
    ASSERT_EQ(entry->parameters.size(), 1u);
    EXPECT_EQ(entry->parameters[0].key, "drive");
    EXPECT_EQ(entry->parameters[0].name, "Drive");
    EXPECT_EQ(entry->parameters[0].min, -1.0);
    EXPECT_EQ(entry->parameters[0].max, 4.0);
    EXPECT_EQ(entry->parameters[0].defaultValue, 2.0);
    EXPECT_EQ(entry->parameters[0].unit, "dB");
    EXPECT_TRUE(entry->aliases.empty());

    // Same id, so this replaces the entry in place. The new definition has no parameters, and the
    // old "drive" must disappear from the registry with it.
    library.AddOrUpdateDefinition(Usable("lib-first", "amp"));
    EXPECT_EQ(Ids(library), (std::vector<std::string>{"lib-first", "lib-second"}));
    EXPECT_EQ(registry.GetDefinition("composite:lib-first")->category, "amp");
    EXPECT_TRUE(registry.GetDefinition("composite:lib-first")->parameters.empty());
    // Creates a processor as well, because the registered factory has to change along with the
    // description.
    EXPECT_EQ(registry.CreateProcessor("composite:lib-first")->GetCategory(), "amp");

    // Unusable definitions change nothing.
    auto noName = Usable("lib-first", "lost");
    noName.name.clear();
    auto noNodes = Usable("lib-third");
    noNodes.innerGraph.nodes.clear();
    library.AddOrUpdateDefinition(noName);
    library.AddOrUpdateDefinition(noNodes);
    EXPECT_EQ(Ids(library), (std::vector<std::string>{"lib-first", "lib-second"}));
    EXPECT_EQ(library.FindDefinition("lib-first")->category, "amp");
    EXPECT_FALSE(registry.HasType("composite:lib-third"));
}

TEST_F(CompositeEffectLibraryTest, RemovingUnregistersAndAnUnknownIdChangesNothing) {
    CompositeEffectLibrary library;
    library.AddOrUpdateDefinition(Usable("rm-a"));
    library.AddOrUpdateDefinition(Usable("rm-b"));
    // An unknown id must leave both the list and its order untouched.
    library.RemoveDefinition("rm-unknown");
    EXPECT_EQ(Ids(library), (std::vector<std::string>{"rm-a", "rm-b"}));
    library.RemoveDefinition("rm-a");
    EXPECT_EQ(Ids(library), (std::vector<std::string>{"rm-b"}));
    EXPECT_EQ(library.FindDefinition("rm-a"), nullptr);
    EXPECT_FALSE(registry.HasType("composite:rm-a"));
    EXPECT_TRUE(registry.HasType("composite:rm-b"));
}

TEST_F(CompositeEffectLibraryTest, DestroyedLibraryTakesItsTypesAlong) {
    {
        // The block ends the library's life before the check after it, so that its destructor does
        // the unregistering.
        CompositeEffectLibrary library;
        library.AddOrUpdateDefinition(Usable("gone-with-library"));
        EXPECT_TRUE(registry.HasType("composite:gone-with-library"));
    }
    EXPECT_FALSE(registry.HasType("composite:gone-with-library"));
}

TEST_F(CompositeEffectLibraryTest, LoadsOnlyJsonFilesAndTheIdsInsideThem) {
    const fs::path dir = folder / "defs";
    // The file name differs from the id on purpose: the definition is listed under the id in its
    // content.
    WriteDefinition(dir / "named-otherwise.json", Usable("load-taken"));
    // The extension is compared with case, so "upper.JSON" is passed over.
    WriteDefinition(dir / "upper.JSON", Usable("load-upper"));
    WriteDefinition(dir / "text.txt", Usable("load-text"));
    // Writing this file creates a folder called "sub.json". It is neither read as a file nor
    // searched for further definitions.
    WriteDefinition(dir / "sub.json" / "inner.json", Usable("load-nested"));
    fs::create_directories(dir / "empty.json");
    auto noName = Usable("load-no-name");
    noName.name.clear();
    WriteDefinition(dir / "no-name.json", noName);
    auto noNodes = Usable("load-no-nodes");
    noNodes.innerGraph.nodes.clear();
    WriteDefinition(dir / "no-nodes.json", noNodes);
    // Cut off in the middle, so parsing fails; the next file parses but has a number as its name.
    // Neither may stop the rest of the folder from loading.
    WriteText(dir / "broken.json", "{\"id\": \"load-broken\", ");
    WriteText(dir / "wrong-kind.json", R"({"id": "load-wrong", "name": 5, "innerGraph": {"nodes": [{"id": "g"}]}})");

    CompositeEffectLibrary library;
    library.LoadDirectory(dir);
    // A folder that does not exist is passed over without an exception and without clearing what
    // was loaded before.
    library.LoadDirectory(folder / "missing");
    EXPECT_EQ(Ids(library), (std::vector<std::string>{"load-taken"}));
    EXPECT_TRUE(registry.HasType("composite:load-taken"));
}

TEST_F(CompositeEffectLibraryTest, UserDefinitionReplacesTheFactoryOneAtItsPosition) {
    const fs::path resourceRoot = folder / "resources";
    const fs::path userRoot = folder / "user-data";
    // Under each root both the "factory" and the "user" subfolder are read. The first root holds a
    // single file, so "ovr-first" is sure to take the first position.
    WriteDefinition(resourceRoot / "factory" / "a.json", Usable("ovr-first", "factory"));
    WriteDefinition(userRoot / "factory" / "b.json", Usable("ovr-second", "factory"));
    WriteDefinition(userRoot / "user" / "a.json", Usable("ovr-first", "user"));
    WriteDefinition(userRoot / "user" / "c.json", Usable("ovr-third", "user"));

    CompositeEffectLibrary library;
    library.LoadFromRoot(resourceRoot);
    library.LoadFromRoot(folder / "no-such-root");
    // Loaded last, so its version of "ovr-first" wins while the position from the first load
    // stays. The order of the other two ids is not checked.
    library.LoadFromRoot(userRoot);
    const auto ids = Ids(library);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], "ovr-first"); // the factory position
    EXPECT_EQ(library.FindDefinition("ovr-first")->category, "user");
    // The processor must come from the user's version too, not from the factory registered first.
    EXPECT_EQ(registry.CreateProcessor("composite:ovr-first")->GetCategory(), "user");
}

TEST_F(CompositeEffectLibraryTest, SavingWritesIndentedJsonIntoAFolderItCreates) {
    CompositeEffectLibrary library;
    auto definition = Usable("save-me");
    definition.layout = R"({"x":1})";
    const fs::path target = folder / "composites" / "user";
    ASSERT_TRUE(library.SaveDefinitionFile(definition, target));
    const std::string text = ReadText(target / "save-me.json");
    // Compares the whole text, so a change in indentation or a trailing newline would fail.
    EXPECT_EQ(text, json(definition).dump(2));
    EXPECT_EQ(json::parse(text).get<CompositeEffectDefinition>().layout, definition.layout);
    EXPECT_TRUE(library.GetDefinitions().empty()); // saving does not add

    definition.category = "changed";
    ASSERT_TRUE(library.SaveDefinitionFile(definition, target));
    EXPECT_EQ(json::parse(ReadText(target / "save-me.json")).at("category"), "changed");
    // Saving again overwrites the file; exactly one entry in the folder also means that no
    // temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
}

TEST_F(CompositeEffectLibraryTest, IdsThatAreNotOnePlainFileNameAreRefused) {
    CompositeEffectLibrary library;
    const fs::path target = folder / "composites" / "user";
    fs::create_directories(target);
    // Covers the folder names "." and "..", both kinds of slash, and the colon that Windows uses
    // for drives. They are refused on each platform, so a saved id can move between systems.
    for (const char* id : {"..", ".", "a/b", "../escape", ":", "c:evil", "a\\b", "/abs"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(library.SaveDefinitionFile(Usable(id), target));
        EXPECT_FALSE(CompositeEffectLibrary::IsPlainFileId(id));
    }
    EXPECT_TRUE(fs::is_empty(target));
    // This is where "../escape" would have ended up, and the folder "a" below is what "a/b" would
    // have needed.
    EXPECT_FALSE(fs::exists(folder / "composites" / "escape.json"));
    EXPECT_FALSE(fs::exists(folder / "composites" / "user" / "a"));

    // Deleting such an id removes no file but still drops the definition.
    WriteText(folder / "composites" / "escape.json", "{}");
    library.AddOrUpdateDefinition(Usable("../escape"));
    // Returns true although no file was removed: dropping the definition from the library counts
    // as success.
    EXPECT_TRUE(library.DeleteDefinition("../escape", target));
    EXPECT_TRUE(fs::exists(folder / "composites" / "escape.json"));
    EXPECT_TRUE(library.GetDefinitions().empty());

    auto unusable = Usable("plain");
    unusable.innerGraph.nodes.clear();
    EXPECT_FALSE(library.SaveDefinitionFile(unusable, target));
}

TEST_F(CompositeEffectLibraryTest, SavingReportsFailureInsteadOfThrowing) {
    CompositeEffectLibrary library;
    // A plain file stands where a parent folder is needed, so the folder cannot be created.
    WriteText(folder / "blocker", "a file where the folder should be");
    EXPECT_FALSE(library.SaveDefinitionFile(Usable("blocked"), folder / "blocker" / "user"));
    // Here a folder already has the name of the file to be written. The two cases fail at
    // different steps, and both must come back as false.
    fs::create_directories(folder / "taken" / "blocked.json");
    EXPECT_FALSE(library.SaveDefinitionFile(Usable("blocked"), folder / "taken"));
}

TEST_F(CompositeEffectLibraryTest, DeletingRemovesTheFileAndTheDefinition) {
    CompositeEffectLibrary library;
    const fs::path target = folder / "user";
    ASSERT_TRUE(library.SaveDefinitionFile(Usable("del-file"), target));
    library.AddOrUpdateDefinition(Usable("del-file"));
    library.AddOrUpdateDefinition(Usable("del-no-file"));

    EXPECT_TRUE(library.DeleteDefinition("del-file", target));
    EXPECT_FALSE(fs::exists(target / "del-file.json"));
    EXPECT_FALSE(registry.HasType("composite:del-file"));
    // No file was ever saved for this id; a missing file is not a failure, and neither is the
    // wholly unknown id below.
    EXPECT_TRUE(library.DeleteDefinition("del-no-file", target));
    EXPECT_TRUE(library.GetDefinitions().empty());
    EXPECT_TRUE(library.DeleteDefinition("never-there", target));
}

TEST_F(CompositeEffectLibraryTest, RegisterAllDefinitionsRestoresMissingTypes) {
    CompositeEffectLibrary library;
    library.AddOrUpdateDefinition(Usable("reg-a"));
    // Removes the type behind the library's back. The library still holds the definition and can
    // register it again from there.
    registry.Unregister("composite:reg-a");
    library.RegisterAllDefinitions();
    EXPECT_TRUE(registry.HasType("composite:reg-a"));
}

TEST_F(CompositeEffectLibraryTest, AGraphUsesACompositeDirectlyOrThroughAnotherOne) {
    CompositeEffectLibrary library;
    library.AddOrUpdateDefinition(Usable("leaf"));
    library.AddOrUpdateDefinition(MakeComposite("wrap", SeriesGraph({MakeNode("w", "composite:leaf")})));
    // Two definitions that name each other: the search must still end.
    library.AddOrUpdateDefinition(MakeComposite("ping", SeriesGraph({MakeNode("p", "composite:pong")})));
    // When "ping" was added, "pong" did not exist yet, so adding must not insist that inner types
    // are already known.
    library.AddOrUpdateDefinition(MakeComposite("pong", SeriesGraph({MakeNode("q", "composite:ping")})));
    struct Case {
        const char* node;
        const char* id;
        bool used;
    };
    // The graph holds the first column as its one node, and the question is whether it uses the
    // second. "wrap" reaches "leaf" through its inner graph, but not the other way round. Asking
    // "ping" for "leaf" goes from ping to pong and back to ping, and has to stop there with false.
    // A type the library does not hold has no inner graph to follow.
    const Case cases[] = {
        {"composite:leaf", "leaf", true},
        {"composite:wrap", "leaf", true},
        {"composite:wrap", "wrap", true},
        {"composite:leaf", "wrap", false},
        {kCompositeInnerKey, "leaf", false},
        {"composite:missing", "leaf", false},
        {"composite:ping", "leaf", false},
        {"composite:ping", "pong", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " uses " + c.id);
        EXPECT_EQ(library.IsUsedBy(c.id, SeriesGraph({MakeNode("n", c.node)})), c.used);
    }
}

// Processors keep their own copy, so the library may change while a graph built from it runs.
TEST_F(CompositeEffectLibraryTest, ChangingTheLibraryNeverTouchesARunningComposite) {
    CompositeEffectLibrary library;
    // Factor 2 turns 0.5 into 1.0 and 0.25 into 0.5, both exact in float, so the thread below can
    // compare with !=.
    library.AddOrUpdateDefinition(MakeComposite("live", SeriesGraph({MakeNode("g", kCompositeInnerKey, {{"factor", 2.0}})})));
    SignalGraph graph;
    graph.SetDefinition(SeriesGraph({MakeNode("c", "composite:live")}));
    constexpr int kBlock = 64;
    // The graph is built and prepared before the thread starts; from then on just that thread
    // touches it until the join.
    graph.Prepare(48000.0, kBlock);

    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<int> wrongBlocks{0};
    std::thread audio([&] {
        std::vector<float> left(kBlock), right(kBlock);
        while (!stop.load()) {
            // Refilled for each block because input and output share the same buffers; without
            // this the second block would start from 1.0 and come out as 2.0.
            std::fill(left.begin(), left.end(), 0.5f);
            std::fill(right.begin(), right.end(), 0.25f);
            const ChannelPair input{left.data(), right.data()};
            ChannelPair output{left.data(), right.data()};
            graph.SetTempo(120.0);
            graph.Process(&input, &output, kBlock);
            // Looks at the first left and the last right sample, so both channels and both ends of
            // the block are covered.
            if (left[0] != 1.0f || right[kBlock - 1] != 0.5f) {
                wrongBlocks.fetch_add(1);
            }
            blocks.fetch_add(1);
        }
    });
    // Enough rounds that both threads really overlap, however the scheduler runs them.
    for (int round = 0; round < 200 || blocks.load() < 200; ++round) {
        // The new factors start at 3 and grow, so they never equal 2. If the running graph picked
        // one up, its left output would be 1.5 or more and count as wrong.
        library.AddOrUpdateDefinition(
            MakeComposite("live", SeriesGraph({MakeNode("g", kCompositeInnerKey, {{"factor", 3.0 + round}})})));
        // Building a second graph makes the registry create processors from the changed definition
        // while the first graph is running.
        SignalGraph rebuilt;
        rebuilt.SetDefinition(SeriesGraph({MakeNode("c", "composite:live")}));
        rebuilt.Prepare(48000.0, kBlock);
        // Removes the definition and its type completely, so the next round adds it afresh instead
        // of replacing it.
        library.RemoveDefinition("live");
    }
    stop.store(true);
    // Joins before the counters are read for the last time and before the graph and the flags,
    // which the thread holds by reference, go out of scope.
    audio.join();
    EXPECT_EQ(wrongBlocks.load(), 0);
    EXPECT_GE(blocks.load(), 200);
}

} // namespace
} // namespace guitarfx
