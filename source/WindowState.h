#pragma once

#include <filesystem>
#include <optional>

#include <juce_gui_basics/juce_gui_basics.h>

namespace guitarfx {

// The main window's size as "window-state.json" keeps it: the last bounds while not maximised,
// and whether it was maximised.
struct WindowState {
    int width = 1200;
    int height = 900;
    bool maximized = false;

    bool operator==(const WindowState&) const = default;
};

// data/v1/settings/ui/window-state.json under the user-data folder.
std::filesystem::path GetWindowStatePath(const std::filesystem::path& userDataFolder);

// The stored members over the defaults; a text that is not a JSON object gives the defaults.
WindowState ParseWindowState(const juce::String& text);

// ParseWindowState of the file; a missing or unreadable file gives the defaults.
WindowState LoadWindowState(const juce::File& file);

// The size the window opens with: limited to the display's user area (when there is one), then
// clamped to 1024..8192 by 768..8192, so a display narrower than 1024 still gets 1024.
WindowState FitWindowState(WindowState stored, std::optional<juce::Rectangle<int>> userArea);

// Multi-line JSON with "width", "height" and "maximized", in that order.
juce::String FormatWindowState(const WindowState& state);

// Creates the folder and replaces the file through a temporary file. False when it failed.
bool SaveWindowState(const juce::File& file, const WindowState& state);

} // namespace guitarfx
