#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/PluginController.h"
#include "engine/PathText.h"
#include "storage/RiffLibraryIndex.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/FileText.h"

namespace guitarfx::testing {

// A started controller in a sandbox, with the page's messages sent as JSON and the replies read back.
struct RiffRig {
    explicit RiffRig(double sampleRate = 48000.0) {
        sandbox.host.sampleRate = sampleRate;
        controller.Initialize();
    }

    std::filesystem::path Root() const { return controller.GetRiffLibraryRoot(); }
    std::filesystem::path IndexFile() const { return controller.GetRiffLibraryIndexPath(); }
    nlohmann::json StoredIndex() const { return nlohmann::json::parse(ReadFileText(IndexFile())); }

    // Sends one message after dropping what was posted before.
    void Send(const nlohmann::json& message) {
        sandbox.host.ClearPostedTexts();
        controller.HandleMessage(message.dump());
    }
    std::vector<nlohmann::json> Replies() const { return sandbox.host.Messages(); }
    std::vector<std::string> ReplyTypes() const { return sandbox.host.MessageTypes(); }
    nlohmann::json Last(const std::string& type) const {
        const auto found = sandbox.host.MessagesOfType(type);
        return found.empty() ? nlohmann::json() : found.back();
    }
    nlohmann::json Library() {
        Send({{"type", "getRiffLibrary"}});
        return Last("riffLibraryState")["library"];
    }

    ControllerSandbox sandbox;
    PluginController controller{sandbox.host};
};

inline nlohmann::json RiffError(const std::string& detail, const char* message = "Riff Library") {
    return {{"type", "error"}, {"message", message}, {"detail", detail}};
}

} // namespace guitarfx::testing
