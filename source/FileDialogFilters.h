#pragma once

#include <string>

#include "controller/IPluginHost.h"

namespace guitarfx {

// The filter of an open dialog of the given kind ("*.*" for an unknown kind).
std::string GetOpenDialogFilter(BrowseFileType type);

// The filter of a save dialog. Archives take theirs from the suggested name's extension, in any
// letter case, so the dialog shows the kind of file the page asked to write.
std::string GetSaveDialogFilter(BrowseFileType type, const std::string& suggestedName);

} // namespace guitarfx
