/*
 * Runs a plugin controller from a text stream, without a window or an audio device, and writes
 * what it posts to another stream. The run decodes the input audio, redirects the application-data
 * folder and takes that folder's lock before it creates the controller. An input line then becomes
 * a message, a number of ticks or nothing, and a tick plays the audio blocks that are due before
 * it does the timer work. The feed's position and the sample debt carry over between ticks, so
 * audio follows simulated time and not the clock. Objects on the stack put the console and the
 * environment back after the controller is gone.
 */
#include "ControllerDriver.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <system_error>
#include <vector>

#include "controller/HeadlessPluginHost.h"
#include "controller/PluginController.h"
#include "effects/dsp/WavData.h"
#include "engine/DenormalGuard.h"
#include "platform/InstanceLock.h"
#include "storage/AppPaths.h"
#include "storage/FileUtilities.h"

namespace guitarfx {
namespace {

constexpr double kTickSeconds = 0.016;

// Puts an environment variable back when the run ends, so that a run inside a test program
// leaves the process as it found it.
class EnvironmentOverride {
public:
    // The old value is copied before setenv, since the pointer from getenv need not survive the
    // change.
    EnvironmentOverride(const char* variable, const std::string& value) : name(variable) {
        if (const char* old = std::getenv(variable))
            previous = old;
        ::setenv(variable, value.c_str(), 1);
    }
    ~EnvironmentOverride() {
        // A variable that was not set is removed again, which is not the same as leaving it empty.
        if (previous)
            ::setenv(name.c_str(), previous->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

private:
    std::string name;
    std::optional<std::string> previous;
};

// Keeps standard output for messages: console lines of the controller go to standard error.
class ConsoleToStandardError {
public:
    // Only the buffer of std::cout is exchanged. A separate stream built on the old buffer still
    // writes to standard output.
    ConsoleToStandardError() : saved(std::cout.rdbuf(std::cerr.rdbuf())) {}
    ~ConsoleToStandardError() { std::cout.rdbuf(saved); }
    ConsoleToStandardError(const ConsoleToStandardError&) = delete;
    ConsoleToStandardError& operator=(const ConsoleToStandardError&) = delete;

private:
    std::streambuf* saved;
};

// The input file converted to the driver's rate block by block as it plays, so that a short file
// at a low rate played at a high one never needs its whole converted length in memory.
class AudioFeed {
public:
    // The length of the buffers is the block length for the whole run, so blockSize must be
    // positive.
    AudioFeed(std::optional<WavData> source, std::optional<WavResampling> resampling, int blockSize)
        : wav(std::move(source)), plan(resampling), left(static_cast<std::size_t>(blockSize)),
          right(static_cast<std::size_t>(blockSize)) {}

    void Run(PluginController& controller) {
        const int n = static_cast<int>(left.size());
        for (int i = 0; i < n; ++i) {
            const std::uint64_t index = position + static_cast<std::uint64_t>(i);
            left[static_cast<std::size_t>(i)] = Sample(0, index);
            // A mono file plays on both sides.
            right[static_cast<std::size_t>(i)] = Sample(wav && wav->channels.size() > 1 ? 1 : 0, index);
        }
        // The position moves on before the controller is asked, so a block it refuses is skipped
        // and not played late.
        position += static_cast<std::uint64_t>(n);
        const DenormalGuard guard;
        // In place, as the host does; a busy controller's block is cleared like the host clears it.
        ChannelPair pair{left.data(), right.data()};
        // The processed samples are not kept: the next call overwrites both buffers with new
        // input.
        if (!controller.ProcessBlock(pair, pair, n)) {
            std::fill(left.begin(), left.end(), 0.0f);
            std::fill(right.begin(), right.end(), 0.0f);
        }
    }

private:
    float Sample(std::size_t channel, std::uint64_t index) const {
        // An index past the planned length gives 0, which is how silence follows the file.
        if (!wav || !plan || channel >= wav->channels.size() || index >= plan->length)
            return 0.0f;
        return ResampledWavSample(wav->channels[channel], *plan, index);
    }

    std::optional<WavData> wav;
    std::optional<WavResampling> plan;
    std::vector<float> left;
    std::vector<float> right;
    // Counted in samples at the driver's rate, not in frames of the file.
    std::uint64_t position = 0;
};

// A whole number from low to high, written as nothing but digits (and a sign).
bool ParseWholeNumber(const std::string& text, long low, long high, int& number) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an older error would
    // refuse a good number.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Empty text leaves end at the start, and "1.5" leaves it at the point; both are refused, and
    // number keeps its old value.
    if (end == text.c_str() || *end != '\0' || errno != 0 || value < low || value > high)
        return false;
    number = static_cast<int>(value);
    return true;
}

bool ParseTickCount(const std::string& text, int& count) {
    // 0 is accepted and runs nothing. The upper limit is 16,000 seconds of simulated time.
    return ParseWholeNumber(text, 0, 1000000, count);
}

} // namespace

// Options are changed as the arguments are read: after a failure the earlier ones stay applied,
// and a repeated argument takes the last value.
bool ParseControllerDriverArguments(const std::vector<std::string>& arguments, ControllerDriverOptions& options,
                                    std::string& error) {
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--not-standalone") {
            options.standalone = false;
            continue;
        }
        // Settled before the value is read, so that an unknown last argument is not reported as
        // lacking a value. The final branch below also relies on it: only --final-ticks can get
        // there.
        const bool takesValue = argument == "--user-data" || argument == "--resources" || argument == "--wav" ||
                                argument == "--rate" || argument == "--block" || argument == "--final-ticks";
        if (!takesValue) {
            error = "unknown argument " + argument;
            return false;
        }
        if (i + 1 >= arguments.size()) {
            error = argument + " needs a value";
            return false;
        }
        const std::string& value = arguments[++i];
        if (argument == "--user-data") {
            options.userDataFolder = value;
        } else if (argument == "--resources") {
            options.resourceRoot = value;
        } else if (argument == "--wav") {
            options.inputWavPath = value;
        } else if (argument == "--rate") {
            char* end = nullptr;
            const double rate = std::strtod(value.c_str(), &end);
            // The range test is negated so that "nan", which strtod accepts, is refused as well.
            if (end == value.c_str() || *end != '\0' || !(rate >= 8000.0 && rate <= 768000.0)) {
                error = "--rate needs a number of Hz from 8000 to 768000";
                return false;
            }
            options.sampleRate = rate;
        } else if (argument == "--block") {
            if (!ParseWholeNumber(value, 1, 65536, options.blockSize)) {
                error = "--block needs a whole number from 1 to 65536";
                return false;
            }
        } else if (!ParseWholeNumber(value, 0, 100000, options.finalTicks)) {
            error = "--final-ticks needs a whole number from 0 to 100000";
            return false;
        }
    }
    return true;
}

int RunControllerDriver(const ControllerDriverOptions& options, std::istream& in, std::ostream& out,
                        std::string* error) {
    auto fail = [error](const std::string& text) {
        if (error != nullptr)
            *error = text;
        return 1;
    };
    // Checked here too, for callers that fill the options without the parser. A rate that is not a
    // number also fails.
    if (!(options.sampleRate > 0.0) || options.blockSize < 1 || options.blockSize > 65536)
        return fail("the sample rate must be above 0 and the block size within 1 to 65536");

    std::optional<WavData> input;
    std::optional<WavResampling> resampling;
    if (!options.inputWavPath.empty()) {
        // Decoded before the environment and the folder lock are touched, so a bad file ends the
        // run early.
        input = DecodeWavData(ReadBinaryFile(options.inputWavPath));
        if (!input)
            return fail("cannot read the WAV file " + options.inputWavPath.string());
        resampling = PlanWavResampling(*input, options.sampleRate);
    }

    // Declared before the host and the controller, so the override lasts until both are destroyed.
    std::optional<EnvironmentOverride> appData;
    HeadlessPluginHost host;
    if (!options.userDataFolder.empty()) {
        // Absolute, since a relative APPDATA is not taken: the files would go to the user's own folder.
        std::error_code absoluteError;
        const std::filesystem::path sandbox = std::filesystem::absolute(options.userDataFolder, absoluteError);
        if (absoluteError)
            return fail("cannot resolve the folder " + options.userDataFolder.string());
        // Has to precede the GetApplicationDataFolder call below, so that the lock is sought with
        // the override in place.
        appData.emplace("APPDATA", sandbox.string());
        host.SetUserDataDirectory(sandbox / "Tollhaven Guitar");
    }
    // A running application rewrites its folder from its own memory: files written beside it would
    // be lost or would undo its changes. Held for the whole run, as the application holds it.
    const std::filesystem::path applicationFolder = GetApplicationDataFolder();
    const InstanceLock folderLock = InstanceLock::Acquire(applicationFolder);
    if (folderLock.GetOutcome() == InstanceLock::Outcome::HeldByAnother)
        return fail(DescribeFolderInUse(applicationFolder) + "; not writing into it (give another --user-data)");
    host.SetResourceRoot(options.resourceRoot);
    host.sampleRate = options.sampleRate;
    host.blockSize = options.blockSize;
    host.standalone = options.standalone;
    std::mutex outMutex;
    // The mutex keeps a message and its line end together if several threads post; the flush lets
    // a reader on a pipe see each message at once.
    host.SetPostSink([&out, &outMutex](const std::string& text) {
        std::lock_guard lock(outMutex);
        out << text << '\n' << std::flush;
    });

    // Stands before the controller so that lines from its constructor are diverted too. A caller
    // must not pass std::cout itself as out, or the messages would follow them to standard error.
    const ConsoleToStandardError console;
    PluginController controller(host);
    controller.Initialize();
    controller.PrepareToPlay(options.sampleRate, options.blockSize);
    AudioFeed feed(std::move(input), resampling, options.blockSize);

    const double samplesPerTick = options.sampleRate * kTickSeconds;
    // Samples owed to the controller but short of a block. At 44100 Hz a tick adds 705.6: with
    // blocks of 256 the first tick runs two and keeps 193.6, the second has 899.2, runs three and
    // keeps 131.2.
    double sampleDebt = 0.0;
    auto tick = [&] {
        sampleDebt += samplesPerTick;
        // A block longer than a tick waits for several: 65536 samples at 48000 Hz, 768 a tick,
        // first run in the 86th.
        while (sampleDebt >= options.blockSize) {
            feed.Run(controller);
            sampleDebt -= options.blockSize;
        }
        // Pumped on both sides of the timer tick: first for work the audio blocks queued, then for
        // work the tick itself queued.
        host.PumpMessageThread();
        controller.ProcessTimerTick();
        host.PumpMessageThread();
    };

    std::string line;
    while (std::getline(in, line)) {
        // getline leaves the carriage return of a Windows line end, which would otherwise become
        // part of the message.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line.front() == '#')
            continue;
        // The space belongs to the prefix, and its seven characters are cut off before the count
        // is parsed.
        if (line.rfind("@ticks ", 0) == 0) {
            int count = 0;
            if (!ParseTickCount(line.substr(7), count))
                return fail("\"@ticks\" needs a whole number: " + line);
            for (int i = 0; i < count; ++i)
                tick();
            continue;
        }
        controller.HandleMessage(line);
        host.PumpMessageThread();
        tick();
    }
    for (int i = 0; i < options.finalTicks; ++i)
        tick();
    controller.ReleaseResources();
    return 0;
}

} // namespace guitarfx
