// A composite effect definition read from the input. One that reads must write and read back to
// the same JSON; it is then run as one node: built, its exposed parameters set, one block.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "engine/CompositeEffectDefinition.h"
#include "engine/CompositeEffectProcessor.h"
#include "fuzz/targets/RunGraph.h"

using namespace guitarfx;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxInputBytes = 256 * 1024;

std::optional<CompositeEffectDefinition> Read(const json& document) {
    try {
        CompositeEffectDefinition definition;
        from_json(document, definition);
        return definition;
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
    const auto definition = Read(document);
    if (!definition) {
        return 0;
    }
    json written;
    to_json(written, *definition);
    const auto again = Read(written);
    GUITARFX_FUZZ_CHECK(again.has_value());
    json rewritten;
    to_json(rewritten, *again);
    GUITARFX_FUZZ_CHECK(rewritten == written);

    if (!fuzz::SmallEnoughToRun(definition->innerGraph)) {
        return 0;
    }
    const auto processor = CompositeEffectProcessor::Create(*definition);
    if (!processor) {
        return 0;
    }
    processor->Prepare(fuzz::kSampleRate, fuzz::kBlockSize);
    for (const auto& parameter : definition->exposedParams) {
        processor->SetParameter(parameter.paramId, parameter.maxValue);
    }
    fuzz::TestBlock block;
    processor->Process(&block.input, &block.output, fuzz::kBlockSize);
    return 0;
}
