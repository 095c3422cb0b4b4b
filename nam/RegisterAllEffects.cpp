#include "nam/RegisterAllEffects.h"

#include "effects/delay/DelayEffect.h"
#include "effects/delay/DoublerEffect.h"
#include "effects/modulation/AutoWahEffect.h"
#include "effects/modulation/ChorusEffect.h"
#include "effects/modulation/FlangerEffect.h"
#include "effects/modulation/PhaserEffect.h"
#include "effects/modulation/TremoloEffect.h"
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
    RegisterDelayEffect();
    RegisterDoublerEffect();
    RegisterChorusEffect();
    RegisterFlangerEffect();
    RegisterPhaserEffect();
    RegisterTremoloEffect();
    RegisterAutoWahEffect();
}

} // namespace guitarfx
