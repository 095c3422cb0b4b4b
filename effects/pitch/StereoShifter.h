#pragma once

#include <cstdint>
#include <vector>

#include "effects/pitch/SpectralStretcher.h"
#include "engine/EffectProcessor.h"

namespace guitarfx::detail {

// The shared body of the pitch shift and transpose effects: one stereo spectral engine, its wet
// buffers and a silent input for a missing channel, and the wet/dry blend.
class StereoShifter {
public:
    // Configures the engine for the rate (frames of 0.1 s, hop 0.04 s) and sizes the buffers to
    // maxBlockSize. A rate the engine cannot run, or a block size below 1, leaves it unprepared and
    // returns false. Allocates; not on the audio thread.
    bool Prepare(double sampleRate, int maxBlockSize);
    bool IsPrepared() const { return prepared; }
    int Capacity() const { return static_cast<int>(wetLeft.size()); }

    void SetShift(float semitones, float tonalityLimit) { stretcher.SetTransposeSemitones(semitones, tonalityLimit); }
    // Clears the engine's signal history (when prepared).
    void Reset();
    // The owner passed a block through untouched: the engine did not hear it, so the next processed
    // block starts from cleared history instead of replaying audio from before the bypass.
    void NoteBypassed() { resumeAfterBypass = true; }

    // Audio thread. n must not exceed Capacity(). out = mix × shifted + (1 − mix) × dry; a missing
    // input channel counts as silence and a missing output channel is skipped.
    void Process(const ChannelPair& input, const ChannelPair& output, int n, double mix);
    // Audio thread: runs the engine over n samples (at most Capacity()) and leaves the shifted
    // channels in WetLeft() and WetRight(), for owners that blend them their own way. Returns the
    // number of samples shifted (0 when unprepared).
    int Shift(const ChannelPair& input, int n);
    const float* WetLeft() const { return wetLeft.data(); }
    const float* WetRight() const { return wetRight.data(); }

    int LatencySamples() const { return prepared ? stretcher.LatencySamples() : 0; }
    void SeedRandom(std::uint32_t seed) { stretcher.SeedRandom(seed); }

private:
    SpectralStretcher stretcher;
    std::vector<float> wetLeft;
    std::vector<float> wetRight;
    std::vector<float> silence;
    bool prepared = false;
    bool resumeAfterBypass = false;
};

// Copies each channel whose input and output both exist; the bypass of the pitch effects.
void CopyPresentChannels(const ChannelPair& input, const ChannelPair& output, int n);

// The pair advanced by offset samples (absent channels stay absent).
ChannelPair OffsetPair(const ChannelPair& pair, int offset);

} // namespace guitarfx::detail
