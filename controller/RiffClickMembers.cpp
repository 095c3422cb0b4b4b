#include "controller/PluginController.h"

namespace guitarfx {

// The capture click belongs to the metronome; until it exists a capture and a preview run silent.
void PluginController::ConfigureRiffClick(const RiffCaptureSettings&, bool) {}
void PluginController::ResetRiffClick(bool) {}

} // namespace guitarfx
