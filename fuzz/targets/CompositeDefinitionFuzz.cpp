// A composite effect definition read from the input. One that reads must write and read back
// stably; it is then registered as the library does and run as one node: built, its exposed
// parameters set, one block.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "engine/CompositeEffectDefinition.h"
#include "engine/CompositeEffectLibrary.h"
#include "engine/CompositeEffectProcessor.h"
#include "engine/EffectRegistry.h"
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
    fuzz::CheckRewriteIsStable(*definition, Read, [](const auto& value) {
        json written;
        to_json(written, value);
        return written;
    });

    if (!fuzz::SmallEnoughToRun(definition->innerGraph)) {
        return 0;
    }
    // As the library does: a usable definition becomes an effect type, so an inner node may name
    // it again (a cycle the processor must refuse); the library's end takes it out again.
    CompositeEffectLibrary library;
    library.AddOrUpdateDefinition(*definition);
    const auto processor = definition->IsUsable() ? EffectRegistry::Instance().CreateProcessor(definition->RegistryKey())
                                                  : CompositeEffectProcessor::Create(*definition);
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
