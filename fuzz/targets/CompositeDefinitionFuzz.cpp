// A composite effect definition read from the input. One that reads must write and read back
// stably; it is then registered as the library does and run as one node: built, its exposed
// parameters set, one block.
#include <cstdint>

#include "engine/CompositeEffectDefinition.h"
#include "engine/CompositeEffectLibrary.h"
#include "engine/CompositeEffectProcessor.h"
#include "engine/EffectRegistry.h"
#include "fuzz/targets/EngineTarget.h"

using namespace guitarfx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::RunJsonDocument<CompositeEffectDefinition>(data, size, [](const CompositeEffectDefinition& definition) {
        if (!fuzz::SmallEnoughToRun(definition.innerGraph)) {
            return;
        }
        // A usable definition becomes an effect type, so an inner node may name it again (a cycle
        // the processor must refuse); the library's end takes it out again.
        CompositeEffectLibrary library;
        library.AddOrUpdateDefinition(definition);
        const auto processor = definition.IsUsable()
                                   ? EffectRegistry::Instance().CreateProcessor(definition.RegistryKey())
                                   : CompositeEffectProcessor::Create(definition);
        if (!processor) {
            return;
        }
        processor->Prepare(fuzz::kSampleRate, fuzz::kBlockSize);
        for (const auto& parameter : definition.exposedParams) {
            processor->SetParameter(parameter.paramId, parameter.maxValue);
        }
        fuzz::TestBlock block;
        processor->Process(&block.input, &block.output, fuzz::kBlockSize);
    });
}
