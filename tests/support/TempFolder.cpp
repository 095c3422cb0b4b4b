/*
 * Claims a randomly named folder under the system temporary folder for the object's lifetime and
 * deletes the tree at the end.
 */
#include "tests/support/TempFolder.h"

#include <random>
#include <string>
#include <system_error>

namespace guitarfx::testing {

TempFolder::TempFolder() {
    std::random_device device;
    std::mt19937_64 generator(device());
    for (;;) {
        path = std::filesystem::temp_directory_path() / ("guitarfx-test-" + std::to_string(generator()));
        // False means the name already exists, so another is drawn.
        if (std::filesystem::create_directory(path)) {
            break;
        }
    }
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

} // namespace guitarfx::testing
