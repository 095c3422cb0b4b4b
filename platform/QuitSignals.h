#pragma once

namespace guitarfx {

// The desktop's request to end the program arrives here as a signal (SIGTERM at log-off or from
// a process manager, SIGINT from the terminal), not as a message. The handler only records it;
// the application polls and quits in its own orderly way, saving what it must.

// Installs the handlers for SIGTERM and SIGINT (replacing earlier ones).
void InstallQuitSignalHandlers();

// True once for every burst of quit signals since the last call. Any thread; lock-free.
bool TakeQuitSignal();

} // namespace guitarfx
