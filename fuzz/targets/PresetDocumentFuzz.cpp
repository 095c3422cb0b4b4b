// DeserializePreset on the input text. A preset that reads must write and read back stably, and
// is then applied to a mixer slot and runs one block.
#include <cstdint>
#include <string>

#include "engine/PresetJson.h"
#include "fuzz/targets/EngineTarget.h"

using namespace guitarfx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::kMaxDocumentBytes) {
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
