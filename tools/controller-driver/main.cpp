// controller-driver: the plugin controller without a window or an audio device.
//   controller-driver [--user-data DIR] [--resources DIR] [--wav FILE] [--rate HZ] [--block N]
//                     [--not-standalone] [--final-ticks N]  < messages.jsonl
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "ControllerDriver.h"

namespace {

// Asked for, the usage goes to standard output and the run succeeds; after a wrong command line it
// goes to standard error with status 2.
int Usage(bool asked = false) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: controller-driver [--user-data DIR] [--resources DIR] [--wav FILE] [--rate HZ]\n"
                 "                         [--block N] [--not-standalone] [--final-ticks N]\n"
                 "  reads one page message (JSON) per line from standard input, runs the 16 ms tick and\n"
                 "  the audio blocks of each tick (silence, or FILE then silence), and prints every\n"
                 "  outbound message as one line. \"@ticks N\" runs N ticks; \"#\" starts a comment.\n"
                 "  --user-data keeps every file the controller writes under DIR; a folder that a running\n"
                 "  application holds is refused.\n");
    return asked ? 0 : 2;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-h" || argument == "--help")
            return Usage(true);
    }
    guitarfx::ControllerDriverOptions options;
    std::string error;
    if (!guitarfx::ParseControllerDriverArguments(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        std::fprintf(stderr, "controller-driver: %s\n", error.c_str());
        return Usage();
    }
    // Its own stream on the standard output buffer: the run sends std::cout to standard error.
    std::ostream messages(std::cout.rdbuf());
    const int status = guitarfx::RunControllerDriver(options, std::cin, messages, &error);
    if (status != 0)
        std::fprintf(stderr, "controller-driver: %s\n", error.c_str());
    return status;
}
