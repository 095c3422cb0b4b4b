#include "ControllerDriver.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

#include "controller/HeadlessPluginHost.h"
#include "controller/PluginController.h"
#include "effects/dsp/WavData.h"
#include "engine/DenormalGuard.h"
#include "storage/FileUtilities.h"

namespace guitarfx {
namespace {

constexpr double kTickSeconds = 0.016;

// Puts an environment variable back when the run ends, so that a run inside a test program
// leaves the process as it found it.
class EnvironmentOverride {
public:
    EnvironmentOverride(const char* variable, const std::string& value) : name(variable) {
        if (const char* old = std::getenv(variable))
            previous = old;
        ::setenv(variable, value.c_str(), 1);
    }
    ~EnvironmentOverride() {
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
    ConsoleToStandardError() : saved(std::cout.rdbuf(std::cerr.rdbuf())) {}
    ~ConsoleToStandardError() { std::cout.rdbuf(saved); }
    ConsoleToStandardError(const ConsoleToStandardError&) = delete;
    ConsoleToStandardError& operator=(const ConsoleToStandardError&) = delete;

private:
    std::streambuf* saved;
};

class AudioFeed {
public:
    AudioFeed(std::vector<std::vector<float>> source, int blockSize)
        : channels(std::move(source)), left(static_cast<std::size_t>(blockSize)),
          right(static_cast<std::size_t>(blockSize)) {}

    void Run(PluginController& controller) {
        const int n = static_cast<int>(left.size());
        for (int i = 0; i < n; ++i) {
            left[static_cast<std::size_t>(i)] = Sample(0, position + i);
            right[static_cast<std::size_t>(i)] = Sample(channels.size() > 1 ? 1 : 0, position + i);
        }
        position += n;
        const DenormalGuard guard;
        // In place, as the host does; a busy controller's block is cleared like the host clears it.
        ChannelPair pair{left.data(), right.data()};
        if (!controller.ProcessBlock(pair, pair, n)) {
            std::fill(left.begin(), left.end(), 0.0f);
            std::fill(right.begin(), right.end(), 0.0f);
        }
    }

private:
    float Sample(std::size_t channel, std::size_t index) const {
        if (channel >= channels.size() || index >= channels[channel].size())
            return 0.0f;
        return channels[channel][index];
    }

    std::vector<std::vector<float>> channels;
    std::vector<float> left;
    std::vector<float> right;
    std::size_t position = 0;
};

bool ParseTickCount(const std::string& text, int& count) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || value < 0 || value > 1000000)
        return false;
    count = static_cast<int>(value);
    return true;
}

} // namespace

int RunControllerDriver(const ControllerDriverOptions& options, std::istream& in, std::ostream& out,
                        std::string* error) {
    auto fail = [error](const std::string& text) {
        if (error != nullptr)
            *error = text;
        return 1;
    };
    if (!(options.sampleRate > 0.0) || options.blockSize < 1 || options.blockSize > 65536)
        return fail("the sample rate must be above 0 and the block size within 1 to 65536");

    std::vector<std::vector<float>> input;
    if (!options.inputWavPath.empty()) {
        const std::optional<WavData> wav = DecodeWavData(ReadBinaryFile(options.inputWavPath));
        if (!wav)
            return fail("cannot read the WAV file " + options.inputWavPath.string());
        input = ResampleWavData(*wav, options.sampleRate);
    }

    std::optional<EnvironmentOverride> appData;
    HeadlessPluginHost host;
    if (!options.userDataFolder.empty()) {
        appData.emplace("APPDATA", options.userDataFolder.string());
        host.SetUserDataDirectory(options.userDataFolder / "Tollhaven Guitar");
    }
    host.SetResourceRoot(options.resourceRoot);
    host.sampleRate = options.sampleRate;
    host.blockSize = options.blockSize;
    host.standalone = options.standalone;
    std::mutex outMutex;
    host.SetPostSink([&out, &outMutex](const std::string& text) {
        std::lock_guard lock(outMutex);
        out << text << '\n' << std::flush;
    });

    const ConsoleToStandardError console;
    PluginController controller(host);
    controller.Initialize();
    controller.PrepareToPlay(options.sampleRate, options.blockSize);
    AudioFeed feed(std::move(input), options.blockSize);

    const double samplesPerTick = options.sampleRate * kTickSeconds;
    double sampleDebt = 0.0;
    auto tick = [&] {
        sampleDebt += samplesPerTick;
        while (sampleDebt >= options.blockSize) {
            feed.Run(controller);
            sampleDebt -= options.blockSize;
        }
        host.PumpMessageThread();
        controller.ProcessTimerTick();
        host.PumpMessageThread();
    };

    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line.front() == '#')
            continue;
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
