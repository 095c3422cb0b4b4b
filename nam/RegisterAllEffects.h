#pragma once

namespace guitarfx {

// Registers every built-in effect definition. Called once at start-up, before any preset is read
// (the preset reader resolves short type ids through the registry). It lives here, above the
// effect libraries, because it is the lowest place that sees every effect.
void RegisterAllEffects();

} // namespace guitarfx
