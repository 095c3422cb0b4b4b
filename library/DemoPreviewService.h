#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/AudioHoldMutex.h"
#include "engine/EffectProcessor.h"
#include "engine/MultiPresetMixer.h"
#include "engine/SignalPathTest.h"
#include "library/DemoAudioClip.h"

namespace guitarfx {

// Plays one decoded clip into the live input, ahead of the presets, so that it is heard through
// the current tone together with whatever is played. One clip at a time.
//
// Threads: StartPreview, StopPreview and PollCompletion on the message thread, without the
// controller mutex held (the first two take it for the hand-over); Render and IsPlaying on the
// audio thread inside the block, which holds that mutex. A clip is decoded outside the mutex and
// never freed on the audio thread: the service keeps its own reference for as long as a block can
// read the clip.
class DemoPreviewService {
public:
    using DemoAudioBuffer = guitarfx::DemoAudioBuffer;
    using ErrorSink = std::function<void(const std::string& message, const std::string& detail)>;
    using PageSender = std::function<void(const std::string& json)>;
    // The device rate the clip is resampled to when it starts.
    using SampleRateSource = std::function<double()>;

    DemoPreviewService(SampleRateSource sampleRate, MultiPresetMixer* mixer, AudioHoldMutex* controllerMutex,
                       const SignalPathTest* signalPathTest, ErrorSink errorSink, PageSender pageSender);

    // Decodes the "previewDemoAudio" request and starts it, replacing any clip; "previewStarted",
    // or an "error" with the clip that played before left playing. True when it started.
    bool StartPreview(const nlohmann::json& request);
    // The hand-over of a prepared clip: resets the effects' tails and plays it from its start.
    void StartClip(std::shared_ptr<const DemoAudioBuffer> clip);
    // Ends the clip at once; "previewStopped", with its id and title when one was held.
    void StopPreview();
    // Adds the next samples of the clip into the block's input; a mono clip goes into both sides.
    // Allocates and frees nothing.
    void Render(ChannelPair& input, int numSamples);
    // Every tick: "previewComplete" once for a clip that has played to its end.
    void PollCompletion();
    bool IsPlaying() const { return playing.load(std::memory_order_acquire); }

private:
    void Send(const char* type, const DemoAudioBuffer* clip) const;

    SampleRateSource sampleRate;
    MultiPresetMixer* mixer;
    AudioHoldMutex* controllerMutex;
    const SignalPathTest* signalPathTest;
    ErrorSink errorSink;
    PageSender pageSender;
    // Stored and exchanged only under the controller mutex, so that the reference a block loads is
    // never the last one.
    std::atomic<std::shared_ptr<const DemoAudioBuffer>> buffer;
    std::uint64_t position = 0; // set under the controller mutex, advanced by the block
    std::atomic<bool> playing{false};
};

} // namespace guitarfx
