#pragma once

#include <optional>

namespace guitarfx::testing {

// A forked child's word to its parent through a close-on-exec pipe: which of its steps failed and
// errno then. A child that execs or ends says nothing. The child's side makes async-signal-safe
// calls only, as a fork of a process with threads must.
class ForkReport {
public:
    struct Word {
        int step = 0;
        int error = 0;
    };

    ForkReport();
    ~ForkReport();
    ForkReport(const ForkReport&) = delete;
    ForkReport& operator=(const ForkReport&) = delete;

    // Whether the pipe is there (make it before the fork); errno says why not.
    bool Open() const { return readEnd >= 0; }

    // In the child.
    void Send(int step, int error) const;

    // In the parent, once forked: what the child said, or nothing when it exec'd or ended first.
    std::optional<Word> Receive();

private:
    int readEnd = -1;
    int writeEnd = -1;
};

} // namespace guitarfx::testing
