#include "controller/PluginController.h"

#include <iostream>
#include <utility>

#include "platform/JsonNesting.h"

namespace guitarfx {

namespace {

// A page message comes from a page that is there: its replies are posted at once, also before
// that page reported "uiReady".
class PageMessageScope {
public:
    explicit PageMessageScope(bool& target) : flag(target), outer(std::exchange(target, true)) {}
    ~PageMessageScope() { flag = outer; }
    PageMessageScope(const PageMessageScope&) = delete;
    PageMessageScope& operator=(const PageMessageScope&) = delete;

private:
    bool& flag;
    bool outer;
};

} // namespace

void PluginController::HandleMessage(const std::string& text) {
    const PageMessageScope scope(handlingPageMessage);
    lastDispatchedGroup.reset();
    // Handlers copy and write payload values, which recurses once per level: a message nested
    // deeper than any page sends is dropped before it is even parsed.
    if (IsTextNestedDeeperThan(text, kMaxJsonNesting)) {
        std::cerr << "[Plugin] Dropped a page message nested deeper than " << kMaxJsonNesting << " levels" << std::endl;
        return;
    }
    // Strict JSON, no exceptions: text that does not parse is dropped without a word.
    const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return;
    std::string type;
    if (const auto member = message.find("type"); member != message.end()) {
        if (!member->is_string())
            return;
        type = member->get<std::string>();
    }
    if (type.empty())
        return;

    using Handler = bool (PluginController::*)(const nlohmann::json&, const std::string&);
    static constexpr std::pair<MessageGroup, Handler> groups[] = {
        {MessageGroup::Queries, &PluginController::TryHandleQueryMessage},
        {MessageGroup::Settings, &PluginController::TryHandleSettingsMessage},
        {MessageGroup::Parameters, &PluginController::TryHandleParameterMessage},
        {MessageGroup::Presets, &PluginController::TryHandlePresetMessage},
        {MessageGroup::SignalPath, &PluginController::TryHandleSignalPathMessage},
        {MessageGroup::Audio, &PluginController::TryHandleAudioMessage},
        {MessageGroup::Library, &PluginController::TryHandleLibraryMessage},
    };
    // A handler reads its payload before it changes anything and undoes what a failed step
    // changed; what it throws ends the message with one error reply naming it.
    std::string reason;
    try {
        for (const auto& [group, handler] : groups) {
            if ((this->*handler)(message, type)) {
                lastDispatchedGroup = group;
                return;
            }
        }
        return;
    } catch (const std::exception& error) {
        reason = error.what();
    } catch (...) {
        reason = "unknown error";
    }
    lastDispatchedGroup = FindMessageGroup(type);
    SendError("Message \"" + type + "\" failed", reason);
}

} // namespace guitarfx
