// DeserializePreset on the input text. A preset that reads must write and read back stably, and
// is then applied to a mixer slot and runs one block.
#include <cstdint>
#include <string>

#include "engine/PresetJson.h"
#include "fuzz/targets/RunGraph.h"

using namespace guitarfx;

namespace {

// Presets travel in page messages and archives; real ones are a few kilobytes.
constexpr std::size_t kMaxInputBytes = 256 * 1024;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SharedMixer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInputBytes) {
        return -1;
    }
    const auto preset = DeserializePreset(std::string(reinterpret_cast<const char*>(data), size));
    if (!preset) {
        return 0;
    }
    fuzz::CheckRewriteIsStable(*preset, DeserializePreset, SerializePreset);
    fuzz::RunPreset(*preset);
    return 0;
}
