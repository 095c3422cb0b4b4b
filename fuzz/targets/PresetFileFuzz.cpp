// LoadPresetFile on the input written to a file. A preset that loads must save and load back
// stably, and is then applied to a mixer slot and runs one block.
#include <cstdint>
#include <string>

#include "engine/PresetFile.h"
#include "engine/PresetJson.h"
#include "fuzz/targets/EngineTarget.h"

using namespace guitarfx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::kMaxDocumentBytes) {
        return -1;
    }
    const auto path = fuzz::WriteInputFile(data, size, "preset.json");
    const auto preset = LoadPresetFile(path);
    if (!preset) {
        return 0;
    }
    const auto savedPath = path.parent_path() / "saved.json";
    const auto saveAndLoad = [&](const Preset& value) {
        GUITARFX_FUZZ_CHECK(SavePresetFile(value, savedPath));
        const auto loaded = LoadPresetFile(savedPath);
        GUITARFX_FUZZ_CHECK(loaded.has_value());
        return SerializePreset(*loaded);
    };
    fuzz::CheckRewriteIsStable(*preset, DeserializePreset, saveAndLoad);
    fuzz::RunPreset(*preset);
    return 0;
}
