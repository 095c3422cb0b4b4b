/*
 * Puts a shell script in place of a program and reads back what each run of it wrote. The
 * constructor makes the record folder and the script; every run leaves an .fds and an .args file
 * named after its shell's process id. Runs parses the finished pairs, and WaitForRuns polls Runs
 * until there are enough.
 */
#include "tests/support/RecordingProgram.h"

#include <algorithm>
#include <sstream>
#include <thread>

#include "tests/support/FileText.h"

namespace guitarfx::testing {

namespace fs = std::filesystem;

RecordingProgram::RecordingProgram(const fs::path& binFolder, const std::string& name)
    : records(binFolder / (name + ".runs")) {
    fs::create_directories(records);
    // The arguments NUL-separated, exactly as received. The descriptors are listed before any
    // redirection (the listing's own pipe shows as one more "pipe:" entry). The .args file
    // appears last, by rename, and marks the run as complete.
    const std::string script = "#!/bin/sh\n"
                               "out='" + records.string() + "'/$$\n"
                               "fds=$(find /proc/$$/fd -mindepth 1 -printf '%f %l\\n')\n"
                               "printf '%s\\n' \"$fds\" > \"$out.fds\"\n"
                               "printf '%s\\0' \"$@\" > \"$out.args.part\"\n"
                               "mv \"$out.args.part\" \"$out.args\"\n";
    const fs::path program = binFolder / name;
    WriteFileText(program, script);
    // Without the execute permission the script could not be started by name.
    fs::permissions(program, fs::perms::owner_all);
}

std::vector<RecordingProgram::Run> RecordingProgram::Runs() const {
    std::vector<Run> runs;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(records, error)) {
        // The extension of "12.args.part" is ".part", so a run still being written is passed over.
        if (entry.path().extension() != ".args")
            continue;
        Run run;
        const std::string arguments = ReadFileText(entry.path());
        // Each NUL ends one argument, so empty ones survive: "a", NUL, NUL, "b", NUL gives "a", ""
        // and "b".
        for (std::size_t start = 0; start < arguments.size();) {
            const auto end = arguments.find('\0', start);
            run.arguments.push_back(arguments.substr(start, end - start));
            start = end == std::string::npos ? arguments.size() : end + 1;
        }
        // Already complete, as the script writes it before the rename.
        std::istringstream descriptors(ReadFileText(fs::path(entry.path()).replace_extension(".fds")));
        for (std::string line; std::getline(descriptors, line);)
            run.descriptors.push_back(line);
        runs.push_back(std::move(run));
    }
    return runs;
}

bool RecordingProgram::WaitForRuns(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Counted before the clock is read, so a count of 0 succeeds at once.
    while (Runs().size() < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace guitarfx::testing
