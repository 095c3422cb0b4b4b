#include "tests/support/HelperReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace guitarfx::testing {

HelperReport::HelperReport() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        readEnd = ends[0];
        writeEnd = ends[1];
    }
}

HelperReport::~HelperReport() {
    for (const int end : {readEnd, writeEnd}) {
        if (end >= 0) {
            ::close(end);
        }
    }
}

std::optional<HelperReport::Word> HelperReport::Receive() {
    // Our copy of the write end would keep the read from ever seeing the helper's end.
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
