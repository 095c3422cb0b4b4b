#pragma once

#include <string>

namespace guitarfx {

// The application's one way to open an outside link ("openUrl" from the page, a clicked web link,
// a new-window request): a checked http(s) URL goes to the user's browser through xdg-open, as
// one argument and without a shell. Refusals and failures are one line each in the start-up log.
// Message thread only.
void OpenOutsideUrl(const std::string& url);

} // namespace guitarfx
