/*
 * Convolves a stereo signal with one or two impulse responses, blends them, filters the sum and
 * mixes it with the dry input. A load reads a file into a Response, turns it into trimmed,
 * resampled kernels through the shared cache, and hands those to the convolvers that Process runs.
 * The eight convolvers go in pairs of left and right: 0-1 play slot A, 2-3 slot B, 4-5 and 6-7 the
 * previous A and B while a crossfade lasts. Parameter changes that touch filters recompute
 * coefficients and publish a complete set for Process to acquire. Prepare must come before audio,
 * because it sizes the block buffers and fixes the rate the kernels are built for.
 */
#include "effects/convolution/IRCabEffect.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "effects/convolution/ConvolutionParameters.h"
#include "effects/convolution/IrWavFile.h"
#include "effects/dsp/FilterDesign.h"
#include "effects/dsp/ParameterRow.h"
#include "engine/EffectRegistry.h"
#include "engine/GraphDefinition.h"
#include "engine/Numeric.h"
#include "engine/SharedResourceCache.h"
#include "engine/SignalHygiene.h"

namespace guitarfx {

namespace fs = std::filesystem;

namespace {

// 1/sqrt(2), the Q at which a second-order section is maximally flat, with the cut frequency at
// its -3 dB point.
constexpr double kButterworthQ = 0.70710678;

void LogError(const std::string& text, const fs::path& path) {
    std::cerr << "[IRCabEffect] " << text << path.string() << std::endl;
}

// The floor of 1e-9 turns a gain of zero into -180 dB instead of minus infinity.
double GainToDb(double gain) { return 20.0 * std::log10(std::max(gain, 1e-9)); }

// std::lround sends halves away from zero and ignores the current rounding mode.
int RoundHalfAway(double value) { return static_cast<int>(std::lround(value)); }

ParameterDescriptor CabRow(const char* key, const char* name, double defaultValue, double min, double max,
                           const char* unit, const char* group, bool advanced) {
    ParameterDescriptor row = MakeParameterRow(key, name, defaultValue, min, max, unit);
    row.group = group;
    row.advanced = advanced;
    return row;
}

// A toggle is an ordinary 0..1 row that starts at 0; SetParameter reads it back as on above 0.5.
ParameterDescriptor ToggleRow(const char* key, const char* name, const char* group) {
    return CabRow(key, name, 0.0, 0.0, 1.0, "toggle", group, true);
}

// The maximum is the last label's index, so three labels give the range 0..2. The list must not be
// empty: size() - 1 would wrap round to a huge maximum.
ParameterDescriptor ChoiceRow(const char* key, const char* name, double defaultValue, std::vector<std::string> labels) {
    ParameterDescriptor row =
        CabRow(key, name, defaultValue, 0.0, static_cast<double>(labels.size() - 1), "enum", "Tone", true);
    // Whole steps, because the value is used as an index into the labels.
    row.step = 1.0;
    row.labels = std::move(labels);
    return row;
}

// The rows kept beside the tables: levels stored as gains, switches and choices.
struct ExtraRows {
    // The row is in dB while the member holds a linear gain, so SetParameter and GetParameter
    // convert in both directions.
    ParameterDescriptor outputGain = CabRow("outputGain", "Output", 0.0, -24.0, 24.0, "dB", "Level", false);
    ParameterDescriptor autoGainComp = ToggleRow("autoGainComp", "Auto Gain", "Level");
    ParameterDescriptor airMode = ChoiceRow("airMode", "Air Mode", 0.0, {"Shelf", "Presence", "Both"});
    ParameterDescriptor micEmulation = ToggleRow("micEmulation", "Mic Emulation", "Tone");
    ParameterDescriptor slotAGain = CabRow("slotAGain", "IR A Level", 0.0, -24.0, 24.0, "dB", "IR A", true);
    ParameterDescriptor slotAPolarity = ToggleRow("slotAPolarity", "IR A Invert", "IR A");
    ParameterDescriptor slotBPolarity = ToggleRow("slotBPolarity", "IR B Invert", "IR B");
    ParameterDescriptor slotBGain = CabRow("slotBGain", "IR B Level", 0.0, -24.0, 24.0, "dB", "IR B", true);
    // The first three choices index kLengthFactor in PrepareImpulse; the fourth, 3, lies outside
    // it and keeps the full response.
    ParameterDescriptor quality = ChoiceRow("quality", "Quality", 1.0, {"Economy", "Standard", "High", "Full"});
};

// Built on first use and shared by SetParameter and the registration, so both work from the same
// ranges.
const ExtraRows& Extra() {
    static const ExtraRows rows;
    return rows;
}

} // namespace

// The filter holder starts with a default set because Process dereferences what Acquire returns
// without a null check. The defaults applied here are those of the two tables; the rows in
// ExtraRows are not among them.
IRCabEffect::IRCabEffect() : filters(std::make_unique<FilterSet>()) {
    Parameters().ApplyDefaults(*this);
    FilterParameters().ApplyDefaults(*this);
}

// Values that Process reads directly. Setting one needs no new coefficients, which is what
// separates this table from FilterParameters.
const IRCabEffect::Table& IRCabEffect::Parameters() {
    static const Table table{
        {CabRow("mix", "Mix", 1.0, 0.0, 1.0, "amount", "Level", false), &IRCabEffect::mix},
        {CabRow("irBlend", "IR Blend", 0.0, 0.0, 1.0, "blend", "Tone", false), &IRCabEffect::irBlend},
    };
    return table;
}

// Values that feed filter design. SetParameter follows a change to one of these with
// PublishFilters, so a new row here also needs a place in its choice of which part to recompute.
const IRCabEffect::FilterTable& IRCabEffect::FilterParameters() {
    static const FilterTable table{
        {CabRow("lowCutHz", "Low Cut", 20.0, 20.0, 1000.0, "Hz", "Tone", false), &IRCabEffect::lowCutHz},
        {CabRow("highCutHz", "High Cut", 20000.0, 1000.0, 20000.0, "Hz", "Tone", false), &IRCabEffect::highCutHz},
        {CabRow("air", "Air", 0.0, 0.0, 1.0, "amount", "Tone", false), &IRCabEffect::air},
        {CabRow("micRadialA", "Mic A Radial", 0.0, 0.0, 1.0, "amount", "IR A", true), &IRCabEffect::micRadialA},
        {CabRow("micProximityA", "Mic A Proximity", 0.0, 0.0, 1.0, "amount", "IR A", true), &IRCabEffect::micProximityA},
        {CabRow("micRadialB", "Mic B Radial", 0.0, 0.0, 1.0, "amount", "IR B", true), &IRCabEffect::micRadialB},
        {CabRow("micProximityB", "Mic B Proximity", 0.0, 0.0, 1.0, "amount", "IR B", true), &IRCabEffect::micProximityB},
    };
    return table;
}

BiquadCoefficients IRCabEffect::ComputeHighShelf(double frequencyHz, double slope, double gainDb) const {
    return filters::HighShelf(sampleRate, frequencyHz, filters::ShelfSlopeToQ(gainDb, slope), gainDb);
}

BiquadCoefficients IRCabEffect::ComputePeaking(double frequencyHz, double q, double gainDb) const {
    return filters::Peak(sampleRate, frequencyHz, q, gainDb);
}

void IRCabEffect::UpdateAirFilters(FilterSet& set) const {
    // Written as a negated comparison so that a NaN rate is turned away together with zero and
    // negative ones.
    if (!(sampleRate > 0.0)) {
        set.airActive = false;
        return;
    }
    const double amount = ClampToRange(air, 0.0, 1.0);
    // The gains scale with the amount: 0.5 gives a 6 dB shelf and a 4 dB peak. At 1e-4 or below
    // the stage is switched off and the old coefficients stay in the set unused.
    if (amount > 1e-4) {
        set.airShelf = ComputeHighShelf(7000.0, 0.7, 12.0 * amount);
        set.airPeak = ComputePeaking(3600.0, 1.8, 8.0 * amount);
        set.airActive = true;
    } else {
        set.airActive = false;
    }
}

void IRCabEffect::UpdateToneFilters(FilterSet& set) const {
    if (!(sampleRate > 0.0)) {
        set.lowCutActive = set.highCutActive = false;
        return;
    }
    // Keeps cut frequencies 100 Hz below half the sample rate: 23900 Hz at 48 kHz, 15900 Hz at 32
    // kHz.
    const double nyquistLimit = sampleRate / 2.0 - 100.0;
    // Within half a hertz of the end of its range a cut counts as off, so the defaults of 20 Hz
    // and 20 kHz run no filter. A high cut at or above the limit is off too: 18 kHz at a 32 kHz
    // rate is skipped, not pulled down to 15.9 kHz.
    set.lowCutActive = lowCutHz > 20.5;
    set.highCutActive = highCutHz < 19999.5 && highCutHz < nyquistLimit;
    if (set.lowCutActive) {
        // The inner max keeps the upper bound from falling below the lower one at very low sample
        // rates; std::clamp is undefined for reversed bounds.
        set.lowCut = filters::HighPass(sampleRate, std::clamp(lowCutHz, 20.0, std::max(20.0, nyquistLimit)), kButterworthQ);
    }
    if (set.highCutActive) {
        set.highCut = filters::LowPass(sampleRate, std::clamp(highCutHz, 1000.0, std::max(1000.0, nyquistLimit)), kButterworthQ);
    }
}

// Radial position darkens, down to -12 dB above about 4 kHz, and proximity adds up to 6 dB around
// 150 Hz. There is no active flag in the set for these: Process decides by micEmulation.
void IRCabEffect::UpdateMicFilters(FilterSet& set) const {
    if (!(sampleRate > 0.0)) {
        return;
    }
    set.micShelfA = ComputeHighShelf(4000.0, 0.7, -12.0 * micRadialA);
    set.micPeakA = ComputePeaking(150.0, 1.0, 6.0 * micProximityA);
    set.micShelfB = ComputeHighShelf(4000.0, 0.7, -12.0 * micRadialB);
    set.micPeakB = ComputePeaking(150.0, 1.0, 6.0 * micProximityB);
}

// Recomputes the requested parts in filterSettings, then publishes a copy of the whole set. The
// parts left out keep their last coefficients, so Process gets a complete set after a change to
// one control. A new sample rate needs all three parts, since every coefficient depends on it.
void IRCabEffect::PublishFilters(bool airPart, bool tonePart, bool micPart) {
    if (airPart) UpdateAirFilters(filterSettings);
    if (tonePart) UpdateToneFilters(filterSettings);
    if (micPart) UpdateMicFilters(filterSettings);
    filters.Publish(std::make_unique<FilterSet>(filterSettings));
}

void IRCabEffect::ResetFilterStates() {
    for (auto& state : airStates) state.Reset();
    for (auto& state : toneStates) state.Reset();
    for (auto& state : micStates) state.Reset();
}

// Rebuilds whatever depends on the sample rate or block size. Responses already loaded are kept as
// read from file, so their kernels can be made again here without a new load.
void IRCabEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (!AcceptPreparation(newSampleRate, newMaxBlockSize)) {
        return;
    }
    // A fade of 30 ms: 1440 samples at 48 kHz, and at least one sample.
    crossfadeLength = std::max(1, RoundHalfAway(0.03 * sampleRate));
    PublishFilters(true, true, true);
    filters.Acquire(); // the audio thread is held off while preparing
    ResetFilterStates();
    const auto blockSize = static_cast<std::size_t>(std::max(0, maxBlockSize));
    // Process caps its block at maxBlockSize, so these buffers can be indexed without further
    // checks and need no allocation there.
    for (auto* buffer : {&inputLeft, &inputRight, &wetALeft, &wetARight, &wetBLeft, &wetBRight, &previousALeft,
                         &previousARight, &previousBLeft, &previousBRight}) {
        buffer->assign(blockSize, 0.0f);
    }
    // Must come before the slots are set up, because quality decides how far PrepareImpulse trims
    // and is part of the kernel cache key.
    ApplyRequestedQuality();
    if (responseA != nullptr) SetupSlotA();
    if (responseB != nullptr) SetupSlotB();
}

// Drops the signal history and cancels a running crossfade. crossfadeArmed stays as it is, so the
// next successful load still fades.
void IRCabEffect::Reset() {
    for (auto& convolver : convolvers) convolver.Reset();
    ResetFilterStates();
    crossfadeRemaining = 0;
    previousAReady = previousBReady = false;
}

// Takes a pending quality request exactly once; -1 means none is waiting. It is called from
// Prepare and the load methods, the points where kernels are rebuilt, so quality does not change
// under kernels already in use.
void IRCabEffect::ApplyRequestedQuality() {
    const int requested = requestedQuality.exchange(-1);
    if (requested >= 0) {
        quality = requested;
    }
}

// Tries the two tables first, then the rows held outside them. A key that matches nothing is
// ignored.
void IRCabEffect::SetParameter(const std::string& key, double value) {
    if (Parameters().Set(*this, key, value) != nullptr) {
        return;
    }
    if (const FilterTable::Row* row = FilterParameters().Set(*this, key, value)) {
        // The member pointer of the matched row tells which filters to redo. What is neither a cut
        // nor air must be a mic control: "air" publishes (true, false, false), "micRadialB"
        // (false, false, true).
        const bool toneChanged = row->member == &IRCabEffect::lowCutHz || row->member == &IRCabEffect::highCutHz;
        const bool airChanged = row->member == &IRCabEffect::air;
        PublishFilters(airChanged, toneChanged, !toneChanged && !airChanged);
        return;
    }
    const ExtraRows& rows = Extra();
    if (key == "slotAGain") {
        slotAGain = detail::GainFromRow(value, rows.slotAGain);
    } else if (key == "slotBGain") {
        slotBGain = detail::GainFromRow(value, rows.slotBGain);
    } else if (key == "outputGain") {
        outputGain = detail::GainFromRow(value, rows.outputGain);
    } else if (key == "slotAPolarity") {
        slotAPolarity = value > 0.5;
    } else if (key == "slotBPolarity") {
        slotBPolarity = value > 0.5;
    } else if (key == "autoGainComp") {
        autoGainComp = value > 0.5;
    } else if (key == "micEmulation") {
        micEmulation = value > 0.5;
    } else if (key == "enabled") {
        active = value > 0.5;
    } else if (key == "quality") {
        // Only noted here. The convolvers keep their present length until ApplyRequestedQuality
        // picks the request up at the next Prepare or load.
        requestedQuality = detail::ChoiceFromRow(value, rows.quality);
    } else if (key == "airMode") {
        airMode = detail::ChoiceFromRow(value, rows.airMode);
        airStatesClearRequested = true; // the audio thread owns the states
    }
}

double IRCabEffect::GetParameter(const std::string& key) const {
    double value = 0.0;
    if (Parameters().Get(*this, key, value) || FilterParameters().Get(*this, key, value)) {
        return value;
    }
    if (key == "slotAGain") return GainToDb(slotAGain);
    if (key == "slotBGain") return GainToDb(slotBGain);
    if (key == "outputGain") return 20.0 * std::log10(outputGain.load());
    if (key == "slotAPolarity") return slotAPolarity ? 1.0 : 0.0;
    if (key == "slotBPolarity") return slotBPolarity ? 1.0 : 0.0;
    if (key == "autoGainComp") return autoGainComp ? 1.0 : 0.0;
    if (key == "micEmulation") return micEmulation ? 1.0 : 0.0;
    if (key == "enabled") return active ? 1.0 : 0.0;
    if (key == "airMode") return airMode;
    // Takes both the pending request and the applied value, since the two differ between a change
    // and the next rebuild.
    if (key == "quality") return detail::QualityShown(requestedQuality, quality);
    return 0.0;
}

// Splits the interleaved samples into one vector per side. A mono file leaves right empty and
// isStereo false; of a file with more than two channels the first two are used. Returns false if
// the file can't be read or holds no samples.
bool IRCabEffect::LoadIrFile(const fs::path& path, std::vector<float>& left, std::vector<float>& right,
                             double& fileRate, bool& isStereo) {
    IrWavData data;
    if (!ReadIrWavFile(path, data)) {
        return false;
    }
    left.clear();
    right.clear();
    if (data.numChannels == 1) {
        left = std::move(data.samples);
    } else {
        // Integer division drops an incomplete last frame: 7 samples in 2 channels make 3 frames.
        const std::size_t frames = data.samples.size() / data.numChannels;
        left.resize(frames);
        right.resize(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            left[i] = data.samples[i * data.numChannels];
            right[i] = data.samples[i * data.numChannels + 1];
        }
    }
    if (left.empty()) {
        return false;
    }
    fileRate = data.sampleRate;
    if (data.numChannels > 1 && !right.empty()) {
        const std::size_t common = std::min(left.size(), right.size());
        left.resize(common);
        right.resize(common);
        isStereo = true;
    } else {
        right.clear();
        isStereo = false;
    }
    return true;
}

// Shortens a response to the smaller of a length set by quality and the point where nearly all its
// energy has passed, then fades the cut end. Quality 3 and responses already within the quality
// limit come back unchanged, without a fade.
std::vector<float> IRCabEffect::PrepareImpulse(const std::vector<float>& ir) const {
    if (ir.empty() || quality < 0 || quality > 2) {
        return ir;
    }
    // Seconds kept for qualities 0, 1 and 2. At 48 kHz quality 1 allows about 2064 samples.
    static constexpr double kLengthFactor[] = {0.01, 0.043, 0.17};
    const double limitValue = sampleRate * kLengthFactor[quality];
    const std::size_t length = ir.size();
    // The negated test also catches a NaN or zero sample rate; in those cases nothing is trimmed.
    // Past this point the limit is at least one sample, so the result can't be empty.
    if (!(limitValue >= 1.0) || limitValue >= static_cast<double>(length)) {
        return ir;
    }
    const auto limit = static_cast<std::size_t>(limitValue);

    double total = 0.0;
    for (float x : ir) total += static_cast<double>(x) * x;
    std::size_t energyLength = length;
    // A nearly silent response has no meaningful energy point, so energyLength stays at the full
    // length and the quality limit alone decides.
    if (total >= 1e-10) {
        const double target = total * (1.0 - static_cast<double>(0.001f));
        double running = 0.0;
        for (std::size_t i = 0; i < length; ++i) {
            running += static_cast<double>(ir[i]) * ir[i];
            if (running >= target) {
                // Finds where 99.9 % of the energy has passed and keeps up to 256 samples more as
                // a tail. If that happens at index 1000 the energy length is 1256, which wins over
                // a limit of 2064.
                energyLength = std::min(length, i + 256);
                break;
            }
        }
    }
    const std::size_t kept = std::min({length, limit, energyLength});
    std::vector<float> result(ir.begin(), ir.begin() + static_cast<std::ptrdiff_t>(kept));
    // Linear fade over the last 64 samples, from 63/63 = 1 down to 0, so the cut does not end in a
    // step. A result of 64 samples or fewer is left alone, as the fade would reach over its whole
    // length, attack included.
    if (kept > 64) {
        const float step = 1.0f / 63.0f;
        for (std::size_t k = 0; k < 64; ++k) {
            result[kept - 64 + k] *= static_cast<float>(63 - k) * step;
        }
    }
    return result;
}

// Fetches the parsed file through the shared cache, so effects using the same file can share one
// Response. The identity is handed back because SetupSlot builds the kernel key from it.
std::shared_ptr<const IRCabEffect::Response> IRCabEffect::LoadResponse(const fs::path& path, std::string& identity) {
    const auto read = [&path]() -> std::shared_ptr<const Response> {
        auto response = std::make_shared<Response>();
        if (!LoadIrFile(path, response->left, response->right, response->sampleRate, response->stereo)) {
            return nullptr;
        }
        return response;
    };
    identity = FileIdentity(path);
    return SharedResourceCache::Instance().Get<Response>(FileResourceKey("ir-cab-file", identity), read);
}

// Trims, resamples and measures a response, then builds one kernel per side. Returns null if
// nothing is left or resampling fails. The response itself is not modified, since it may be
// shared.
std::shared_ptr<const IRCabEffect::SlotKernels> IRCabEffect::MakeSlotKernels(const Response& response) const {
    // Mean square per sample, floored at 1e-8 so the automatic gain does not divide by zero.
    const auto meanEnergy = [](const std::vector<float>& x) {
        if (x.empty()) return 1.0;
        double sum = 0.0;
        for (float v : x) sum += static_cast<double>(v) * v;
        return std::max(sum / static_cast<double>(x.size()), 1e-8);
    };
    const auto resample = [&](std::vector<float>& samples) {
        // Rates within 1 Hz of each other count as equal and leave the samples untouched;
        // otherwise the vector is replaced in place.
        return std::fabs(response.sampleRate - sampleRate) <= 1.0 ||
               ResampleImpulseResponse(samples, response.sampleRate, sampleRate);
    };
    auto kernels = std::make_shared<SlotKernels>();
    if (response.stereo && !response.right.empty()) {
        auto l = PrepareImpulse(response.left);
        auto r = PrepareImpulse(response.right);
        if (l.empty() || r.empty()) return nullptr;
        // The sides are trimmed separately and may differ, say 1256 and 1400 samples; both are cut
        // to 1256. They must enter the resampler at equal length, because the energy loop below
        // indexes r by the size of l.
        const std::size_t common = std::min(l.size(), r.size());
        l.resize(common);
        r.resize(common);
        if (!resample(l) || !resample(r)) return nullptr;
        double sum = 0.0;
        // Averages the two sides, so a stereo file with identical channels gets the same energy as
        // its mono version and the automatic gain treats them alike.
        for (std::size_t i = 0; i < l.size(); ++i) sum += (static_cast<double>(l[i]) * l[i] + static_cast<double>(r[i]) * r[i]) / 2.0;
        kernels->energy = l.empty() ? 1.0 : std::max(sum / static_cast<double>(l.size()), 1e-8);
        kernels->left = ConvolverKernel::Make(l, maxBlockSize);
        kernels->right = ConvolverKernel::Make(r, maxBlockSize);
    } else {
        auto mono = PrepareImpulse(response.left);
        if (mono.empty() || !resample(mono)) return nullptr;
        kernels->energy = meanEnergy(mono);
        // Both sides share one kernel. The right convolver is therefore initialised for mono files
        // as well, which lets Process run both sides without a special case.
        kernels->left = kernels->right = ConvolverKernel::Make(mono, maxBlockSize);
    }
    return kernels;
}

// Fetches or builds the kernels for a response and starts both convolvers of the slot on them. The
// held pointer keeps the kernels alive for the slot. A false from the checks before Init leaves
// the convolvers as they were.
bool IRCabEffect::SetupSlot(const Response* response, const std::string& identity, Convolver& left,
                            Convolver& right, double* energy, std::shared_ptr<const SlotKernels>& held) {
    if (response == nullptr || response->left.empty() || maxBlockSize <= 0) {
        return false;
    }
    // Rate, block size and quality belong to the key because each changes the kernels; leaving one
    // out would return kernels built for other settings.
    std::shared_ptr<const SlotKernels> kernels = SharedResourceCache::Instance().Get<SlotKernels>(
        FileResourceKey("ir-cab", identity, sampleRate, maxBlockSize, quality),
        [&] { return MakeSlotKernels(*response); });
    if (kernels == nullptr) {
        return false;
    }
    if (energy != nullptr) *energy = kernels->energy;
    // If either side fails, both are replaced by empty convolvers, so a slot does not play on one
    // side only.
    if (!left.Init(kernels->left) || !right.Init(kernels->right)) {
        left = Convolver{};
        right = Convolver{};
        held.reset();
        return false;
    }
    held = std::move(kernels);
    return true;
}

bool IRCabEffect::IsResourceLoaded() const {
    return convolvers[0].initialized && (!StereoA() || convolvers[1].initialized);
}

// Starts convolvers 4-7 on the kernels now playing, as the outgoing side of a crossfade. It has to
// run before slot A or B is given new kernels, otherwise the fade would run from the new sound to
// itself.
void IRCabEffect::PreparePreviousConvolvers() {
    previousAReady = previousBReady = false;
    for (std::size_t i = 4; i < 8; ++i) convolvers[i].Reset();
    // The previous response runs on the kernels of the playing one: nothing is transformed again.
    if (IsResourceLoaded()) {
        previousAReady = convolvers[4].Init(convolvers[0].Kernel()) && convolvers[5].Init(convolvers[1].Kernel());
    }
    if (responseB != nullptr && convolvers[2].initialized) {
        previousBReady = convolvers[6].Init(convolvers[2].Kernel()) && convolvers[7].Init(convolvers[3].Kernel());
    }
}

// The first successful load only arms the fade, because there is no earlier response to fade from;
// later ones start it at full length. The length is worked out here if Prepare has not set it yet.
void IRCabEffect::StartCrossfade() {
    if (crossfadeArmed) {
        if (crossfadeLength <= 0) {
            crossfadeLength = std::max(1, RoundHalfAway(0.03 * sampleRate));
        }
        crossfadeRemaining = crossfadeLength;
    } else {
        crossfadeArmed = true;
        crossfadeRemaining = 0;
    }
}

// The fresh convolvers are uninitialised, which is what makes Process treat slot B as absent.
void IRCabEffect::ClearSlotB() {
    responseB.reset();
    kernelsB.reset();
    identityB.clear();
    resourcePathB.clear();
    convolvers[2] = Convolver{};
    convolvers[3] = Convolver{};
}

// Loads a single file into slot A and empties slot B. The file is read before any slot state
// changes, so a missing or unreadable file leaves the playing response in place.
bool IRCabEffect::LoadResource(const fs::path& path) {
    if (!fs::exists(path)) {
        LogError("ERROR: IR file not found: ", path);
        return false;
    }
    PreparePreviousConvolvers();
    std::string identity;
    std::shared_ptr<const Response> loaded = LoadResponse(path, identity);
    if (loaded == nullptr) {
        LogError("ERROR: Failed to load/parse IR WAV file: ", path);
        return false;
    }
    responseA = std::move(loaded);
    identityA = identity;
    resourcePathA = path;
    ClearSlotB();
    ApplyRequestedQuality();
    if (!SetupSlotA()) {
        LogError("ERROR: Failed to initialize convolver for: ", path);
        return false;
    }
    StartCrossfade();
    return true;
}

// Slot A is required and its failure fails the call. Trouble with slot B is logged as a warning,
// and the load still succeeds with A.
bool IRCabEffect::LoadResources(const std::vector<ResourceBinding>& bindings, const std::vector<fs::path>& paths) {
    if (paths.empty()) {
        std::cerr << "[IRCabEffect] ERROR: LoadResources called with empty paths" << std::endl;
        return false;
    }
    // Slot A is the first binding's file, slot B the second's. With parallel lists an empty path
    // is a binding that could not be resolved; it leaves its slot empty instead of letting the
    // next file move up into it.
    const bool parallel = bindings.size() == paths.size();
    const fs::path pathA = paths[0];
    if (pathA.empty() || !fs::exists(pathA)) {
        LogError("ERROR: IR file not found: ", pathA);
        return false;
    }
    PreparePreviousConvolvers();
    std::string identity;
    std::shared_ptr<const Response> loadedA = LoadResponse(pathA, identity);
    if (loadedA == nullptr) {
        LogError("ERROR: Failed to load IR A: ", pathA);
        return false;
    }
    responseA = std::move(loadedA);
    identityA = identity;
    resourcePathA = pathA;
    ApplyRequestedQuality();
    if (!SetupSlotA()) {
        LogError("ERROR: Failed to initialize convolver A for: ", pathA);
        return false;
    }
    // Emptied before B is examined, so a missing or unresolved second file does not leave the
    // former B playing beside the new A.
    ClearSlotB();
    if (paths.size() >= 2 && !paths[1].empty()) {
        const fs::path& pathB = paths[1];
        if (!fs::exists(pathB)) {
            LogError("WARNING: IR file B not found: ", pathB);
        } else if (std::shared_ptr<const Response> loadedB = LoadResponse(pathB, identity); loadedB == nullptr) {
            LogError("WARNING: Failed to load IR B: ", pathB);
            ClearSlotB();
        } else {
            responseB = std::move(loadedB);
            identityB = identity;
            resourcePathB = pathB;
            // Reading index 1 is valid here: the lists are equally long and there are at least two
            // paths. A value on the second binding replaces the blend, clamped to 0..1, so 1.3
            // becomes 1; without one the blend stays as set.
            const ResourceBinding* bindingB = parallel ? &bindings[1] : nullptr;
            if (bindingB != nullptr && bindingB->parameterValue) {
                irBlend = ClampToRange(*bindingB->parameterValue, 0.0, 1.0);
            }
            if (!SetupSlotB()) {
                LogError("WARNING: Failed to initialize convolver B for: ", pathB);
            }
        }
    }
    StartCrossfade();
    return true;
}

// Runs the convolvers over the whole block first, then does gains, filters and mixing sample by
// sample. Input and output may share memory.
void IRCabEffect::Process(const ChannelPair* input, ChannelPair* output, int numSamples) {
    const GuardedBlock guard(*this, input, output, numSamples);
    if (!guard.Runs()) {
        return;
    }
    if (output == nullptr || numSamples < 1) {
        return;
    }
    const int n = std::min(numSamples, maxBlockSize);
    if (n < 1) {
        return;
    }
    const auto count = static_cast<std::size_t>(n);
    if (input == nullptr) {
        if (output->left) std::fill_n(output->left, count, 0.0f);
        if (output->right) std::fill_n(output->right, count, 0.0f);
        return;
    }
    // Acquired once per block, so every sample in it runs on the same coefficients even if a new
    // set is published meanwhile.
    const FilterSet& set = *filters.Acquire();
    if (airStatesClearRequested.exchange(false)) {
        for (auto& state : airStates) state.Reset();
    }
    const double mixNow = mix;
    const float* inL = input->left;
    // An input without a right channel feeds its left channel to both sides.
    const float* inR = input->right != nullptr ? input->right : input->left;
    if (!active || !(mixNow > 0.0) || !IsResourceLoaded()) {
        // Copy through; buffers may be the same memory.
        for (auto [source, target] : {std::pair{inL, output->left}, std::pair{inR, output->right}}) {
            if (target == nullptr) continue;
            if (source == nullptr) std::fill_n(target, count, 0.0f);
            else if (source != target) std::copy_n(source, count, target);
        }
        return;
    }
    // The copy is needed because output may overwrite input: the dry signal is still read from
    // these buffers after the first output samples are written. A missing channel becomes silence.
    for (std::size_t i = 0; i < count; ++i) {
        inputLeft[i] = inL ? inL[i] : 0.0f;
        inputRight[i] = inR ? inR[i] : 0.0f;
    }
    convolvers[0].Process(inputLeft.data(), wetALeft.data(), n);
    convolvers[1].Process(inputRight.data(), wetARight.data(), n);
    const bool hasB = convolvers[2].initialized && (!StereoB() || convolvers[3].initialized);
    if (hasB) {
        convolvers[2].Process(inputLeft.data(), wetBLeft.data(), n);
        convolvers[3].Process(inputRight.data(), wetBRight.data(), n);
    }
    bool fading = crossfadeRemaining > 0 && previousAReady;
    const bool fadingB = fading && previousBReady;
    if (fading) {
        convolvers[4].Process(inputLeft.data(), previousALeft.data(), n);
        convolvers[5].Process(inputRight.data(), previousARight.data(), n);
        if (fadingB) {
            convolvers[6].Process(inputLeft.data(), previousBLeft.data(), n);
            convolvers[7].Process(inputRight.data(), previousBRight.data(), n);
        }
    }

    // The output gain acts on the wet part alone. A mix of 0.25 with a gain of 2 gives wet 0.5 and
    // dry 0.75.
    const auto wet = static_cast<float>(mixNow * outputGain);
    const auto dry = static_cast<float>(1.0 - mixNow);
    // Without a usable slot B the blend is forced to 0, otherwise a blend left at 1 would mute
    // slot A with nothing in its place.
    const double blend = hasB ? ClampToRange(irBlend.load(), 0.0, 1.0) : 0.0;
    double gA = slotAGain * (1.0 - blend);
    double gB = slotBGain * blend;
    // Inversion is a sign change on the gain. The energy sum below squares the gains, so it does
    // not affect the compensation.
    if (slotAPolarity) gA = -gA;
    if (slotBPolarity) gB = -gB;
    double compensation = 1.0;
    // Scales towards unit energy, adding the slots as if they were uncorrelated. With A alone at
    // gain 1, an energy of 0.25 gives a factor of 2; 0.04 would give 5 and is held at 4. The
    // bounds are about 12 dB either way.
    if (autoGainComp) {
        double e = std::max(energyA, 1e-8) * gA * gA;
        if (hasB) e += gB * gB * std::max(energyB, 1e-8);
        compensation = std::clamp(1.0 / std::sqrt(std::max(e, 1e-8)), 0.25, 4.0);
    }
    const bool mic = micEmulation;
    const int mode = airMode;

    for (std::size_t i = 0; i < count; ++i) {
        double l = wetALeft[i] * gA;
        double r = wetARight[i] * gA;
        // Shelf first, then peak. States 0-1 and 2-3 hold the shelf and peak history of slot A,
        // left and right, and 4-7 do the same for B. A state must stay with one filter and one
        // side, since it carries that signal's past.
        if (mic) {
            l = micStates[2].Process(set.micPeakA, micStates[0].Process(set.micShelfA, l));
            r = micStates[3].Process(set.micPeakA, micStates[1].Process(set.micShelfA, r));
        }
        if (hasB) {
            double lb = wetBLeft[i] * gB;
            double rb = wetBRight[i] * gB;
            if (mic) {
                lb = micStates[6].Process(set.micPeakB, micStates[4].Process(set.micShelfB, lb));
                rb = micStates[7].Process(set.micPeakB, micStates[5].Process(set.micShelfB, rb));
            }
            l += lb;
            r += rb;
        }
        if (fading) {
            // Weight of the new response. With a length of 1440 the first sample has t = 0 and is
            // all old, 720 remaining gives 0.5, and the last gives 1439/1440.
            const double t = std::clamp(static_cast<double>(crossfadeLength - crossfadeRemaining) /
                                            std::max(crossfadeLength, 1), 0.0, 1.0);
            double pl = previousALeft[i] * gA;
            double pr = previousARight[i] * gA;
            if (fadingB) {
                pl += gB * previousBLeft[i];
                pr += gB * previousBRight[i];
            }
            // The counter is a member and counts samples, so a fade carries on across blocks of
            // varying size.
            crossfadeRemaining -= 1;
            l = l * t + pl * (1.0 - t);
            r = r * t + pr * (1.0 - t);
            if (crossfadeRemaining <= 0) {
                crossfadeRemaining = 0;
                previousAReady = previousBReady = false;
                // A fade can end in the middle of a block. Clearing the local flag makes the
                // remaining samples skip the old signal, and the reset drops the history of
                // convolvers that are no longer needed.
                for (std::size_t c = 4; c < 8; ++c) convolvers[c].Reset();
                fading = false;
            }
        }
        // Applied after the fade, so old and new response get the same compensation and the tone
        // filters see one continuous signal.
        l *= compensation;
        r *= compensation;
        if (set.lowCutActive) {
            l = toneStates[0].Process(set.lowCut, l);
            r = toneStates[1].Process(set.lowCut, r);
        }
        if (set.highCutActive) {
            l = toneStates[2].Process(set.highCut, l);
            r = toneStates[3].Process(set.highCut, r);
        }
        if (set.airActive) {
            // Mode 0 runs the shelf, 1 the peak, 2 both; testing for the opposite mode lets 2 pass
            // through each branch.
            if (mode != 1) {
                l = airStates[0].Process(set.airShelf, l);
                r = airStates[1].Process(set.airShelf, r);
            }
            if (mode != 0) {
                l = airStates[2].Process(set.airPeak, l);
                r = airStates[3].Process(set.airPeak, r);
            }
        }
        const float dryL = inputLeft[i];
        const float dryR = inputRight[i];
        if (output->left) output->left[i] = wet * static_cast<float>(l) + dry * dryL;
        if (output->right) output->right[i] = wet * static_cast<float>(r) + dry * dryR;
    }
}

// Describes the effect to the registry and supplies the factory that creates a new instance. The
// descriptors come from the same tables that SetParameter uses, so ranges and defaults need no
// second copy here.
void RegisterIRCabEffect() {
    EffectDefinition definition;
    definition.type = "94fa2577-e904-43b8-968b-9c569c511160";
    definition.aliases = {"cab_ir"};
    definition.name = "IR Cabinet";
    definition.category = "cab";
    definition.description = "Impulse response cabinet simulation";
    definition.requiresResource = true;
    definition.resourceType = "ir";
    const ExtraRows& extra = Extra();
    // The result of Find is dereferenced unchecked, so a key passed here must exist in that table.
    auto level = [](const char* key) { return IRCabEffect::Parameters().Find(key)->descriptor; };
    auto filter = [](const char* key) { return IRCabEffect::FilterParameters().Find(key)->descriptor; };
    definition.parameters = {level("mix"), level("irBlend"), extra.outputGain, filter("lowCutHz"),
                             filter("highCutHz"), extra.autoGainComp, filter("air"), extra.airMode,
                             extra.micEmulation, extra.slotAGain, extra.slotAPolarity, filter("micRadialA"),
                             filter("micProximityA"), extra.slotBPolarity, extra.slotBGain, filter("micRadialB"),
                             filter("micProximityB"), extra.quality};
    EffectRegistry::Instance().Register(definition.type, definition, [] { return std::make_unique<IRCabEffect>(); });
}

} // namespace guitarfx
