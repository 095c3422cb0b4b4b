#pragma once

#include <functional>

namespace guitarfx {

// What one quit request does, as steps, so the order can be checked without an application.
struct QuitSteps {
    std::function<void()> savePluginState;   // empty when there is no main window
    std::function<int()> dismissModalComponents;  // returns how many were open
    std::function<void()> retryLater;
    std::function<void()> quit;
};

// Saves the processor state, then dismisses every modal component; when there was one, asks for
// the request to be repeated later instead of quitting, so a dialog's own close finishes first.
// True when it quit.
bool RunQuitRequest(const QuitSteps& steps);

// Dismisses every modal component (each with result 0) and returns how many were open.
// Message thread only.
int DismissModalComponents();

// How long a quit request waits for dismissed dialogs before it is repeated.
constexpr int kQuitRetryMilliseconds = 100;

} // namespace guitarfx
