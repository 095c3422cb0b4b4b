/*
 * Runs a stereo echo through two circular sample lines that share one write index. Setters store
 * the settings and refresh the tone coefficients; Process loads them once per block, then for each
 * sample reads both lines, filters the echoes, feeds them back with the input and mixes the
 * output. Prepare sizes the lines and ends in Reset, and while the lines are empty Process has
 * nothing to run on. The parameter table pairs each plain setting with its member, and
 * registration builds the catalogue entry from the same rows.
 */
#include "effects/delay/DelayEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

#include "effects/dsp/FiniteSample.h"
#include "effects/dsp/ParameterRow.h"
#include "effects/modulation/TempoSync.h"
#include "engine/EffectRegistry.h"
#include "engine/Numeric.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

// Below this the clamp range 1 .. n − 2 of the read distance would be empty.
constexpr std::size_t kShortestLine = 4;

// One-pole low-pass (step a) then one-pole high-pass (factor b) on an echo.
float FilterEcho(float x, float a, float b, float& lowPass, float& highPassOutput, float& highPassInput) {
    lowPass += a * (x - lowPass);
    // Needs this stage's previous input and output, so both are overwritten only afterwards. On a
    // constant input lowPass − highPassInput is zero and h shrinks by the factor b per sample,
    // which keeps a steady offset from building up in the feedback loop.
    const float h = b * (lowPass + highPassOutput - highPassInput);
    highPassInput = lowPass;
    highPassOutput = h;
    return h;
}

// Accepts "timeMs" as a second name for the "time" row. The result refers either to the argument
// or to the static string, so the caller's key must outlive its use.
const std::string& TableKey(const std::string& key) {
    static const std::string time = "time";
    return key == "timeMs" ? time : key;
}

ParameterDescriptor Advanced(ParameterDescriptor row) {
    row.advanced = true;
    return row;
}

} // namespace

DelayEffect::DelayEffect() {
    // The row defaults go in first; applied later they would replace the 0.3 below with the row's
    // 0.4.
    Parameters().ApplyDefaults(*this);
    // A fresh echo starts below the page's default feedback; a node built from the catalogue is
    // sent the default anyway.
    feedback.Store(0.3);
}

void DelayEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    // 2.1 s holds 2000 ms + 50 ms spread + 20 ms modulation depth.
    std::size_t length = sampleRate > 0.0 ? static_cast<std::size_t>(sampleRate * 2.1) : 0;
    // A rate of 1 Hz gives 2 samples; such a line is dropped altogether, and Process tests for the
    // empty line.
    if (length < kShortestLine) {
        length = 0;
    }
    delayLineLeft.assign(length, 0.0f);
    delayLineRight.assign(length, 0.0f);
    // Must follow the resizing, because ComputeDistances caps both distances by the length of the
    // line.
    UpdateDelayTimes();
    UpdateToneFilters();
    Reset();
}

void DelayEffect::Reset() {
    std::fill(delayLineLeft.begin(), delayLineLeft.end(), 0.0f);
    std::fill(delayLineRight.begin(), delayLineRight.end(), 0.0f);
    writeIndex = 0;
    lowPassStateLeft = lowPassStateRight = 0.0f;
    highPassOutputLeft = highPassOutputRight = 0.0f;
    highPassInputLeft = highPassInputRight = 0.0f;
    lfoPhase = 0.0f;
    envelope = 0.0f;
}

double DelayEffect::GetEffectiveTimeMs() const {
    if (tempoSync.syncMode.Load() != 1) {
        return time.Load();
    }
    const double synced = ComputeTempoSyncedTimeMs(tempoSync.bpm.Load(), tempoSync.syncDivision.Load());
    // These are the limits of the "time" row too, so a synced time never needs a longer line than
    // a set one.
    return std::clamp(synced, 1.0, 2000.0);
}

DelayEffect::Distances DelayEffect::ComputeDistances() const {
    Distances distances;
    distances.delay = (GetEffectiveTimeMs() * sampleRate) * 0.001;
    distances.spread = (sampleRate * spread.Load()) * 0.001;
    if (!delayLineLeft.empty()) {
        // Two samples are held back because the interpolated read also touches the sample one step
        // older than the whole distance.
        const double longest = static_cast<double>(delayLineLeft.size()) - 2.0;
        distances.delay = std::min(distances.delay, longest);
        // The delay has priority and the spread gets what room is left. At 48 kHz the line has
        // 100800 samples, so a 2000 ms delay (96000) leaves 4798, enough for the largest spread of
        // 2400.
        distances.spread = std::min(longest - distances.delay, distances.spread);
    }
    return distances;
}

// The stored pair serves the getters only; Process computes its own distances.
void DelayEffect::UpdateDelayTimes() {
    const Distances distances = ComputeDistances();
    delaySamples.Store(distances.delay);
    spreadSamples.Store(distances.spread);
}

void DelayEffect::UpdateToneFilters() {
    // Written as a negation so that a NaN rate is turned away too. The coefficients then keep
    // their values, initially 1, with which both filters pass the echo unchanged.
    if (!(sampleRate > 0.0)) {
        return;
    }
    const double twoPi = 2.0 * std::numbers::pi;
    // One-pole factors from e^(−2π f / fs). At 48 kHz a high cut of 8000 Hz gives a step of about
    // 0.65, and a low cut of 20 Hz a factor of about 0.9974.
    lowPassCoefficient.Store(static_cast<float>(1.0 - std::exp((highCut.Load() * -twoPi) * (1.0 / sampleRate))));
    highPassCoefficient.Store(static_cast<float>(std::exp((lowCut.Load() * -twoPi) * (1.0 / sampleRate))));
}

void DelayEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (delayLineLeft.empty() || numSamples < 1 || input == nullptr || output == nullptr) {
        return;
    }
    // The distances are derived here once per block from the settings: "bpm" is set on this thread
    // and "syncMode" on the message thread, and a derived value stored by one of them could
    // otherwise be left stale by the other until the next change.
    const Distances distances = ComputeDistances();
    const float driveAmount = static_cast<float>(drive.Load());
    const float depth = static_cast<float>(modDepth.Load() * 0.001 * sampleRate);
    const float wet = static_cast<float>(mix.Load());
    const float dry = 1.0f - wet;
    const float duckingAmount = static_cast<float>(ducking.Load());
    const float phaseStep = static_cast<float>(modRate.Load() / sampleRate);
    const float feedbackGain = static_cast<float>(feedback.Load());
    const bool pingPong = stereoMode.Load() == 1;
    const float driveFactor = 1.0f + 4.0f * driveAmount;
    const float a = lowPassCoefficient.Load();
    const float b = highPassCoefficient.Load();
    const std::uint64_t n = delayLineLeft.size();
    const double longest = static_cast<double>(n) - 2.0;

    // The distance lies in 1 .. n − 2, so one conditional wrap replaces a division.
    const auto read = [n, this](const std::vector<float>& line, double distance) {
        // Linear interpolation between two neighbours: a distance of 100.25 takes the sample 100
        // steps back and moves a quarter of the way to the one 101 steps back.
        const auto whole = static_cast<std::uint64_t>(distance);
        const float fraction = static_cast<float>(distance - static_cast<double>(whole));
        std::uint64_t index = writeIndex >= whole ? writeIndex - whole : writeIndex + n - whole;
        const float u = line[index];
        index = index == 0 ? n - 1 : index - 1;
        const float older = line[index];
        return u + fraction * (older - u);
    };

    for (int i = 0; i < numSamples; ++i) {
        const float v = std::sin(6.2831855f * lfoPhase);
        // One subtraction is enough to wrap, since the rate is at most 10 Hz and the step
        // therefore far below 1 at audio rates.
        lfoPhase += phaseStep;
        if (lfoPhase >= 1.0f) {
            lfoPhase -= 1.0f;
        }
        const double swing = static_cast<double>(v * depth);
        // The swing goes both ways and can push a short delay below 1. Distance 0 would hit the
        // slot about to be overwritten, which holds the oldest sample instead of the newest.
        const double distanceLeft = std::clamp(distances.delay + swing, 1.0, longest);
        const double distanceRight = std::clamp(distances.delay + distances.spread + swing, 1.0, longest);

        // Both inputs are taken before either output is written, so the buffers may be shared.
        // Without a right input the left one feeds both sides.
        const float xL = input->left != nullptr ? FiniteOrZero(input->left[i]) : 0.0f;
        const float xR = input->right != nullptr ? FiniteOrZero(input->right[i]) : xL;

        const float peak = std::max(std::fabs(xL), std::fabs(xR));
        // Follows the louder channel, rising ten times faster than it falls: time constants of
        // about 1000 and 10000 samples, or 21 ms and 208 ms at 48 kHz.
        envelope += (peak - envelope) * (peak > envelope ? 0.001f : 0.0001f);
        // Ducking is complete from an envelope of 0.25 upwards. With ducking 0.5 and an envelope
        // of 0.1 the echo is scaled by 1 − 0.5 × 0.4 = 0.8.
        const float duck = 1.0f - duckingAmount * std::min(4.0f * envelope, 1.0f);

        const float hL = FilterEcho(read(delayLineLeft, distanceLeft), a, b, lowPassStateLeft,
                                    highPassOutputLeft, highPassInputLeft);
        const float hR = FilterEcho(read(delayLineRight, distanceRight), a, b, lowPassStateRight,
                                    highPassOutputRight, highPassInputRight);

        // Takes the echoes before ducking, so a loud input lowers what is heard but not what keeps
        // circulating.
        float feedLeft = feedbackGain * (pingPong ? hR : hL);
        float feedRight = feedbackGain * (pingPong ? hL : hR);
        if (driveAmount > 0.0f) {
            // Dividing by the same factor keeps the gain of quiet echoes near 1 and never raises a
            // louder one; at full drive the factor is 5 and the result stays within ±0.2.
            feedLeft = std::tanh(driveFactor * feedLeft) / driveFactor;
            feedRight = std::tanh(driveFactor * feedRight) / driveFactor;
        }
        // Written after both reads, so the shortest distance of 1 finds the previous sample.
        delayLineLeft[writeIndex] = xL + feedLeft;
        delayLineRight[writeIndex] = xR + feedRight;

        if (output->left != nullptr) {
            output->left[i] = xL * dry + duck * hL * wet;
        }
        if (output->right != nullptr) {
            output->right[i] = xR * dry + duck * hR * wet;
        }
        writeIndex = writeIndex + 1 == n ? 0 : writeIndex + 1;
    }
}

const DelayEffect::Table& DelayEffect::Parameters() {
    // Built on the first call and shared by all instances, as the rows hold member pointers and
    // not values.
    static const Table table{
        {MakeParameterRow("time", "Time", 300.0, 1.0, 2000.0, "ms"), &DelayEffect::time},
        {MakeParameterRow("feedback", "Feedback", 0.4, 0.0, 0.95, "amount"), &DelayEffect::feedback},
        {MakeParameterRow("mix", "Mix", 0.3, 0.0, 1.0, "amount"), &DelayEffect::mix},
        {MakeParameterRow("highCut", "High Cut", 8000.0, 200.0, 20000.0, "Hz"), &DelayEffect::highCut},
        {MakeParameterRow("lowCut", "Low Cut", 20.0, 20.0, 5000.0, "Hz"), &DelayEffect::lowCut},
        {MakeParameterRow("drive", "Drive", 0.0, 0.0, 1.0, "amount"), &DelayEffect::drive},
        {Advanced(MakeParameterRow("spread", "Spread", 0.0, 0.0, 50.0, "ms")), &DelayEffect::spread},
        {Advanced(MakeParameterRow("modRate", "Mod Rate", 0.0, 0.0, 10.0, "Hz")), &DelayEffect::modRate},
        {Advanced(MakeParameterRow("modDepth", "Mod Depth", 0.0, 0.0, 20.0, "ms")), &DelayEffect::modDepth},
        {Advanced(MakeParameterRow("ducking", "Ducking", 0.0, 0.0, 1.0, "amount")), &DelayEffect::ducking},
    };
    return table;
}

void DelayEffect::SetParameter(const std::string& key, double value) {
    // The tempo settings get the first look at the key; a key that no branch knows changes
    // nothing.
    if (tempoSync.SetParameter(key, value)) {
        // "bpm" and "syncDivision" only matter while synced; "syncMode" always changes the time.
        if (key == "syncMode" || tempoSync.syncMode.Load() == 1) {
            UpdateDelayTimes();
        }
    } else if (key == "stereoMode") {
        // Rounds to one of the two modes: 0.4 becomes 0 and 0.5 becomes 1.
        stereoMode.Store(static_cast<int>(std::lround(ClampToRange(value, 0.0, 1.0))));
    } else if (Parameters().Set(*this, TableKey(key), value) != nullptr) {
        // Both are cheap and derive only from the time, spread and tone rows.
        UpdateDelayTimes();
        UpdateToneFilters();
    }
}

double DelayEffect::GetParameter(const std::string& key) const {
    double value = 0.0;
    if (tempoSync.GetParameter(key, value)) {
        return value;
    }
    // Can only be read: it is computed on request and has no row to set.
    if (key == "effectiveTimeMs") {
        return GetEffectiveTimeMs();
    }
    if (key == "stereoMode") {
        return stereoMode.Load();
    }
    return Parameters().GetOr(*this, TableKey(key));
}

void RegisterDelayEffect() {
    EffectDefinition definition;
    definition.type = "673d3e7a-e9ef-4c5d-a4c4-619dff3355ed";
    definition.aliases = {"delay_digital"};
    definition.name = "Digital Delay";
    definition.category = "delay";
    definition.description = "Stereo digital delay with tone shaping, modulation, drive, and ducking";
    definition.requiresTempo = true;

    // The stereo choice stands before spread.
    definition.parameters = WithTempoSyncParameters(DelayEffect::Parameters().Descriptors());
    // Made by hand because the table binds only double members and stereoMode is an int.
    auto stereo = MakeParameterRow("stereoMode", "Stereo", 0.0, 0.0, 1.0, "enum");
    stereo.step = 1.0;
    stereo.labels = {"Normal", "Ping-Pong"};
    // Were there no "spread" row, the search would yield end() and the insertion would append the
    // choice.
    const auto spreadRow = std::find_if(definition.parameters.begin(), definition.parameters.end(),
                                        [](const ParameterDescriptor& row) { return row.key == "spread"; });
    definition.parameters.insert(spreadRow, std::move(stereo));
    EffectRegistry::Instance().Register(definition.type, definition,
                                        [] { return std::make_unique<DelayEffect>(); });
}

} // namespace guitarfx
