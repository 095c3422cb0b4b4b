#pragma once

#include <optional>

#include "tests/support/NamespaceHelperProtocol.h"

namespace guitarfx::testing {

// The namespace helper's word to the test that started it, through a close-on-exec pipe whose
// write end the helper is given (WriteEnd, kept open in it under its number). A helper that execs
// or ends says nothing.
class HelperReport {
public:
    using Word = namespace_helper::Word;

    HelperReport();
    ~HelperReport();
    HelperReport(const HelperReport&) = delete;
    HelperReport& operator=(const HelperReport&) = delete;

    // Whether the pipe is there (make it before the helper starts); errno says why not.
    bool Open() const { return readEnd >= 0; }

    int WriteEnd() const { return writeEnd; }

    // Once the helper started: what it said, or nothing when it exec'd or ended first.
    std::optional<Word> Receive();

private:
    int readEnd = -1;
    int writeEnd = -1;
};

} // namespace guitarfx::testing
