/*
 * Checks how SharedResourceCache shares, drops and makes values again, and how file identities and
 * keys are formed. The cache tests pass Get a key and a factory, and count factory runs to tell a
 * shared value from a new one. The cache is one process-wide instance whose state outlives a test,
 * so live entries are compared with a starting count. The last test writes real files into a
 * temporary folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/SharedResourceCache.h"
#include "tests/support/TempFolder.h"

namespace guitarfx {
namespace {

struct Loaded {
    int value = 0;
};

TEST(SharedResourceCache, AnEntryIsSharedWhileHeldAndMadeAgainOnceLetGo) {
    SharedResourceCache& cache = SharedResourceCache::Instance();
    const std::size_t before = cache.LiveEntryCount();
    int made = 0;
    const auto make = [&made] {
        ++made;
        // The value is the running number of the factory call, so a result tells which call made
        // it.
        return std::make_shared<const Loaded>(Loaded{made});
    };

    std::shared_ptr<const Loaded> first = cache.Get<Loaded>("test-cache|a", make);
    std::shared_ptr<const Loaded> second = cache.Get<Loaded>("test-cache|a", make);
    EXPECT_EQ(first, second);
    EXPECT_EQ(made, 1);
    // The returned pointer is the sole holder of b and dies with this statement, so the count
    // below sees just a. The call also raises made to 2.
    EXPECT_NE(cache.Get<Loaded>("test-cache|b", make), first) << "another key, another value";
    EXPECT_EQ(cache.LiveEntryCount(), before + 1) << "b was let go at once";

    first.reset();
    EXPECT_EQ(cache.LiveEntryCount(), before + 1);
    second.reset();
    EXPECT_EQ(cache.LiveEntryCount(), before) << "the memory went with the last holder";
    // Call 1 made the first a and call 2 made b, so a fresh a carries 3; a remembered one would
    // carry 1.
    EXPECT_EQ(cache.Get<Loaded>("test-cache|a", make)->value, 3);
}

TEST(SharedResourceCache, NothingIsRememberedForANullOrAFailedLoad) {
    SharedResourceCache& cache = SharedResourceCache::Instance();
    int made = 0;
    EXPECT_EQ(cache.Get<Loaded>("test-cache|null", [&made] {
        ++made;
        return std::shared_ptr<const Loaded>();
    }), nullptr);
    EXPECT_THROW(cache.Get<Loaded>("test-cache|throws",
                                   []() -> std::shared_ptr<const Loaded> { throw std::runtime_error("bad file"); }),
                 std::runtime_error);
    const auto held = cache.Get<Loaded>("test-cache|null", [&made] {
        ++made;
        return std::make_shared<const Loaded>();
    });
    EXPECT_EQ(made, 2);
    EXPECT_NE(held, nullptr);

    // A file without an identity gives no key: its values are made each time and never shared.
    const std::string anonymous = FileResourceKey("test-cache", "", 48000.0, 64);
    EXPECT_EQ(anonymous, "");
    const auto makeOne = [&made] {
        ++made;
        return std::make_shared<const Loaded>();
    };
    const auto first = cache.Get<Loaded>(anonymous, makeOne);
    const auto second = cache.Get<Loaded>(anonymous, makeOne);
    EXPECT_EQ(made, 4);
    EXPECT_NE(first, second);
}

TEST(SharedResourceCache, FileIdentityFollowsTheFileAndIsEmptyWithoutOne) {
    testing::TempFolder folder;
    const auto path = folder.Path() / "response.wav";
    EXPECT_EQ(FileIdentity(path), "");
    EXPECT_EQ(FileIdentity(folder.Path()), "") << "a folder is no resource file";
    std::ofstream(path) << "four";
    const std::string identity = FileIdentity(path);
    EXPECT_FALSE(identity.empty());
    EXPECT_EQ(FileIdentity(folder.Path() / "." / "response.wav"), identity) << "one file, one identity";
    EXPECT_EQ(FileResourceKey("kind", identity, 48000.0, 64), "kind|" + identity + "|48000.000000|64")
        << "what the value depends on is part of its key";
    // Opening the stream truncates the file and the temporary stream closes at the end of the
    // statement, so 14 new bytes have replaced the old 4 before the identity is read.
    std::ofstream(path) << "another length";
    EXPECT_NE(FileIdentity(path), identity) << "a rewritten file is another resource";
}

} // namespace
} // namespace guitarfx
