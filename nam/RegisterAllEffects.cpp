/*
 * Fills the EffectRegistry with the built-in effects by plain function calls. The registration
 * functions come from the effects' own headers, except the splitter's, which is built here from an
 * EffectDefinition and a pass-through factory. Control runs straight down RegisterAllEffects with
 * no condition or return value, so a type can be looked up only after its call has run.
 */
#include "nam/RegisterAllEffects.h"

#include "effects/amp/BuiltinAmpEffect.h"
#include "effects/cab/SimpleCabEffect.h"
#include "effects/convolution/IRCabEffect.h"
#include "effects/convolution/IRReverbEffect.h"
#include "effects/delay/DelayEffect.h"
#include "effects/delay/DoublerEffect.h"
#include "effects/drive/DistortionEffect.h"
#include "effects/drive/FuzzEffect.h"
#include "effects/drive/OverdriveEffect.h"
#include "effects/dynamics/CompressorEffect.h"
#include "effects/dynamics/LimiterEffect.h"
#include "effects/dynamics/NoiseGateEffect.h"
#include "effects/eq/ParametricEQEffect.h"
#include "effects/modulation/AutoWahEffect.h"
#include "effects/modulation/ChorusEffect.h"
#include "effects/modulation/FlangerEffect.h"
#include "effects/modulation/PhaserEffect.h"
#include "effects/modulation/TremoloEffect.h"
#include "effects/pitch/AutoArpEffect.h"
#include "effects/pitch/OctaveEffect.h"
#include "effects/pitch/PitchShiftEffect.h"
#include "effects/pitch/StftTransposeEffect.h"
#include "effects/pitch/TransposeEffect.h"
#include "effects/reverb/AmbientReverbEffect.h"
#include "effects/reverb/ReverbEffect.h"
#include "effects/reverb/SpringReverbEffect.h"
#include "effects/synth/SynthSawEffect.h"
#include "effects/utility/GainEffect.h"
#include "effects/utility/MixerEffect.h"
#include "engine/EffectRegistry.h"
#include "nam/MultiModelNAMAmpEffect.h"
#include "nam/NAMAmpEffect.h"
#include "nam/OptimizedNAMAmpEffect.h"

namespace guitarfx {

namespace {

// The splitter has no effect header of its own, so its definition is put together here, local to
// this source file.
void RegisterSplitter() {
    EffectDefinition definition;
    // The registry key. Presets that hold this id depend on it staying the same, while the name
    // and description are display text.
    definition.type = "f5f2541b-fcea-4cfd-9e62-eeddf583ef4e";
    // The short id under which a preset can also refer to this type.
    definition.aliases = {"splitter"};
    definition.name = "Splitter";
    definition.category = "utility";
    definition.description = "Split signal into parallel branches";
    // The factory is handed over uncalled, so registering creates no processor.
    EffectRegistry::Instance().Register(definition.type, definition, MakePassthroughProcessor);
}

} // namespace

// Order: gain, splitter, mixer, then the effects in catalogue order (gate ... synth voice).
// A type not registered yet runs as a pass-through.
void RegisterAllEffects() {
    // A new effect needs its header included above and its call in this list. Naming each function
    // here also makes the linker pull in its object file when the effects are linked as static
    // libraries.
    RegisterGainEffect();
    RegisterSplitter();
    RegisterMixerEffect();
    RegisterNoiseGateEffect();
    RegisterCompressorEffects();
    RegisterLimiterEffect();
    RegisterOverdriveEffect();
    RegisterDistortionEffect();
    RegisterFuzzEffect();
    RegisterParametricEQEffect();
    RegisterBuiltinAmpEffect();
    RegisterNAMAmpEffect();
    RegisterOptimizedNAMAmpEffect();
    RegisterOptimizedNAMFXEffect();
    RegisterMultiModelNAMAmpEffect();
    RegisterIRCabEffect();
    RegisterSimpleCabEffect();
    RegisterDelayEffect();
    RegisterDoublerEffect();
    RegisterReverbEffect();
    RegisterSpringReverbEffect();
    RegisterIRReverbEffect();
    RegisterAmbientReverbEffect();
    RegisterPitchShiftEffect();
    RegisterTransposeEffect();
    RegisterStftTransposeEffect();
    RegisterChorusEffect();
    RegisterFlangerEffect();
    RegisterPhaserEffect();
    RegisterTremoloEffect();
    RegisterAutoWahEffect();
    RegisterOctaveEffect();
    RegisterAutoArpEffect();
    RegisterSynthSawEffect();
}

} // namespace guitarfx
