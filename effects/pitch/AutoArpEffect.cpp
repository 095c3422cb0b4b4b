#include "effects/pitch/AutoArpEffect.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "effects/dsp/SquaredDifference.h"
#include "effects/modulation/TempoSync.h"
#include "effects/reverb/ReverbHelpers.h"
#include "engine/EffectRegistry.h"
#include "engine/Numeric.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace {

constexpr double kStepBeats[] = {1.0, 0.5, 0.25, 0.125, 1.0 / 3.0, 1.0 / 6.0, 1.0 / 12.0};
constexpr int kPatternCount = 4;
constexpr int kPatterns[kPatternCount][4] = {{0, 4, 7, 12}, {0, 3, 7, 12}, {0, 7, 12}, {0, 12}};
constexpr int kPatternLengths[kPatternCount] = {4, 4, 3, 2};
constexpr int kCustomPattern = 4;
constexpr int kRandomPattern = 5;

// A random offset from −12 to +12 semitones.
int RandomOffset(std::mt19937& random) { return static_cast<int>(random() % 25u) - 12; }

int RoundedInRange(double value, double lowest, double highest) {
    return static_cast<int>(ClampToRange(std::round(value), lowest, highest));
}

float EnvelopeLevel(float phase, float attack, float gate, float release) {
    if (phase < attack) {
        return phase / attack;
    }
    if (phase < gate) {
        return 1.0f;
    }
    // The release only gets what the gate leaves of the step.
    const float fall = std::min(std::max(1.0f - gate, 0.0f), release);
    if (fall <= 0.0f || phase >= gate + fall) {
        return 0.0f;
    }
    return 1.0f - (phase - gate) / fall;
}

// Index n of a key "step0" … "step7"; −1 for any other key.
// The custom pattern a new arpeggiator starts with: a major triad and its octave.
constexpr std::array<int, AutoArpEffect::kCustomStepCount> kCustomStepDefaults = {0, 4, 7, 12, 0, 0, 0, 0};

int CustomStepIndex(const std::string& key) {
    if (key.size() != 5 || key.compare(0, 4, "step") != 0 || key[4] < '0' || key[4] > '7') {
        return -1;
    }
    return key[4] - '0';
}

} // namespace

AutoArpEffect::AutoArpEffect() : customSteps(kCustomStepDefaults) {
    Parameters().ApplyDefaults(*this);
    // Before the first Prepare the sequence is taken as soon as the owner asks for it.
    PublishSequence();
    sequence = sequenceHandover.Acquire();
}

void AutoArpEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    if (!shifter.Prepare(newSampleRate, newMaxBlockSize)) {
        prepared = false;
        return;
    }
    rate = newSampleRate;
    blockLimit = newMaxBlockSize;
    prepared = true;
    std::random_device device;
    builderRandom.seed(device());
    stepRandom.seed(device());
    analysisBuffer.assign(kAnalysisSize, 0.0f);
    active = true;
    analysisFill = 0;
    lastPitch = 0.0;
    PublishSequence();
    TakeSequence();
    Reset();
}

void AutoArpEffect::Reset() {
    TakeSequence();
    stepPhase = 0.0;
    stepIndex = 0;
    if (sequence->length > 0) {
        currentSemitones = sequence->offsets[0];
    }
    if (prepared) {
        shifter.Reset();
        ApplySemitones(currentSemitones);
    }
    lastPitch = 0.0;
    smoothedPitch = 0.0;
    triggerCount = 0;
    analysisFill = 0;
    active = pitchMode.Load() == 0;
    std::fill(analysisBuffer.begin(), analysisBuffer.end(), 0.0f);
    unshifted.Store(!active || currentSemitones == 0);
}

void AutoArpEffect::SeedRandom(std::uint32_t seed) {
    builderRandom.seed(seed);
    stepRandom.seed(seed + 1);
    shifter.SeedRandom(seed + 2);
}

double AutoArpEffect::StepIncrement() const {
    const double beats = kStepBeats[std::clamp(stepRate.Load(), 0, 6)];
    const double stepSamples = 60.0 / std::max(bpm.Load(), 1.0) * beats * std::max(rate, 1.0);
    return 1.0 / std::max(stepSamples, 1.0);
}

// Message thread: builds the sequence from the current settings aside and hands it over.
void AutoArpEffect::PublishSequence() {
    auto next = std::make_unique<StepSequence>();
    const bool random = pattern == kRandomPattern;
    next->randomValues = random;
    next->randomOrder = random;
    int base[kCustomStepCount] = {};
    int length = 0;
    if (random) {
        length = numSteps;
        for (int i = 0; i < length; ++i) {
            base[i] = RandomOffset(builderRandom);
        }
    } else if (pattern == kCustomPattern) {
        length = std::min(numSteps, kCustomStepCount);
        std::copy_n(customSteps.begin(), length, base);
    } else {
        length = kPatternLengths[pattern];
        std::copy_n(kPatterns[pattern], length, base);
    }
    std::copy_n(base, length, next->offsets.begin());
    next->length = length;
    if (!random && direction == 1) {
        std::reverse(next->offsets.begin(), next->offsets.begin() + length);
    } else if (!random && direction == 2) {
        // Up and back down without repeating either end: 0 4 7 12 → 0 4 7 12 7 4.
        for (int i = length - 2; i >= 1; --i) {
            next->offsets[next->length++] = base[i];
        }
    }
    sequenceHandover.Publish(std::move(next));
}

// Audio thread, at a block boundary (or the message thread while no block runs): takes a newly
// built sequence and moves the current step into it.
void AutoArpEffect::TakeSequence() {
    StepSequence* taken = sequenceHandover.Acquire();
    // The sequence in use is never freed, so a new one cannot share its address.
    if (taken == sequence) {
        return;
    }
    sequence = taken;
    if (sequence->length > 0) {
        stepIndex %= sequence->length;
        currentSemitones = sequence->offsets[stepIndex];
        if (prepared) {
            ApplySemitones(currentSemitones);
        }
    }
}

void AutoArpEffect::ApplySemitones(int semitones) {
    shifter.SetShift(static_cast<float>(semitones), static_cast<float>(8000.0 / std::max(rate, 1.0)));
}

void AutoArpEffect::StartArpeggio() {
    stepPhase = 0.0;
    stepIndex = 0;
    if (sequence->length > 0) {
        currentSemitones = sequence->offsets[0];
    }
    ApplySemitones(currentSemitones);
    shifter.Reset();
    active = true;
}

void AutoArpEffect::AdvanceStep() {
    const int length = sequence->length;
    if (length <= 0) {
        return;
    }
    stepIndex = sequence->randomOrder ? static_cast<int>(stepRandom() % static_cast<unsigned>(length))
                                      : (stepIndex + 1) % length;
    if (sequence->randomValues) {
        sequence->offsets[stepIndex] = RandomOffset(stepRandom);
    }
    currentSemitones = sequence->offsets[stepIndex];
    ApplySemitones(currentSemitones);
}

// Collects the left input into analysis windows; two windows in a row in favour start the
// arpeggio, five against stop it.
void AutoArpEffect::RunPitchTrigger(const float* left, int n, int mode) {
    const int take = std::min(kAnalysisSize - analysisFill, n);
    std::copy_n(left, take, analysisBuffer.begin() + analysisFill);
    analysisFill += take;
    if (analysisFill < kAnalysisSize) {
        return;
    }
    analysisFill = 0;
    lastPitch = EstimatePitch(analysisBuffer.data(), rate);
    smoothedPitch = lastPitch > 0.0 ? 0.4 * smoothedPitch + 0.6 * lastPitch : 0.8 * smoothedPitch;
    const double threshold = pitchThreshold.Load();
    const bool inFavour = mode == 1 ? smoothedPitch > threshold : smoothedPitch > 20.0 && smoothedPitch < threshold;
    // The count saturates: only its sign and the first few windows matter.
    if (inFavour) {
        triggerCount = triggerCount < 1 ? 1 : std::min(triggerCount + 1, 1000);
        if (triggerCount > 1 && !active) {
            StartArpeggio();
        }
    } else {
        triggerCount = triggerCount >= 0 ? -1 : std::max(triggerCount - 1, -1000);
        if (triggerCount <= -5) {
            active = false;
        }
    }
}

void AutoArpEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (input == nullptr || output == nullptr || !prepared) {
        return;
    }
    const int n = std::min(numSamples, blockLimit);
    if (n <= 0) {
        return;
    }
    TakeSequence();
    const int mode = pitchMode.Load();
    if (mode == 0) {
        // Switching the trigger off always lets the arpeggio run; done here, on the thread that
        // owns the trigger state, so a window judged a moment earlier cannot undo it.
        active = true;
    } else if (input->left != nullptr) {
        RunPitchTrigger(input->left, n, mode);
    }

    const float* inLeft = input->left;
    const float* inRight = input->right;
    float* outLeft = output->left;
    float* outRight = output->right;
    unshifted.Store(!active || currentSemitones == 0);
    if (!active) {
        detail::CopyOrSilence(input, output, n);
        shifter.NoteBypassed();
        return;
    }

    const double wetShare = mix.Load();
    const auto wet = static_cast<float>(wetShare);
    const auto dry = static_cast<float>(1.0 - wetShare);
    const float attackShare = attack.Load();
    const float gateShare = gate.Load();
    const float releaseShare = release.Load();
    const double increment = StepIncrement();
    // The block runs in segments that end where a step ends, so every step starts its shift on
    // its own sample whatever the host's block size.
    for (int start = 0; start < n;) {
        int length = 0;
        for (double phase = stepPhase; start + length < n;) {
            ++length;
            phase += increment;
            if (phase >= 1.0) {
                break;
            }
        }
        const ChannelPair segment = detail::OffsetPair(*input, start);
        // At 0 semitones the wet signal is the dry input itself, undelayed. The engine does not
        // hear that segment, so the next shifted step starts from cleared history, not stale audio.
        const float* wetLeft = segment.left;
        const float* wetRight = segment.right;
        if (currentSemitones != 0) {
            shifter.Shift(segment, length);
            wetLeft = shifter.WetLeft();
            wetRight = shifter.WetRight();
        } else {
            shifter.NoteBypassed();
        }
        for (int j = 0; j < length; ++j) {
            const int i = start + j;
            const float level = EnvelopeLevel(static_cast<float>(stepPhase), attackShare, gateShare, releaseShare);
            if (outLeft != nullptr) {
                const float wetSample = wetLeft != nullptr ? wetLeft[j] : 0.0f;
                outLeft[i] = wet * level * wetSample + dry * (inLeft != nullptr ? inLeft[i] : 0.0f);
            }
            if (outRight != nullptr) {
                const float wetSample = wetRight != nullptr ? wetRight[j] : 0.0f;
                outRight[i] = wet * level * wetSample + dry * (inRight != nullptr ? inRight[i] : 0.0f);
            }
            stepPhase += increment;
            if (stepPhase >= 1.0) {
                stepPhase -= 1.0;
                AdvanceStep();
            }
        }
        start += length;
    }
}

const AutoArpEffect::Table& AutoArpEffect::Parameters() {
    using Arp = AutoArpEffect;
    static const Table table{
        {{"stepRate", "Step Rate", 1.0, 0.0, 6.0, "enum", "timing", false, 1.0,
          {"1/4 Note", "1/8 Note", "1/16 Note", "1/32 Note", "1/8 Triplet", "1/16 Triplet", "1/32 Triplet"}},
         &Arp::stepRate},
        {{"pattern", "Pattern", 0.0, 0.0, 5.0, "enum", "pattern", false, 1.0,
          {"Major Triad", "Minor Triad", "Power Chord", "Octaves", "Custom", "Random"}},
         &Arp::pattern},
        {{"direction", "Direction", 0.0, 0.0, 2.0, "enum", "pattern", false, 1.0, {"Up", "Down", "Up-Down"}},
         &Arp::direction},
        {{"numSteps", "Steps", 4.0, 2.0, 8.0, "enum", "pattern", false, 1.0, {"2", "3", "4", "5", "6", "7", "8"}},
         &Arp::numSteps},
        {{"gate", "Gate", 0.8, 0.05, 1.0, "", "envelope", false, 0.0, {}}, &Arp::gate},
        {{"attack", "Attack", 0.05, 0.0, 0.5, "", "envelope", false, 0.0, {}}, &Arp::attack},
        {{"release", "Release", 0.08, 0.0, 0.5, "", "envelope", false, 0.0, {}}, &Arp::release},
        {{"pitchMode", "Pitch Trigger", 0.0, 0.0, 2.0, "enum", "trigger", false, 1.0, {"Always", "Above", "Below"}},
         &Arp::pitchMode},
        {{"pitchThreshold", "Pitch", 330.0, 50.0, 2000.0, "Hz", "trigger", false, 0.0, {}}, &Arp::pitchThreshold},
        {{"mix", "Mix", 0.8, 0.0, 1.0, "", "", false, 0.0, {}}, &Arp::mix},
    };
    return table;
}

void AutoArpEffect::SetParameter(const std::string& key, double value) {
    if (key == "bpm") {
        bpm.Store(ClampTempoBpm(value));
    } else if (const int index = CustomStepIndex(key); index >= 0) {
        customSteps[static_cast<std::size_t>(index)] = RoundedInRange(value, -24.0, 24.0);
        if (pattern == kCustomPattern) {
            PublishSequence();
        }
    } else if (const auto* row = Parameters().Set(*this, key, value)) {
        if (row->descriptor.group == "pattern") {
            PublishSequence();
        }
    }
}

double AutoArpEffect::GetParameter(const std::string& key) const {
    if (key == "bpm") {
        return bpm.Load();
    }
    if (const int index = CustomStepIndex(key); index >= 0) {
        return customSteps[static_cast<std::size_t>(index)];
    }
    return Parameters().GetOr(*this, key);
}

// The engine's delay while a step is shifted; 0 while the input passes through unshifted.
int AutoArpEffect::GetLatencySamples() const {
    return prepared && !unshifted.Load() ? shifter.LatencySamples() : 0;
}

double AutoArpEffect::EstimatePitch(const float* samples, double rate) {
    const int minLag = static_cast<int>(rate / 1300.0);
    // Longer lags would compare less than half the window; above 51.2 kHz this raises the lowest
    // detectable pitch (about 94 Hz at 96 kHz) instead of leaving no pitch at all.
    const int maxLag = std::min(static_cast<int>(0.02 * rate), kAnalysisSize / 2 - 1);
    if (minLag <= 1 || maxLag < minLag) {
        return 0.0;
    }
    double energy = 0.0;
    for (int k = 0; k < kAnalysisSize; ++k) {
        energy += static_cast<double>(samples[k]) * samples[k];
    }
    if (energy / kAnalysisSize < 9e-6) {
        return 0.0;
    }
    // Lags are computed a handful at a time: a clear pitch is usually found long before maxLag.
    constexpr int kChunk = 32;
    double differences[kChunk];
    double runningSum = 0.0;
    int bestLag = 0;
    double bestValue = 0.0;
    for (int chunkStart = minLag; chunkStart <= maxLag; chunkStart += kChunk) {
        const int count = std::min(kChunk, maxLag - chunkStart + 1);
        SquaredDifferences(samples, kAnalysisSize, 0, chunkStart, count, differences);
        for (int i = 0; i < count; ++i) {
            const int lag = chunkStart + i;
            runningSum += differences[i];
            const double normalised = runningSum > 0.0 ? lag * differences[i] / runningSum : 1.0;
            if (normalised < 0.15) {
                return rate / lag;
            }
            if (bestLag == 0 || normalised < bestValue) {
                bestLag = lag;
                bestValue = normalised;
            }
        }
    }
    return bestLag > 0 && bestValue <= 0.5 ? rate / bestLag : 0.0;
}

void RegisterAutoArpEffect() {
    EffectDefinition definition;
    definition.type = "e4a7c9d0-3b52-4f16-8a9e-2c7f1d0e5b83";
    definition.aliases = {"arp_auto"};
    definition.name = "Auto Arpeggiator";
    definition.category = "modulation";
    definition.description =
        "BPM-synced rhythmic arpeggiator. Cycles through interval patterns by pitch-shifting the signal each step.";
    definition.requiresTempo = true;
    // The custom steps stand between the envelope and the pitch trigger rows.
    definition.parameters = AutoArpEffect::Parameters().Descriptors();
    std::vector<ParameterDescriptor> steps;
    for (int i = 0; i < AutoArpEffect::kCustomStepCount; ++i) {
        steps.push_back({"step" + std::to_string(i), "Step " + std::to_string(i + 1),
                         static_cast<double>(kCustomStepDefaults[static_cast<std::size_t>(i)]), -24.0, 24.0, "st",
                         "steps", true, 1.0, {}});
    }
    const auto trigger = std::find_if(definition.parameters.begin(), definition.parameters.end(),
                                      [](const ParameterDescriptor& row) { return row.key == "pitchMode"; });
    definition.parameters.insert(trigger, steps.begin(), steps.end());
    EffectRegistry::Instance().Register(definition.type, definition, [] { return std::make_unique<AutoArpEffect>(); });
}

} // namespace guitarfx
