#include "storage/BinaryFile.h"

#include <fstream>

namespace guitarfx {

bool WriteBinaryFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    try {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out.is_open()) {
            return false;
        }
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // The last buffered bytes only reach the disk on close, so its failure counts too.
        out.close();
        return !out.fail();
    } catch (...) {
        return false;
    }
}

} // namespace guitarfx
