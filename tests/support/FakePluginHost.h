#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/HeadlessPluginHost.h"

namespace guitarfx::testing {

// The controller's host in tests: everything of HeadlessPluginHost (recorded posts, a pumped
// message-thread queue, scripted dialogs, settable format and transport, counted notices), with
// the posted texts read back as JSON. Include only in programs that link the controller.
class FakePluginHost : public HeadlessPluginHost {
public:
    std::vector<nlohmann::json> Messages() const {
        std::vector<nlohmann::json> messages;
        for (const std::string& text : PostedTexts())
            messages.push_back(nlohmann::json::parse(text));
        return messages;
    }

    std::vector<std::string> MessageTypes() const {
        std::vector<std::string> types;
        for (const nlohmann::json& message : Messages())
            types.push_back(message.value("type", std::string()));
        return types;
    }

    std::vector<nlohmann::json> MessagesOfType(const std::string& type) const {
        std::vector<nlohmann::json> found;
        for (nlohmann::json& message : Messages()) {
            if (message.value("type", std::string()) == type)
                found.push_back(std::move(message));
        }
        return found;
    }
};

} // namespace guitarfx::testing
