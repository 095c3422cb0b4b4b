#include "storage/SessionLog.h"

#include <chrono>
#include <ctime>
#include <string>

#include "platform/AtomicFileWriter.h"
#include "storage/FileUtilities.h"

namespace guitarfx {

namespace fs = std::filesystem;

fs::path GetSessionLogPath(const fs::path& userDataRoot) { return userDataRoot / "logs" / "session-log.txt"; }

void AppendSessionLog(const fs::path& userDataRoot, std::string_view text) {
    if (text.empty()) {
        return;
    }
    const fs::path path = GetSessionLogPath(userDataRoot);
    EnsureDirectory(path.parent_path());
    std::string line = FormatLocalTimestamp();
    line += ' ';
    line += text;
    line += '\n';
    AppendToFile(path, line);
}

std::string FormatLocalTimestamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

} // namespace guitarfx
