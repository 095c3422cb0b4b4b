#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace guitarfx::testing {

// A stand-in for a program the code under test starts (xdg-open, say): a script under `name` in
// `binFolder`, for that folder to go first on PATH. Each run writes down its arguments and the
// descriptors it was given, then ends; it runs nothing else.
class RecordingProgram {
public:
    struct Run {
        std::vector<std::string> arguments;
        // "<number> <target>" for each open descriptor, as /proc shows it.
        std::vector<std::string> descriptors;
    };

    RecordingProgram(const std::filesystem::path& binFolder, const std::string& name);

    // The runs that have finished writing, in no particular order.
    std::vector<Run> Runs() const;
    // Waits (bounded) until at least `count` runs have been written; false on time-out.
    bool WaitForRuns(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    std::filesystem::path records;
};

} // namespace guitarfx::testing
