#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace guitarfx::testing {

// A test's own connection to an X server, to find, measure, photograph and close the
// application's window from the outside, as a user or a window manager would.
class XDisplayProbe {
public:
    struct WindowInfo {
        unsigned long id = 0;
        int width = 0;
        int height = 0;
        bool mapped = false;
    };

    // Connect before the application starts, and stay connected: the window-manager atoms made
    // here must exist when it creates its window.
    explicit XDisplayProbe(const std::string& display);
    ~XDisplayProbe();
    XDisplayProbe(const XDisplayProbe&) = delete;
    XDisplayProbe& operator=(const XDisplayProbe&) = delete;

    bool Connected() const { return display != nullptr; }

    // The first mapped top-level window whose title is `title`.
    std::optional<WindowInfo> FindWindow(const std::string& title);

    // Asks the window to close (WM_DELETE_WINDOW), as the title bar's close button does.
    bool RequestClose(unsigned long window);

    // What the screen shows of the window (the whole screen for window 0): 8-bit RGB, row by row.
    struct Picture {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> rgb;

        // How many pixels are within `tolerance` of the colour (0xRRGGBB) in every channel.
        std::size_t CountNear(std::uint32_t colour, int tolerance = 0) const;
    };
    std::optional<Picture> Capture(unsigned long window = 0);

    // The same as an 8-bit RGB PNG.
    bool SaveScreenshot(const std::filesystem::path& file, unsigned long window = 0);

private:
    ::_XDisplay* display = nullptr;
};

} // namespace guitarfx::testing
