// A preset archive read from the input bytes, as the factory import reads each archive file: the
// read either fails with a reason or yields contents the import can use as they are.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/targets/FuzzSupport.h"
#include "storage/PresetArchive.h"

using namespace guitarfx;

namespace {

// Archives deflate well; this keeps one run's memory bounded whatever an entry expands to.
constexpr std::size_t kMaxInputBytes = 1 << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInputBytes) {
        return -1;
    }
    const std::vector<std::uint8_t> bytes(data, data + size);
    std::string error = "not cleared";
    const auto contents = ReadPresetArchive("fuzz.tollhaven.presets", bytes, error);
    if (!contents) {
        GUITARFX_FUZZ_CHECK(!error.empty() && error != "not cleared");
        return 0;
    }
    GUITARFX_FUZZ_CHECK(error.empty());
    GUITARFX_FUZZ_CHECK(contents->presetFolders.is_array());
    for (const ArchiveResource& resource : contents->resources) {
        GUITARFX_FUZZ_CHECK(!resource.id.empty() && !resource.type.empty());
        GUITARFX_FUZZ_CHECK(IsSafeArchiveResourceName(resource.fileName));
    }
    for (const auto& blend : contents->blends) {
        GUITARFX_FUZZ_CHECK(blend.is_object());
    }
    return 0;
}
