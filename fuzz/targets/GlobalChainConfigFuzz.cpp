// The global chain configuration read from the input. One that reads must write and read back
// stably; the mixer then installs it, rebuilds its chains and runs one block.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "engine/GlobalChainConfig.h"
#include "fuzz/targets/RunGraph.h"

using namespace guitarfx;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxInputBytes = 256 * 1024;

std::optional<GlobalChainConfig> Read(const json& document) {
    try {
        GlobalChainConfig config;
        from_json(document, config);
        return config;
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SharedMixer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInputBytes) {
        return -1;
    }
    const json document = json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) {
        return 0;
    }
    const auto config = Read(document);
    if (!config) {
        return 0;
    }
    fuzz::CheckRewriteIsStable(*config, Read, [](const auto& value) {
        json written;
        to_json(written, value);
        return written;
    });

    if (!fuzz::SmallEnoughToRun(config->preChainGraph) || !fuzz::SmallEnoughToRun(config->postChainGraph)) {
        return 0;
    }
    MultiPresetMixer& mixer = fuzz::SharedMixer();
    mixer.SetGlobalChainConfig(*config);
    fuzz::ProcessMixerBlock();
    mixer.SetGlobalChainConfig(GlobalChainConfig{});
    return 0;
}
