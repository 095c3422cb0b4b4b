#include "platform/QuitSignals.h"

#include <atomic>
#include <csignal>

namespace guitarfx {

namespace {

// Lock-free, so setting it is safe inside a signal handler.
std::atomic<bool> quitSignalled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void RecordQuitSignal(int) { quitSignalled.store(true); }

} // namespace

void InstallQuitSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = RecordQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

bool TakeQuitSignal() { return quitSignalled.exchange(false); }

} // namespace guitarfx
