/*
 * Runs the controller driver in process on a temporary user-data folder and checks what it prints,
 * what it leaves on disk and what it refuses. A driver test fills in the options, sends text lines
 * through RunDriver and then looks at the exit status, the error text and the JSON messages parsed
 * from the output. Two tests run the driver twice on one folder, so that the second run meets what
 * the first left there. The argument parser is tested by itself from a table, without a run.
 */
#include <filesystem>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ControllerDriver.h"
#include "engine/PathText.h"
#include "platform/InstanceLock.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/FileText.h"
#include "tests/support/ScopedCurrentFolder.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WavBytes.h"

namespace guitarfx::testing {
namespace {

namespace fs = std::filesystem;

// What one run left behind. The status is the driver's return value, with 0 for success, and the
// messages stand in the order they were printed, one per output line.
struct DriverRun {
    int status = 0;
    std::string error;
    std::vector<nlohmann::json> messages;
};

// Runs the driver to its end on string streams, so nothing is read before the whole input has been
// handled. The output is parsed whatever the status was, which lets a test look at the messages of
// a refused run too.
DriverRun RunDriver(const ControllerDriverOptions& options, const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    DriverRun run;
    run.status = RunControllerDriver(options, in, out, &run.error);
    std::istringstream lines(out.str());
    // An output line that is not a whole JSON document makes parse throw, and the test fails
    // there. This is how each test also checks that a message never spans two lines.
    for (std::string line; std::getline(lines, line);)
        run.messages.push_back(nlohmann::json::parse(line));
    return run;
}

TEST(ControllerDriver, KeepsEveryFileInsideTheGivenFolder) {
    TempFolder temp;
    ControllerDriverOptions options;
    options.userDataFolder = temp.Path();
    // A comment, a blank line and a tick command: three kinds of line that carry no message from
    // the page, so the run must succeed and print nothing.
    const DriverRun run = RunDriver(options, "# comment only\n\n@ticks 3\n");
    EXPECT_EQ(run.status, 0) << run.error;
    // Nothing reaches the page before it reports itself ready.
    EXPECT_TRUE(run.messages.empty());
    // The folders are made even though no message asked for anything to be saved.
    EXPECT_TRUE(fs::is_directory(temp / "Tollhaven Guitar" / "data" / "v1" / "presets" / "user"));
}

// A folder that a running application holds is left alone: the application would overwrite what
// the driver wrote, or the driver what the application keeps.
TEST(ControllerDriver, RefusesAFolderThatARunningCopyHolds) {
    TempFolder temp;
    const fs::path application = temp / "Tollhaven Guitar";
    // Stands in for the running application: the lock is taken on the application's folder inside
    // the user-data folder, not on the user-data folder itself.
    std::optional<InstanceLock> running = InstanceLock::Acquire(application);
    ASSERT_EQ(running->GetOutcome(), InstanceLock::Outcome::Held);
    // Counted after the lock is taken, so whatever taking it put in the folder is already in the
    // figure. A default-constructed iterator is the end of the walk.
    const auto filesBefore = std::distance(fs::recursive_directory_iterator(application), fs::recursive_directory_iterator());

    ControllerDriverOptions options;
    options.userDataFolder = temp.Path();
    // This message would store a setting if it were handled. The second run below sends the same
    // line and does write the settings file, so the missing "data" folder here is due to the
    // refusal.
    const DriverRun refused = RunDriver(options, "{\"type\": \"setSetting\", \"key\": \"k\", \"value\": 1}\n");
    EXPECT_EQ(refused.status, 1);
    // The reason has to name the application's folder in full, so the user can tell which copy is
    // in the way.
    EXPECT_NE(refused.error.find("Tollhaven Guitar is already running with " + application.string()), std::string::npos)
        << refused.error;
    // An equal count shows that the refused run added no entry, not even a lock file or a log of
    // its own.
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(application), fs::recursive_directory_iterator()), filesBefore);
    EXPECT_FALSE(fs::exists(application / "data"));

    // Once the application has ended, the driver runs there.
    running.reset();
    // The options are the same ones that were refused, so the only thing that has changed is that
    // the lock object is gone.
    const DriverRun after = RunDriver(options, "{\"type\": \"setSetting\", \"key\": \"k\", \"value\": 1}\n");
    EXPECT_EQ(after.status, 0) << after.error;
    EXPECT_TRUE(fs::exists(application / "data" / "v1" / "settings" / "app.json"));
}

// Sends three good lines with a malformed one between them. The malformed line must neither end
// the run nor add a message to the expected list.
TEST(ControllerDriver, PrintsEveryOutboundMessageAsOneLine) {
    TempFolder temp;
    ControllerDriverOptions options;
    options.userDataFolder = temp.Path();
    const DriverRun run = RunDriver(options, "{\"type\": \"uiReady\"}\n"
                                             "not json\n"
                                             "{\"type\": \"getAppInfo\"}\n"
                                             "{\"type\": \"runSignalPathTest\", \"duration\": 0.02}\n");
    ASSERT_EQ(run.status, 0) << run.error;
    // Level figures come on every sixth tick; the rest answers the lines in order.
    std::vector<std::string> types;
    // Stays null unless the result message turns up, which the is_object check below relies on
    // before reading its fields.
    nlohmann::json result;
    for (const nlohmann::json& message : run.messages) {
        if (message.at("type") == "signalLevelDiagnostics")
            continue;
        // The order is kept as well as the names, so the comparison fails on a missing, an extra
        // or a swapped message.
        types.push_back(message.at("type"));
        if (message.at("type") == "signalPathTestResult")
            result = message;
    }
    EXPECT_EQ(types, (std::vector<std::string>{"layoutLibraryLoaded", "state", "compositeLibrary", "effectCatalog", "appInfo",
                                               "signalPathTestResult"}));
    // The tone ran through blocks the driver pumped at its own rate.
    ASSERT_TRUE(result.is_object());
    // The options leave the rate alone, so this is the driver's default. At 48000 Hz the 0.02 s
    // asked for are 960 samples.
    EXPECT_EQ(result.at("sampleRate"), 48000.0);
    // The RMS of a full-scale sine is 1/sqrt(2), about 0.7071. The tolerance leaves room for a
    // stretch that does not hold a whole number of cycles.
    EXPECT_NEAR(result.at("inputRMS").get<double>(), 0.7071, 0.01);
}

// Bad options and a bad input line must fail alike: a status other than 0 and some text that says
// why. The wording is left open here.
TEST(ControllerDriver, RefusesBadInputWithAReason) {
    TempFolder temp;
    ControllerDriverOptions options;
    options.userDataFolder = temp.Path();
    struct Case {
        const char* name;
        ControllerDriverOptions options;
        const char* input;
    };
    // Each case changes its own copy of the options, so that one thing alone is wrong in it. The
    // last case keeps the good options and has its fault in the input.
    ControllerDriverOptions missingWav = options;
    missingWav.inputWavPath = temp / "missing.wav";
    ControllerDriverOptions noRate = options;
    noRate.sampleRate = 0.0;
    const Case cases[] = {
        {"unreadable WAV", missingWav, ""},
        {"no sample rate", noRate, ""},
        {"tick count that is not a number", options, "@ticks many\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DriverRun run = RunDriver(c.options, c.input);
        EXPECT_NE(run.status, 0);
        EXPECT_FALSE(run.error.empty());
    }
}

// As a hostile page would: composites that fan out four ways per level, a preset that expands
// them past the node bound, a preset with a stray edge, and page text with a line break for the log.
TEST(ControllerDriver, HostileGraphsAreRefusedWithTheBoundOrTheDefectNamed) {
    TempFolder temp;
    ControllerDriverOptions options;
    options.userDataFolder = temp.Path();
    std::string input = "{\"type\": \"uiReady\"}\n";
    // Level 0 holds a single gain and each later level holds four copies of the level below.
    // Counting the composite node itself, fan0 is 2 nodes, fan1 is 4 * 2 + 1 = 9, fan2 is 37, fan3
    // is 149 and fan4 is 597. Levels must be sent in rising order, as each one refers to the one
    // before.
    for (int level = 0; level <= 5; ++level) {
        nlohmann::json inner = {{"nodes", nlohmann::json::array()}, {"edges", nlohmann::json::array()}};
        for (int i = 0; i < (level == 0 ? 1 : 4); ++i) {
            inner["nodes"].push_back({{"id", "n" + std::to_string(i)},
                                      {"type", level == 0 ? "gain" : "composite:fan" + std::to_string(level - 1)}});
        }
        input += nlohmann::json{{"type", "saveCompositeDefinition"},
                                {"definition", {{"id", "fan" + std::to_string(level)}, {"name", "Fan"}, {"innerGraph", inner}}}}
                     .dump() +
                 "\n";
    }
    // Four fan4 nodes come to 4 * 597 = 2388 nodes, past the bound of 2048, although the document
    // itself lists only four. It has no edges, so its size is the one thing to refuse.
    nlohmann::json wide = {{"id", "wide"}, {"name", "Wide"}, {"graph", {{"nodes", nlohmann::json::array()}, {"edges", nlohmann::json::array()}}}};
    for (int i = 0; i < 4; ++i)
        wide["graph"]["nodes"].push_back({{"id", "f" + std::to_string(i)}, {"type", "composite:fan4"}});
    input += nlohmann::json{{"type", "loadPreset"}, {"preset", wide}}.dump() + "\n";
    // The extra braces around the nodes and edges make them arrays of objects. The first edge
    // starts at "__input__", which is not in the node list either, yet the expected message names
    // only "nowhere".
    const nlohmann::json stray = {{"id", "stray"},
                                  {"name", "Stray"},
                                  {"graph",
                                   {{"nodes", {{{"id", "g"}, {"type", "gain"}}}},
                                    {"edges", {{{"from", "__input__"}, {"to", "g"}}, {{"from", "g"}, {"to", "nowhere"}}}}}}};
    input += nlohmann::json{{"type", "loadPreset"}, {"preset", stray}}.dump() + "\n";
    // dump() writes the line break as an escape, so the driver still reads this as one input line.
    // The real break comes back only when the JSON is parsed.
    input += nlohmann::json{{"type", "saveEffectLayout"},
                            {"effectType", "amp\n2026-01-01 00:00:00 Forged entry"},
                            {"layout", nlohmann::json::object()}}
                 .dump() +
             "\n";
    input += "@ticks 2\n";

    const DriverRun run = RunDriver(options, input);
    ASSERT_EQ(run.status, 0) << run.error;
    std::vector<std::string> details;
    std::size_t added = 0;
    for (const nlohmann::json& message : run.messages) {
        // Message and detail are joined so that one comparison covers both. A message without a
        // detail gives an empty one instead of throwing.
        if (message.at("type") == "error")
            details.push_back(message.at("message").get<std::string>() + ": " + message.value("detail", ""));
        added += message.at("type") == "compositeDefinitionAdded" ? 1 : 0;
        // Both presets must be refused outright; an error followed by a load all the same would
        // fail here.
        EXPECT_NE(message.at("type"), "presetLoaded");
    }
    EXPECT_EQ(added, 5u); // fan0 (2 nodes) to fan4 (597); fan5 would be 2389
    const std::string tooWide = "the graph expands to more than 2048 nodes across its composite effects";
    // Three errors in the order of the input: the fan5 definition, the wide preset and the stray
    // edge. The layout line adds none.
    EXPECT_EQ(details, (std::vector<std::string>{"Composite save failed: " + tooWide, "Failed to load preset: " + tooWide,
                                                 "Failed to load preset: the edge from \"g\" to \"nowhere\" names no node \"nowhere\""}));
    const std::string log = ReadFileText(temp / "Tollhaven Guitar" / "data" / "v1" / "logs" / "session-log.txt");
    // The log must hold a backslash and an "n" in place of the line break. The next check makes
    // sure that no log line starts with the text that followed the break.
    EXPECT_NE(log.find("Effect layout saved: amp\\n2026-01-01 00:00:00 Forged entry"), std::string::npos) << log;
    EXPECT_EQ(log.find("\n2026-01-01 00:00:00 Forged"), std::string::npos) << log;
}

TEST(ControllerDriver, PlaysAWavInput) {
    TempFolder temp;
    WavBytes bytes;
    // 1000 mono samples of 2 bytes each give the 2000 bytes of data announced here, so the count
    // in the loop and this number must change together.
    bytes.Riff().Fmt(1, 1, 48000, 16).Data(2000);
    // A square wave that changes sign every 20 samples, which is 1200 Hz at 48 kHz. 0x10000 - 8000
    // is -8000 as a 16-bit two's complement number.
    for (int i = 0; i < 1000; ++i)
        bytes.U16((i / 20) % 2 ? 8000u : 0x10000u - 8000u);
    const fs::path wav = bytes.WriteTo(temp, "in.wav");
    ControllerDriverOptions options;
    options.userDataFolder = temp.Path();
    options.inputWavPath = wav;
    const DriverRun run = RunDriver(options, "@ticks 5\n");
    EXPECT_EQ(run.status, 0) << run.error;
}

// A short file at a low rate played at a high one: converted block by block, never held whole at
// the driver's rate (a 20000-sample file at 1 kHz would be 61 MB per channel at 768 kHz).
TEST(ControllerDriver, AWavInputIsConvertedAsItPlays) {
    TempFolder temp;
    WavBytes bytes;
    // 20000 samples of 2 bytes are 40000 bytes of data, 20 s at 1 kHz. At 768 kHz they would
    // become 15360000 samples.
    bytes.Riff().Fmt(1, 1, 1000, 16).Data(40000);
    for (int i = 0; i < 20000; ++i)
        bytes.U16(i % 2 ? 8000u : 0x10000u - 8000u);
    ControllerDriverOptions options;
    options.userDataFolder = temp.Path();
    options.inputWavPath = bytes.WriteTo(temp, "low.wav");
    options.sampleRate = 768000.0;
    options.blockSize = 4096;
    // Opened only once the file is on disk, so that building the test data stays out of the
    // measurement.
    AllocationScope allocations;
    const DriverRun run = RunDriver(options, "@ticks 2\n");
    EXPECT_EQ(run.status, 0) << run.error;
    // 16 MiB lies well above the 40000 bytes of the file and well below the 61 MB of a channel
    // converted whole, so the check does not hang on the exact block buffers.
    EXPECT_LT(allocations.LargestBytes(), 16u << 20);
}

// The refused rows try values just past a limit (0, 65537, 7999), a fraction where a whole number
// is needed, text, a number too large for 64 bits, an option without its value and an unknown
// option.
TEST(ControllerDriver, ArgumentsAreCheckedLikeOfflineRenders) {
    struct Case {
        std::vector<std::string> arguments;
        const char* error; // empty: accepted
    };
    const Case cases[] = {
        {{"--block", "128", "--rate", "44100.5", "--final-ticks", "3", "--not-standalone"}, ""},
        {{"--block", "1.5"}, "--block needs a whole number from 1 to 65536"},
        {{"--block", "0"}, "--block needs a whole number from 1 to 65536"},
        {{"--block", "65537"}, "--block needs a whole number from 1 to 65536"},
        {{"--block", "99999999999999999999"}, "--block needs a whole number from 1 to 65536"},
        {{"--final-ticks", "2.5"}, "--final-ticks needs a whole number from 0 to 100000"},
        {{"--rate", "7999"}, "--rate needs a number of Hz from 8000 to 768000"},
        {{"--rate", "fast"}, "--rate needs a number of Hz from 8000 to 768000"},
        {{"--wav"}, "--wav needs a value"},
        {{"--loud"}, "unknown argument --loud"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        ControllerDriverOptions options;
        std::string error;
        const bool accepted = ParseControllerDriverArguments(c.arguments, options, error);
        // The return value and the error text must agree: accepted goes with an empty error,
        // refused with the exact message.
        EXPECT_EQ(accepted, std::string(c.error).empty());
        EXPECT_EQ(error, c.error);
        // These figures belong to the one accepted row. A second accepted row would need the same
        // values or checks of its own.
        if (accepted) {
            EXPECT_EQ(options.blockSize, 128);
            EXPECT_EQ(options.sampleRate, 44100.5);
            EXPECT_EQ(options.finalTicks, 3);
            EXPECT_FALSE(options.standalone);
        }
    }
}

// A relative --user-data folder still keeps every file inside it.
TEST(ControllerDriver, ARelativeUserDataFolderStaysTheSandbox) {
    TempFolder temp;
    // Locals are destroyed in reverse order, so this scope and the two environment scopes end
    // before the temporary folder does.
    ScopedCurrentFolder here(temp.Path());
    // This folder is never created by the test. A file written by way of HOME would bring it into
    // being, which the last check would notice.
    ScopedEnvironment home("HOME", (temp / "home").c_str());
    ScopedEnvironment xdg("XDG_CONFIG_HOME", nullptr);
    ControllerDriverOptions options;
    options.userDataFolder = "sandbox";
    const DriverRun run = RunDriver(options, "{\"type\": \"setSetting\", \"key\": \"k\", \"value\": 1}\n");
    EXPECT_EQ(run.status, 0) << run.error;
    EXPECT_TRUE(fs::exists(temp / "sandbox" / "Tollhaven Guitar" / "data" / "v1" / "settings" / "app.json"));
    EXPECT_FALSE(fs::exists(temp / "home"));
}

// A user-data folder whose name is Latin-1, not UTF-8: every "state" used to fail on the riff
// library path. The paths the page is given lead back to the same folder and file.
TEST(ControllerDriver, UserDataFolderThatIsNotUtf8PublishesStateAndItsPathsRoundTrip) {
    TempFolder temp;
    ControllerDriverOptions options;
    // A lone byte 0xE9 opens a three-byte sequence in UTF-8, and nothing follows it here, so the
    // name cannot be put into JSON text as it stands.
    options.userDataFolder = temp / "caf\xe9";
    fs::create_directories(options.userDataFolder);
    // Returns the last message of the type, because a later "state" replaces an earlier one. With
    // no match the result is null, so is_object tells whether there was one.
    const auto lastOfType = [](const DriverRun& run, const std::string& type) {
        nlohmann::json found;
        for (const nlohmann::json& message : run.messages)
            if (message.at("type") == type)
                found = message;
        return found;
    };
    // "bW9kZWw=" is "model".
    const DriverRun first = RunDriver(options, R"({"type":"uiReady"})"
                                               "\n"
                                               R"({"type":"saveLocalLibraryResource","resourceType":"nam","data":"bW9kZWw="})"
                                               "\n");
    ASSERT_EQ(first.status, 0) << first.error;
    const nlohmann::json state = lastOfType(first, "state");
    ASSERT_TRUE(state.is_object());
    const fs::path root = options.userDataFolder / "Tollhaven Guitar" / "data" / "v1";
    const std::string riffPath = state.at("riffLibrary").at("path");
    // Compared as paths after decoding: the text given to the page need not look like the folder's
    // name, but it must lead back to the very same bytes.
    EXPECT_EQ(PathFromUtf8(riffPath), root / "riff-library");
    const nlohmann::json imported = lastOfType(first, "resourceImported");
    ASSERT_TRUE(imported.is_object());
    const fs::path model = PathFromUtf8(imported.at("filePath"));
    EXPECT_EQ(model.parent_path(), root / "resources" / "content" / "local");
    EXPECT_TRUE(fs::is_regular_file(model));
    // The model is sent after uiReady, so it can only be listed in a state published after the
    // import. This also shows why the last state is taken.
    EXPECT_EQ(state.at("resourceLibrary").at("nam").at(0).at("filePath"), imported.at("filePath"));

    // A second start reads back what the first stored; the page's own copies of the paths lead to
    // the same folder and file.
    const nlohmann::json setPath = {{"type", "setRiffLibraryPath"}, {"path", riffPath}};
    // Sends the imported entry's own id and path back unchanged, as a page would that knows the
    // file only by the text it was given.
    const nlohmann::json update = {{"type", "updateLibraryResource"},
                                   {"resourceType", "nam"},
                                   {"resourceId", imported.at("id")},
                                   {"filePath", imported.at("filePath")}};
    const DriverRun second = RunDriver(options, R"({"type":"uiReady"})"
                                                "\n" +
                                                    setPath.dump() + "\n" + update.dump() + "\n");
    ASSERT_EQ(second.status, 0) << second.error;
    // No message of type "error" may appear; if one does, it is printed with the failure.
    EXPECT_FALSE(lastOfType(second, "error").is_object()) << lastOfType(second, "error");
    const nlohmann::json after = lastOfType(second, "state");
    ASSERT_TRUE(after.is_object());
    // The same text again after a round trip through the page and the disk, so the encoding does
    // not change the path a little more on each pass.
    EXPECT_EQ(after.at("riffLibrary").at("path"), riffPath);
    const nlohmann::json& entry = after.at("resourceLibrary").at("nam").at(0);
    EXPECT_EQ(entry.at("filePath"), imported.at("filePath"));
    // The stored path still finds the file on disk, not merely an entry with the right text.
    EXPECT_EQ(entry.at("fileMissing"), false);
}

} // namespace
} // namespace guitarfx::testing
