#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/types.h>

namespace guitarfx::testing {

// Sends SIGTERM, waits up to `grace` for the process to end, then kills it; always reaps it.
void StopChildProcess(pid_t pid, std::chrono::milliseconds grace);

// A display number no test serves, for runs that must have no display: with DISPLAY unset the
// window system falls back to ":0", which a private server of a test running alongside may hold.
inline constexpr const char* kUnservedDisplay = ":4095";

// A private X server on a free display number, stopped on every path. The server picks the
// number itself (-displayfd), so tests running side by side never race for one.
class XvfbServer {
public:
    static constexpr const char* kProgram = "/usr/bin/Xvfb";

    XvfbServer() = default;
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer();

    // False when the server did not start or never reported its display within 240 s.
    // `screen` is Xvfb's "WxHxD" of screen 0.
    bool Start(const std::string& screen = "1024x768x24");
    // ":<number>" once started.
    const std::string& Display() const { return display; }
    // What the server printed, for a failure message. Kept out of the test's output: looking for a
    // free display it reports every taken one ("server already running"), which is no fault.
    std::string Output() const;

private:
    pid_t pid = -1;
    std::string display;
    std::FILE* output = nullptr;
};

} // namespace guitarfx::testing
