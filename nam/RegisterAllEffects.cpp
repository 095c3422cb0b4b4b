#include "nam/RegisterAllEffects.h"

#include "effects/convolution/IRCabEffect.h"
#include "effects/convolution/IRReverbEffect.h"
#include "effects/dynamics/CompressorEffect.h"
#include "effects/dynamics/LimiterEffect.h"
#include "effects/dynamics/NoiseGateEffect.h"
#include "effects/pitch/StftTransposeEffect.h"
#include "engine/EffectRegistry.h"

namespace guitarfx {

namespace {

void RegisterSplitter() {
    EffectDefinition definition;
    definition.type = "f5f2541b-fcea-4cfd-9e62-eeddf583ef4e";
    definition.aliases = {"splitter"};
    definition.name = "Splitter";
    definition.category = "utility";
    definition.description = "Split signal into parallel branches";
    EffectRegistry::Instance().Register(definition.type, definition, MakePassthroughProcessor);
}

} // namespace

// Order: gain, splitter, mixer, then the effects in catalogue order (gate ... synth voice).
// A type not registered yet runs as a pass-through.
void RegisterAllEffects() {
    RegisterSplitter();
    RegisterNoiseGateEffect();
    RegisterCompressorEffects();
    RegisterLimiterEffect();
    RegisterIRCabEffect();
    RegisterIRReverbEffect();
    RegisterStftTransposeEffect();
}

} // namespace guitarfx
