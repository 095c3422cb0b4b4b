#pragma once

#include <filesystem>

namespace guitarfx::testing {

// A fresh folder under the system temporary folder, removed with everything in it at scope end.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return path; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path / relative; }

private:
    std::filesystem::path path;
};

} // namespace guitarfx::testing
