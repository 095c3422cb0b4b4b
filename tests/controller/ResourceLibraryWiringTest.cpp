/*
 * Runs controllers against a sandboxed user data folder and checks how the resource library index
 * passes from one start to the next. Records go in through StoreResourceEntry, land in the JSON
 * index file, are read back by Initialize and reach the page inside a "state" message. A prepared
 * index file has to be on disk before Initialize runs, because the tests look at the loaded index
 * straight afterwards.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "library/ResourceLibraryFile.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/FileText.h"

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ResourceLibraryWiring : public ::testing::Test {
protected:
    fs::path ResourcesFolder() const { return GetUserDataRoot() / "resources"; }
    // Spelled out by hand, so moving the index within the user data folder fails these tests.
    fs::path IndexFile() const { return ResourcesFolder() / "indexes" / "resources-index.json"; }

    // Clearing first makes at(0) the state caused by this call. The timer tick is needed after
    // "uiReady" before reading it; with no state posted, at(0) throws and the test fails.
    json PublishedLibrary(PluginController& controller) {
        sandbox.host.ClearPostedTexts();
        controller.HandleMessage(R"({"type": "uiReady"})");
        controller.ProcessTimerTick();
        return sandbox.host.MessagesOfType("state").at(0).at("resourceLibrary");
    }

    // The name is built from entry.id because the parameter has been moved from by then; id "room"
    // gives "room name".
    static ResourceLibraryEntry Entry(std::string type, std::string id, fs::path file) {
        ResourceLibraryEntry entry;
        entry.type = std::move(type);
        entry.id = std::move(id);
        entry.name = entry.id + " name";
        entry.filePath = std::move(file);
        entry.hash = "abc";
        return entry;
    }

    // Controllers are locals of the test bodies, so the host they refer to outlives them.
    ControllerSandbox sandbox;
};

TEST_F(ResourceLibraryWiring, EmptyLibraryPublishesOnlyTheCountAndWritesNoFile) {
    PluginController controller(sandbox.host);
    controller.Initialize();
    EXPECT_EQ(controller.GetResourceLibraryIndex().Size(), 0u);
    // Compared as a whole object, so an empty list for a resource type would fail too.
    EXPECT_EQ(PublishedLibrary(controller), (json{{"totalCount", 0}}));
    EXPECT_FALSE(fs::exists(IndexFile()));
}

TEST_F(ResourceLibraryWiring, StoredEntriesComeBackAtTheNextStartWithRelativeAndOutsidePaths) {
    const fs::path inside = ResourcesFolder() / "content" / "local" / "clean.nam";
    const fs::path outside = sandbox.temp.Path() / "Tones" / "room.wav";
    WriteFileText(inside, "model");
    WriteFileText(outside, "ir");
    {
        PluginController controller(sandbox.host);
        controller.Initialize();
        ResourceLibraryEntry model = Entry("nam", "local:clean", inside);
        model.metadata["provider"] = "local";
        ASSERT_TRUE(controller.StoreResourceEntry(model));
        ASSERT_TRUE(controller.StoreResourceEntry(Entry("ir", "room", outside)));
        // A record whose file does not exist is accepted; it is published later with fileMissing
        // set.
        ASSERT_TRUE(controller.StoreResourceEntry(Entry("ir", "gone", sandbox.temp.Path() / "missing.wav")));
    }
    const json file = json::parse(ReadFileText(IndexFile()));
    ASSERT_EQ(file.size(), 3u);
    // Elements are sorted by "type:id", giving ir:gone, ir:room, nam:local:clean, so the model is
    // at 2. Its path is relative to the resources folder, while a file outside keeps its full
    // path.
    EXPECT_EQ(file.at(2).at("filePath"), "content/local/clean.nam");
    EXPECT_EQ(file.at(1).at("filePath"), outside.generic_string());

    // A second controller on the same data folder stands for the next program start.
    PluginController restarted(sandbox.host);
    restarted.Initialize();
    const auto model = restarted.GetResourceLibraryIndex().Find("nam", "local:clean");
    ASSERT_TRUE(model.has_value());
    EXPECT_TRUE(fs::equivalent(model->filePath, inside));
    EXPECT_EQ(model->metadata.at("provider"), "local");
    EXPECT_EQ(restarted.ResolveResourcePath({.resourceType = "ir", .resourceId = "room"}), outside);

    const json published = PublishedLibrary(restarted);
    EXPECT_EQ(published.at("totalCount"), 3);
    ASSERT_EQ(published.at("nam").size(), 1u);
    EXPECT_EQ(published.at("nam").at(0).at("fileMissing"), false);
    EXPECT_EQ(published.at("nam").at(0).at("metadata"), (json{{"provider", "local"}}));
    ASSERT_EQ(published.at("ir").size(), 2u);
    // Key order: "ir:gone" before "ir:room".
    EXPECT_EQ(published.at("ir").at(0).at("id"), "gone");
    EXPECT_EQ(published.at("ir").at(0).at("fileMissing"), true);
    EXPECT_FALSE(published.at("ir").at(0).contains("type"));
    EXPECT_FALSE(published.at("ir").at(0).contains("tags"));
}

TEST_F(ResourceLibraryWiring, AMalformedElementDoesNotCostTheEntriesAfterItAtTheNextStore) {
    // Element "b" is malformed through its numeric hash; "c" after it shows that loading goes on.
    WriteFileText(IndexFile(), R"([{"type": "nam", "id": "a"}, {"type": "nam", "id": "b", "hash": 7},
                                   {"type": "nam", "id": "c"}])");
    PluginController controller(sandbox.host);
    controller.Initialize();
    EXPECT_TRUE(controller.GetResourceLibraryIndex().Contains("nam", "c"));
    ASSERT_TRUE(controller.StoreResourceEntry(Entry("ir", "new", {})));

    const json file = json::parse(ReadFileText(IndexFile()));
    std::vector<std::string> ids;
    for (const json& element : file)
        ids.push_back(element.at("id"));
    // The store rewrites the file from the loaded index: "b" is gone, and "ir:new" sorts before
    // the nam records.
    EXPECT_EQ(ids, (std::vector<std::string>{"new", "a", "c"}));
}

TEST_F(ResourceLibraryWiring, AnUnparseableFileIsKeptAsideBeforeTheFirstStoreReplacesIt) {
    WriteFileText(IndexFile(), "[{\"type\": \"nam\", \"id\": \"a\"}, oops");
    PluginController controller(sandbox.host);
    controller.Initialize();
    EXPECT_EQ(controller.GetResourceLibraryIndex().Size(), 0u);
    ASSERT_TRUE(controller.StoreResourceEntry(Entry("nam", "b", {})));

    // The set-aside copy must hold the exact original text, since the index file now has just the
    // new record.
    EXPECT_EQ(ReadFileText(SetAsidePath(IndexFile())), "[{\"type\": \"nam\", \"id\": \"a\"}, oops");
    EXPECT_EQ(json::parse(ReadFileText(IndexFile())).size(), 1u);
}

} // namespace
} // namespace guitarfx::testing
