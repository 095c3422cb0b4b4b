// controller-driver: the plugin controller without a window or an audio device.
//   controller-driver [--user-data DIR] [--resources DIR] [--wav FILE] [--rate HZ] [--block N]
//                     [--not-standalone] [--final-ticks N]  < messages.jsonl
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "ControllerDriver.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: controller-driver [--user-data DIR] [--resources DIR] [--wav FILE] [--rate HZ]\n"
                 "                         [--block N] [--not-standalone] [--final-ticks N]\n"
                 "  reads one page message (JSON) per line from standard input, runs the 16 ms tick and\n"
                 "  the audio blocks of each tick (silence, or FILE then silence), and prints every\n"
                 "  outbound message as one line. \"@ticks N\" runs N ticks; \"#\" starts a comment.\n"
                 "  --user-data keeps every file the controller writes under DIR.\n");
    return 2;
}

bool ParseNumber(const char* text, double low, double high, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && value >= low && value <= high;
}

} // namespace

int main(int argc, char** argv) {
    guitarfx::ControllerDriverOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        double number = 0.0;
        if (argument == "--user-data" && hasValue) {
            options.userDataFolder = argv[++i];
        } else if (argument == "--resources" && hasValue) {
            options.resourceRoot = argv[++i];
        } else if (argument == "--wav" && hasValue) {
            options.inputWavPath = argv[++i];
        } else if (argument == "--rate" && hasValue && ParseNumber(argv[++i], 8000.0, 768000.0, number)) {
            options.sampleRate = number;
        } else if (argument == "--block" && hasValue && ParseNumber(argv[++i], 1.0, 65536.0, number)) {
            options.blockSize = static_cast<int>(number);
        } else if (argument == "--final-ticks" && hasValue && ParseNumber(argv[++i], 0.0, 100000.0, number)) {
            options.finalTicks = static_cast<int>(number);
        } else if (argument == "--not-standalone") {
            options.standalone = false;
        } else {
            return Usage();
        }
    }
    std::string error;
    // Its own stream on the standard output buffer: the run sends std::cout to standard error.
    std::ostream messages(std::cout.rdbuf());
    const int status = guitarfx::RunControllerDriver(options, std::cin, messages, &error);
    if (status != 0)
        std::fprintf(stderr, "controller-driver: %s\n", error.c_str());
    return status;
}
