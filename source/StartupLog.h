#pragma once

#include <ctime>
#include <filesystem>
#include <string>

#include <juce_core/juce_core.h>

namespace guitarfx {

// logs/tollhaven-startup.log in the application folder.
std::filesystem::path GetStartupLogFile();

// One log line: the local time as "%Y-%m-%d %H:%M:%S", two blanks, the message, a line feed.
std::string FormatStartupLogLine(const std::tm& localTime, const std::string& message);

// Appends one line for `message` (UTF-8) to `file`, creating its folder. False when it could not
// be written; the line is then lost.
bool AppendStartupLogLine(const std::filesystem::path& file, const std::string& message);

// Appends the message to the start-up log and hands it, without time stamp, to JUCE's logger.
// Message thread only.
void WriteStartupLog(const juce::String& message);

} // namespace guitarfx
