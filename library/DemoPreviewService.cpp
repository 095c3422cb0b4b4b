#include "library/DemoPreviewService.h"

#include <algorithm>
#include <utility>

namespace guitarfx {

DemoPreviewService::DemoPreviewService(SampleRateSource rate, MultiPresetMixer* presetMixer, AudioHoldMutex* mutex,
                                       const SignalPathTest* test, ErrorSink errors, PageSender sender)
    : sampleRate(std::move(rate)),
      mixer(presetMixer),
      controllerMutex(mutex),
      signalPathTest(test),
      errorSink(std::move(errors)),
      pageSender(std::move(sender)) {}

bool DemoPreviewService::StartPreview(const nlohmann::json& request) {
    const auto refuse = [this](const std::string& detail) { errorSink("Demo preview unavailable", detail); };
    if (signalPathTest != nullptr && signalPathTest->IsActive()) {
        refuse("Signal path test is currently running");
        return false;
    }
    DemoAudioClipResult prepared = PrepareDemoAudioBuffer(request, sampleRate());
    if (!prepared.buffer) {
        refuse(prepared.errorDetail);
        return false;
    }
    StartClip(std::move(prepared.buffer));
    return true;
}

void DemoPreviewService::StartClip(std::shared_ptr<const DemoAudioBuffer> clip) {
    if (!clip)
        return;
    std::shared_ptr<const DemoAudioBuffer> replaced = clip;
    {
        std::lock_guard lock(*controllerMutex);
        // No delay repeats or reverb tail of earlier audio under the clip.
        if (mixer != nullptr)
            mixer->Reset();
        position = 0;
        replaced = buffer.exchange(std::move(replaced));
        playing.store(true, std::memory_order_release);
    }
    // A replaced clip ends without a message and is freed here.
    replaced.reset();
    Send("previewStarted", clip.get());
}

void DemoPreviewService::StopPreview() {
    playing.store(false, std::memory_order_release);
    std::shared_ptr<const DemoAudioBuffer> held;
    {
        // A block may hold its own copy of the clip; under the mutex none does.
        std::lock_guard lock(*controllerMutex);
        held = buffer.exchange(nullptr);
    }
    Send("previewStopped", held.get());
}

void DemoPreviewService::Render(ChannelPair& input, int numSamples) {
    if (!playing.load(std::memory_order_acquire))
        return;
    std::shared_ptr<const DemoAudioBuffer> clip = buffer.load();
    if (!clip || clip->channels.empty() || input.left == nullptr)
        return;
    const std::vector<float>& first = clip->channels[0];
    const std::vector<float>& second = clip->channels.size() > 1 ? clip->channels[1] : first;
    const std::uint64_t length = std::min(first.size(), second.size());
    const int count = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(numSamples, 0)),
                                                                length - std::min(position, length)));
    for (int j = 0; j < count; ++j, ++position) {
        input.left[j] += first[position];
        if (input.right != nullptr)
            input.right[j] += second[position];
    }
    const bool finished = position >= length;
    // Our copy goes before `playing` falls, so that once the tick sees the clip finished no block
    // holds it any more and the tick can drop it.
    clip.reset();
    if (finished)
        playing.store(false, std::memory_order_release);
}

void DemoPreviewService::PollCompletion() {
    if (playing.load(std::memory_order_acquire))
        return;
    // Finished: no block reads the clip any more (Render returns before loading it), so it can be
    // taken out and freed here without the mutex.
    std::shared_ptr<const DemoAudioBuffer> finished = buffer.exchange(nullptr);
    if (finished)
        Send("previewComplete", finished.get());
}

void DemoPreviewService::Send(const char* type, const DemoAudioBuffer* clip) const {
    nlohmann::json message = {{"type", type}};
    if (clip != nullptr) {
        message["id"] = clip->id;
        message["title"] = clip->title;
    }
    pageSender(message.dump());
}

} // namespace guitarfx
