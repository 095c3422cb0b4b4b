#include "tests/support/ForkReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace guitarfx::testing {

ForkReport::ForkReport() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        readEnd = ends[0];
        writeEnd = ends[1];
    }
}

ForkReport::~ForkReport() {
    for (const int end : {readEnd, writeEnd}) {
        if (end >= 0) {
            ::close(end);
        }
    }
}

void ForkReport::Send(int step, int error) const {
    const Word word{step, error};
    // Smaller than PIPE_BUF: written whole or not at all.
    while (::write(writeEnd, &word, sizeof word) < 0 && errno == EINTR) {
    }
}

std::optional<ForkReport::Word> ForkReport::Receive() {
    // Our copy of the write end would keep the read from ever seeing the child's end.
    if (writeEnd >= 0) {
        ::close(writeEnd);
        writeEnd = -1;
    }
    Word word;
    ssize_t got = 0;
    do {
        got = ::read(readEnd, &word, sizeof word);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof word)) {
        return std::nullopt;
    }
    return word;
}

} // namespace guitarfx::testing
