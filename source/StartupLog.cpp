/*
 * Appends time-stamped lines to a log file that is opened and closed again for each message, so no
 * stream is held between calls.
 */
#include "source/StartupLog.h"

#include <array>
#include <fstream>
#include <system_error>

#include "source/ApplicationFolder.h"

namespace guitarfx {

std::filesystem::path GetStartupLogFile() {
    return GetApplicationFolder() / "logs" / "tollhaven-startup.log";
}

std::string FormatStartupLogLine(const std::tm& localTime, const std::string& message) {
    std::array<char, 32> stamp{};
    const auto length = std::strftime(stamp.data(), stamp.size(), "%Y-%m-%d %H:%M:%S", &localTime);
    // The stamp's 19 characters and terminator fit the 32; strftime returns 0 when they do not,
    // which would leave the stamp empty.
    std::string line(stamp.data(), length);
    line += "  ";
    line += message;
    line += '\n';
    return line;
}

bool AppendStartupLogLine(const std::filesystem::path& file, const std::string& message) {
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);

    std::ofstream out(file, std::ios::binary | std::ios::app);
    if (!out) {
        return false;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    out << FormatStartupLogLine(local, message);
    out.close();
    // Tested after the close, because buffered text may fail to reach the file only then.
    return static_cast<bool>(out);
}

void WriteStartupLog(const juce::String& message) {
    // The result is dropped: JUCE's logger gets the message even when the file cannot be written.
    AppendStartupLogLine(GetStartupLogFile(), message.toStdString());
    juce::Logger::writeToLog(message);
}

} // namespace guitarfx
