#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace guitarfx {

struct ControllerDriverOptions {
    // Sandbox for every file the controller touches: the user-data root lies under it and the
    // host's application folder is its "Tollhaven Guitar". Empty: the process environment decides.
    std::filesystem::path userDataFolder;
    std::filesystem::path resourceRoot;
    // Fed to the input block after block, then silence, converted to the rate as it plays. Empty:
    // silence throughout.
    std::filesystem::path inputWavPath;
    double sampleRate = 48000.0;
    int blockSize = 256;
    bool standalone = true;
    // Ticks run after the last input line, so that deferred publication reaches the output.
    int finalTicks = 2;
};

// The command line without the program's name. False, with the reason in `error`, for an unknown
// argument, a missing value or a value out of range; a block size or tick count must be a whole
// number ("--block 1.5" is refused, as offline-render refuses it).
bool ParseControllerDriverArguments(const std::vector<std::string>& arguments, ControllerDriverOptions& options,
                                    std::string& error);

// Builds a controller on a headless host, initialises and prepares it, then reads one page message
// per input line and hands it to HandleMessage. After each message it runs the message-thread
// queue and one 16 ms tick, with the audio blocks of those 16 ms before the tick. Lines starting
// with "#" are comments; "@ticks N" runs N more ticks. Every outbound message is written to `out`
// as one line; the controller's console lines go to standard error. Returns the exit status.
int RunControllerDriver(const ControllerDriverOptions& options, std::istream& in, std::ostream& out,
                        std::string* error = nullptr);

} // namespace guitarfx
