#pragma once

#include <optional>
#include <string_view>

namespace guitarfx {

// The controller's handler groups, in the order a page message is offered to them.
enum class MessageGroup {
    Queries,
    Settings,
    Parameters,
    Presets,
    SignalPath,
    Audio,
    Library,
};

// The group of an inbound page message type (exact, case-sensitive), or none for a type the page
// does not send.
std::optional<MessageGroup> FindMessageGroup(std::string_view type);

} // namespace guitarfx
