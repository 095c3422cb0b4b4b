#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/PluginController.h"
#include "engine/PathText.h"
#include "practice/RiffLibraryIndex.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/AllocationCounter.h"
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
    // What was posted about riffs, without the tick's diagnostics.
    std::vector<nlohmann::json> RiffMessages() const {
        std::vector<nlohmann::json> found;
        for (nlohmann::json& message : sandbox.host.Messages()) {
            if (message.value("type", std::string()).rfind("riff", 0) == 0)
                found.push_back(std::move(message));
        }
        return found;
    }
    std::vector<std::string> ReplyTypes() const { return sandbox.host.MessageTypes(); }
    nlohmann::json Last(const std::string& type) const {
        const auto found = sandbox.host.MessagesOfType(type);
        return found.empty() ? nlohmann::json() : found.back();
    }
    nlohmann::json Library() {
        Send({{"type", "getRiffLibrary"}});
        return Last("riffLibraryState")["library"];
    }

    // Plays blocks of the given samples (right null: mono input) and runs the tick after each, as the
    // editor's timer would between blocks. The number of blocks the controller processed.
    int Play(const std::vector<float>& left, const std::vector<float>* right, int blocks = 1) {
        const int blockSize = static_cast<int>(left.size());
        if (preparedBlockSize != blockSize) {
            controller.PrepareToPlay(sandbox.host.sampleRate, blockSize);
            preparedBlockSize = blockSize;
        }
        std::vector<float> inLeft(left.size()), inRight(left.size()), outLeft(left.size()), outRight(left.size());
        int processed = 0;
        for (int block = 0; block < blocks; ++block) {
            std::copy(left.begin(), left.end(), inLeft.begin());
            if (right != nullptr)
                std::copy(right->begin(), right->end(), inRight.begin());
            bool done = false;
            {
                AllocationScope scope;
                done = controller.ProcessBlock({inLeft.data(), right != nullptr ? inRight.data() : nullptr},
                                               {outLeft.data(), outRight.data()}, blockSize);
                blockAllocations += scope.Count() + scope.Frees();
            }
            processed += done ? 1 : 0;
            controller.ProcessTimerTick();
        }
        return processed;
    }
    // Stereo blocks of one value.
    int PlayLevel(float level, int blockSize, int blocks) {
        const std::vector<float> samples(static_cast<std::size_t>(blockSize), level);
        return Play(samples, &samples, blocks);
    }
    nlohmann::json Capture() {
        Send({{"type", "getRiffLibrary"}});
        return Last("riffLibraryState")["capture"];
    }

    ControllerSandbox sandbox;
    PluginController controller{sandbox.host};
    int preparedBlockSize = 0;
    // Allocations and frees made inside ProcessBlock, summed over every played block.
    std::size_t blockAllocations = 0;
};

inline nlohmann::json RiffError(const std::string& detail, const char* message = "Riff Library") {
    return {{"type", "error"}, {"message", message}, {"detail", detail}};
}

} // namespace guitarfx::testing
