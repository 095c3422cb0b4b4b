/*
 * Covers three parts of the page view's client side: parsing messages from the page, managing a
 * data folder for each launch, and starting and stopping the helper process. The folder tests work
 * on real directories and file locks, since a lock is what tells a running instance's folder from
 * a leftover one. The helper tests use a path that does not exist and a script that resists being
 * stopped.
 */
#include "platform/pageview/PageViewClient.h"

#include "tests/support/FileText.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace guitarfx::pageview {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(PageMessageParsing, EventsAndCallsFollowTheTextRules)
{
    // An event takes its text from the payload and a call from its first argument only. Strings
    // are taken as they are, other values as compact JSON. An empty string still counts as an
    // argument, while an empty argument list does not.
    struct Case {
        const char* json;
        PageMessage::Kind kind;
        const char* name;
        bool hasArgument;
        const char* text;
    } cases[] = {
        {R"({"kind":"event","name":"iplugSendMsg","payload":"{\"type\":\"x\"}"})", PageMessage::Kind::Event,
         "iplugSendMsg", true, R"({"type":"x"})"},
        {R"({"kind":"event","name":"iplugSendMsg","payload":""})", PageMessage::Kind::Event, "iplugSendMsg", true, ""},
        {R"({"kind":"event","name":"e","payload":{"a":1}})", PageMessage::Kind::Event, "e", true, R"({"a":1})"},
        {R"({"kind":"call","name":"postMessage","args":["text","ignored"]})", PageMessage::Kind::NativeCall,
         "postMessage", true, "text"},
        {R"({"kind":"call","name":"IPlugSendMsg","args":[[1,2]]})", PageMessage::Kind::NativeCall, "IPlugSendMsg",
         true, "[1,2]"},
        {R"({"kind":"call","name":"IPlugSendMsg","args":[]})", PageMessage::Kind::NativeCall, "IPlugSendMsg", false,
         ""},
    };
    for (const auto& c : cases) {
        auto message = ParsePageMessage(c.json);
        ASSERT_TRUE(message.has_value()) << c.json;
        EXPECT_EQ(message->kind, c.kind) << c.json;
        EXPECT_EQ(message->name, c.name) << c.json;
        EXPECT_EQ(message->hasArgument, c.hasArgument) << c.json;
        EXPECT_EQ(message->text, c.text) << c.json;
    }
    // Malformed input gives an empty result, not an exception, even when a field has the wrong
    // type.
    for (const char* bad : {"", "not json", "[]", R"({"kind":"other","name":"x"})", R"({"kind":"event"})",
                            R"({"kind":1,"name":"x"})"})
        EXPECT_FALSE(ParsePageMessage(bad).has_value()) << bad;
}

TEST(LaunchDataFolder, MakesAFreshFolderAndRemovesOnlyEarlierLaunches)
{
    testing::TempFolder root;
    // Only a directory with a numeric name is taken for an earlier launch; the named folder and
    // the numeric plain file must both survive.
    testing::WriteFileText(root / "1700000000000" / "cache" / "x", "old");
    testing::WriteFileText(root / "keep-me" / "x", "not ours");
    testing::WriteFileText(root / "12345", "a file, not a launch folder");

    auto first = MakeLaunchDataFolder(root.Path());
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(fs::is_directory(*first));
    EXPECT_FALSE(fs::exists(root / "1700000000000"));
    EXPECT_TRUE(fs::exists(root / "keep-me" / "x"));
    EXPECT_TRUE(fs::exists(root / "12345"));

    auto second = MakeLaunchDataFolder(root.Path());
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*first, *second);
    // The folder from the first call counts as an earlier launch by now, although the same process
    // made it.
    EXPECT_FALSE(fs::exists(*first));
    EXPECT_TRUE(fs::is_directory(*second));
}

TEST(LaunchDataFolder, KeepsTheFolderOfAnInstanceStillRunning)
{
    testing::TempFolder root;
    const fs::path running = root / "1700000000001";
    testing::WriteFileText(running / "launch.lock", "");
    // Another instance holds its folder's lock (flock locks belong to the open file, so a second
    // open in this process stands in for another process).
    const int otherInstance = ::open((running / "launch.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(otherInstance, 0);
    ASSERT_EQ(::flock(otherInstance, LOCK_EX | LOCK_NB), 0);

    auto ours = MakeLaunchDataFolder(root.Path());
    ASSERT_TRUE(ours.has_value());
    EXPECT_TRUE(fs::exists(running));
    // Ours is locked in turn while this process runs.
    const int probe = ::open((*ours / "launch.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    // LOCK_NB makes the attempt fail at once instead of waiting for the lock.
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
    ::close(probe);

    ::close(otherInstance);
    // Closing the descriptor released the other instance's lock, so its folder is now a leftover
    // and may be removed.
    auto next = MakeLaunchDataFolder(root.Path());
    ASSERT_TRUE(next.has_value());
    EXPECT_FALSE(fs::exists(running));
    EXPECT_FALSE(fs::exists(*ours));
}

TEST(PageViewClient, MissingHelperDoesNotStart)
{
    testing::TempFolder folder;
    PageViewClient client;
    EXPECT_FALSE(client.Start({folder / "no-such-helper", folder.Path(), 0, {}}, {}));
    EXPECT_FALSE(client.Running());
    EXPECT_FALSE(client.Navigate("app://local/"));
}

// A helper that ignores the end of its input and SIGTERM must still be gone after Stop.
TEST(PageViewClient, StopKillsAHelperThatDoesNotQuit)
{
    testing::TempFolder folder;
    const fs::path stubborn = folder / "stubborn.sh";
    // An ignored signal stays ignored across exec, so sleep is immune to SIGTERM as well, and its
    // input comes from the null device, so it never notices the client closing the pipe.
    testing::WriteFileText(stubborn, "#!/bin/sh\ntrap '' TERM\nexec sleep 30 </dev/null\n");
    ::chmod(stubborn.c_str(), 0755);

    // Declared before the client because the callback holds a reference to it.
    bool closed = false;
    PageViewClient client;
    PageViewClient::Callbacks callbacks;
    callbacks.onClosed = [&] { closed = true; };
    ASSERT_TRUE(client.Start({stubborn, folder.Path(), 0, {}}, callbacks));
    auto start = std::chrono::steady_clock::now();
    client.Stop(200ms);
    // Well below the 30 seconds the script sleeps, so passing means the helper was killed and not
    // waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(client.Running());
    // The closed callback must have run by the time Stop returns.
    EXPECT_TRUE(closed);
}

} // namespace
} // namespace guitarfx::pageview
