/*
 * Turns the window's size into JSON text and back, and fits a stored size to a display. Loading
 * does not check ranges: the numbers it returns may be negative or huge until FitWindowState has
 * limited them, so that call belongs between loading and using the size.
 */
#include "source/WindowState.h"

#include <algorithm>
#include <cmath>

namespace guitarfx {

namespace {

constexpr int kMinimumWidth = 1024;
constexpr int kMinimumHeight = 768;
constexpr int kMaximumSize = 8192;

// A stored number as an int; a huge or non-finite value must not overflow the conversion.
int ReadSize(const juce::var& value, int fallback) {
    // JUCE converts other kinds too: a text such as "abc" becomes 0, not the fallback.
    const auto number = static_cast<double>(value);
    if (!std::isfinite(number)) {
        return fallback;
    }
    // One billion fits a 32-bit int; fractions are cut off, so 1200.9 gives 1200.
    return static_cast<int>(std::clamp(number, -1.0e9, 1.0e9));
}

} // namespace

std::filesystem::path GetWindowStatePath(const std::filesystem::path& userDataFolder) {
    return userDataFolder / "data" / "v1" / "settings" / "ui" / "window-state.json";
}

WindowState ParseWindowState(const juce::String& text) {
    WindowState state;
    const auto parsed = juce::JSON::parse(text);
    auto* object = parsed.getDynamicObject();
    if (!parsed.isObject() || object == nullptr) {
        return state;
    }
    if (object->hasProperty("width")) {
        state.width = ReadSize(object->getProperty("width"), state.width);
    }
    if (object->hasProperty("height")) {
        state.height = ReadSize(object->getProperty("height"), state.height);
    }
    if (object->hasProperty("maximized")) {
        state.maximized = static_cast<bool>(object->getProperty("maximized"));
    }
    return state;
}

WindowState LoadWindowState(const juce::File& file) {
    if (file == juce::File() || !file.existsAsFile()) {
        return {};
    }
    return ParseWindowState(file.loadFileAsString());
}

WindowState FitWindowState(WindowState stored, std::optional<juce::Rectangle<int>> userArea) {
    if (userArea) {
        stored.width = std::min(stored.width, userArea->getWidth());
        stored.height = std::min(stored.height, userArea->getHeight());
    }
    // The minimum is applied after the display's limit and therefore wins: 3000 by 2000 on a 1920
    // by 700 area becomes 1920 by 700, then 1920 by 768.
    stored.width = std::clamp(stored.width, kMinimumWidth, kMaximumSize);
    stored.height = std::clamp(stored.height, kMinimumHeight, kMaximumSize);
    return stored;
}

juce::String FormatWindowState(const WindowState& state) {
    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty("width", state.width);
    object->setProperty("height", state.height);
    object->setProperty("maximized", state.maximized);
    // The var takes over the reference-counted object, so the unique_ptr must let go of it or it
    // would be deleted twice.
    return juce::JSON::toString(juce::var(object.release()));
}

bool SaveWindowState(const juce::File& file, const WindowState& state) {
    if (file == juce::File() || !file.getParentDirectory().createDirectory()) {
        return false;
    }
    return file.replaceWithText(FormatWindowState(state));
}

} // namespace guitarfx
