/*
 * Checks the in-memory index of library resources, which is keyed by type and id. Entries go in
 * through Upsert, are changed through Update and come back through sorted lists, Find or
 * ResolvePath. The list tests compare "type/id" strings, so they check order as well as content.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "engine/ResourceLibraryIndex.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

// The name repeats the id, and the category stays empty unless a test needs one.
ResourceLibraryEntry Entry(const std::string& type, const std::string& id, const std::string& category = {}) {
    return ResourceLibraryEntry{.type = type, .id = id, .name = id, .category = category};
}

std::vector<std::string> Ids(const std::vector<ResourceLibraryEntry>& entries) {
    std::vector<std::string> ids;
    for (const auto& entry : entries) {
        ids.push_back(entry.type + "/" + entry.id);
    }
    return ids;
}

TEST(ResourceLibraryIndexTest, EntriesAreKeptInKeyOrderAndListedByTypeAndCategory) {
    ResourceLibraryIndex index;
    index.Upsert(Entry("nam", "b", "Amps"));
    index.Upsert(Entry("ir", "z", "Cabs"));
    index.Upsert(Entry("nam", "a", "amps"));
    index.Upsert(Entry("nam", "c", "Amps"));
    EXPECT_EQ(Ids(index.GetAll()), (std::vector<std::string>{"ir/z", "nam/a", "nam/b", "nam/c"}));
    EXPECT_EQ(Ids(index.ListByType("nam")), (std::vector<std::string>{"nam/a", "nam/b", "nam/c"}));
    // Categories compare case-sensitively, so "nam/a", filed under "amps", is left out.
    EXPECT_EQ(Ids(index.ListByTypeAndCategory("nam", "Amps")), (std::vector<std::string>{"nam/b", "nam/c"}));
    // A type must match in full; "na" is only a prefix of "nam".
    EXPECT_TRUE(index.ListByType("na").empty());

    index.Remove("nam", "b");
    // Removing an absent entry does nothing, so four entries less "b" leave three.
    index.Remove("nam", "absent");
    EXPECT_EQ(index.Size(), 3u);
    index.Clear();
    EXPECT_EQ(index.Size(), 0u);
}

TEST(ResourceLibraryIndexTest, UpsertReplacesUpdateNeverInserts) {
    ResourceLibraryIndex index;
    index.Upsert(Entry("nam", "a"));
    ResourceLibraryEntry changed = Entry("nam", "a");
    changed.metadata["calibration.inputLevelDb"] = "-3.010300";
    index.Update("nam", "a", changed);
    EXPECT_EQ(index.Find("nam", "a"), changed);

    // Update on an unknown key is silently ignored, unlike Upsert, which would add it.
    index.Update("nam", "missing", Entry("nam", "missing"));
    EXPECT_FALSE(index.Contains("nam", "missing"));
    EXPECT_EQ(index.Find("nam", "missing"), std::nullopt);

    // The key is not escaped: these two share "a:b:c" and the second replaces the first.
    index.Upsert(Entry("a", "b:c"));
    index.Upsert(Entry("a:b", "c"));
    EXPECT_EQ(ResourceLibraryIndex::MakeKey("a", "b:c"), "a:b:c");
    // The two are "nam:a" and the shared key "a:b:c".
    EXPECT_EQ(index.Size(), 2u);
    EXPECT_EQ(index.Find("a", "b:c")->type, "a:b");
}

TEST(ResourceLibraryIndexTest, ResolvePathPrefersTheEntryThenAnExistingOwnFile) {
    testing::TempFolder temp;
    const auto existing = temp / "model.nam";
    std::ofstream(existing) << "x";
    ResourceLibraryIndex index;
    ResourceLibraryEntry deleted = Entry("nam", "deleted");
    // This file is never created, so the first check below shows that a known entry wins even over
    // a request path that exists.
    deleted.filePath = temp / "deleted.nam";
    index.Upsert(deleted);

    EXPECT_EQ(index.ResolvePath({.resourceType = "nam", .resourceId = "deleted", .filePath = existing}),
              deleted.filePath) << "the entry's file is not checked";
    // With no entry for the id, the request's own path is used because that file exists.
    EXPECT_EQ(index.ResolvePath({.resourceType = "nam", .resourceId = "unknown", .filePath = existing}), existing);
    // Neither source helps here: no entry is named and the file is missing, so there is no result.
    EXPECT_EQ(index.ResolvePath({.filePath = temp / "missing.nam"}), std::nullopt);
}

} // namespace
} // namespace guitarfx
