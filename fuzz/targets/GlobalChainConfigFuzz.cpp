// The global chain configuration read from the input. One that reads must write and read back
// stably; the mixer then installs it, rebuilds its chains and runs one block, or refuses it.
#include <cstdint>

#include "engine/GlobalChainConfig.h"
#include "fuzz/targets/EngineTarget.h"

using namespace guitarfx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::RunJsonDocument<GlobalChainConfig>(data, size, [](const GlobalChainConfig& config) {
        if (!fuzz::SmallEnoughToRun(config.preChainGraph) || !fuzz::SmallEnoughToRun(config.postChainGraph)) {
            return;
        }
        // A configuration that reads but cannot be built is refused and the running chain stays.
        MultiPresetMixer& mixer = fuzz::SharedMixer();
        if (fuzz::RunRefusable([&] { mixer.SetGlobalChainConfig(config); })) {
            fuzz::ProcessMixerBlock();
            mixer.SetGlobalChainConfig(GlobalChainConfig{});
        }
    });
}
