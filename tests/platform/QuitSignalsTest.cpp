#include "platform/QuitSignals.h"

#include <gtest/gtest.h>

#include <csignal>

namespace guitarfx {
namespace {

// Puts the process's own handlers back, so a signal after the test behaves as before.
class SavedSignalHandlers {
public:
    SavedSignalHandlers() {
        sigaction(SIGTERM, nullptr, &term);
        sigaction(SIGINT, nullptr, &interrupt);
    }
    ~SavedSignalHandlers() {
        sigaction(SIGTERM, &term, nullptr);
        sigaction(SIGINT, &interrupt, nullptr);
    }

private:
    struct sigaction term {};
    struct sigaction interrupt {};
};

TEST(QuitSignalsTest, TerminateAndInterruptAreRecordedOnceInsteadOfEndingTheProcess) {
    SavedSignalHandlers saved;
    InstallQuitSignalHandlers();
    TakeQuitSignal();
    EXPECT_FALSE(TakeQuitSignal());

    for (int signal : {SIGTERM, SIGINT}) {
        ASSERT_EQ(std::raise(signal), 0);
        EXPECT_TRUE(TakeQuitSignal()) << signal;
        EXPECT_FALSE(TakeQuitSignal()) << signal;
    }

    // Several before one look count as one request.
    std::raise(SIGTERM);
    std::raise(SIGTERM);
    EXPECT_TRUE(TakeQuitSignal());
    EXPECT_FALSE(TakeQuitSignal());
}

} // namespace
} // namespace guitarfx
