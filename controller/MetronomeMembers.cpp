/*
 * Keeps the standalone application's metronome: tempo, level, pan, switch, beat pattern and click
 * samples come from the stored settings or a page message and go to the controller's members.
 * Single numbers and flags travel as atomics, while the pattern and the sample pointer change
 * under controllerMutex. Kits are parsed first, then their samples are read for one sample rate,
 * and a riff capture later borrows from those sets. Outside the standalone application the load,
 * reload, capture and page requests return at once and the tempo comes from the host.
 */
#include "controller/PluginController.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <optional>
#include <utility>

#include "engine/Numeric.h"
#include "storage/AppSettings.h"

namespace guitarfx {

namespace {

constexpr double kMinBpm = 30.0;
constexpr double kMaxBpm = 300.0;
constexpr double kMinLevelDb = -60.0;
constexpr double kMaxLevelDb = 12.0;

// Keeps the five pattern signs in upper case and in order and drops everything else: "h-l x."
// becomes "H-L.". The result can be empty, and HandleSetMetronomeRequest still stores it, which
// clears the pattern.
std::string FilterBeatPattern(const std::string& text) {
    std::string pattern;
    for (const char raw : text) {
        // toupper is undefined for negative values other than EOF, which a plain char can hold for
        // bytes above 127, hence the cast to unsigned char.
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(raw)));
        if (c == '-' || c == '.' || c == 'H' || c == 'L' || c == 'S')
            pattern += c;
    }
    return pattern;
}

} // namespace

double PluginController::GetMetronomeTempo() {
    double tempo = 0.0;
    if (host.IsStandalone()) {
        tempo = metronomeBpm.load(std::memory_order_relaxed);
    } else {
        tempo = host.GetHostBpm();
        // The negated comparison also catches NaN, which a test for tempo <= 0 would let through.
        // A host tempo of 0 gives 120, one of 20 is raised to 30 below.
        if (!(tempo > 0.0))
            return 120.0;
    }
    return ClampToRange(tempo, kMinBpm, kMaxBpm);
}

// Each number is read, applied and written back to appSettings, so the settings hold what is in
// use; no save is made here. The click type has to be settled before the kits load, because
// LoadMetronomeClickKits fills it in only when it is empty.
void PluginController::LoadMetronomeSettings() {
    if (!host.IsStandalone())
        return;
    const double bpm = GetClampedSettingNumber(appSettings, "metronome.bpm", "metronomeBpm", 120.0, kMinBpm, kMaxBpm);
    metronomeBpm.store(bpm, std::memory_order_relaxed);
    appSettings["metronome.bpm"] = bpm;

    // The switch is never kept: the metronome always starts off.
    metronomeEnabled.store(false, std::memory_order_relaxed);
    appSettings.erase("metronome.enabled");

    const double level = GetClampedSettingNumber(appSettings, "metronome.volumeDb", "metronomeVolumeDb", -12.0,
                                                 kMinLevelDb, kMaxLevelDb);
    metronomeVolumeDb.store(level, std::memory_order_relaxed);
    appSettings["metronome.volumeDb"] = level;

    const double pan = GetClampedSettingNumber(appSettings, "metronome.pan", "metronomePan", 0.0, -1.0, 1.0);
    metronomePan.store(pan, std::memory_order_relaxed);
    appSettings["metronome.pan"] = pan;

    const std::string clickType = ReadSettingText(appSettings, "metronome.clickType", "metronomeClickType");
    if (!clickType.empty())
        metronomeClickType = clickType;
    appSettings["metronome.clickType"] = metronomeClickType;

    std::string pattern = ReadSettingText(appSettings, "metronome.beatPattern");
    appSettings["metronome.beatPattern"] = pattern;
    {
        std::lock_guard lock(controllerMutex);
        metronomeBeatPattern = std::move(pattern);
    }

    LoadMetronomeClickKits();
    ReloadMetronomeClickSamples(host.GetSampleRate());
}

// Parses the kit list from appSettings, so a new configuration must be stored there before the
// call. With no usable kit the built-in one is put in and its configuration stored, so the list is
// not empty on return and front() is valid.
void PluginController::LoadMetronomeClickKits() {
    const MetronomeSampleFolders folders{host.GetResourceRoot(), host.GetUserDataDirectory()};
    const auto config = appSettings.find("metronome.clickConfig");
    metronomeClickKits = config != appSettings.end() ? ParseMetronomeClickKits(*config, folders)
                                                      : std::vector<MetronomeClickKit>();
    if (metronomeClickKits.empty()) {
        metronomeClickKits.push_back(BuiltInMetronomeClickKit(folders));
        appSettings["metronome.clickConfig"] = BuiltInMetronomeClickConfig();
    }
    if (metronomeClickType.empty())
        metronomeClickType = metronomeClickKits.front().id;
    // New kits: their samples are read again at the next reload.
    kitSamples.clear();
    kitSamplesRate = 0.0;
}

std::optional<MetronomeClickKit> PluginController::FindMetronomeClickKit(const std::string& clickType) const {
    // The namespace must be named: without it the lookup would stop at this one-argument member
    // and the call would not compile.
    return guitarfx::FindMetronomeClickKit(metronomeClickKits, clickType);
}

// Makes the chosen kit's samples current for the given rate. Going from 44100 to 48000 reads every
// kit again, while a change of click type alone at the same rate only picks another set. A rate
// that is zero, negative or NaN leaves the present samples in use.
void PluginController::ReloadMetronomeClickSamples(double sampleRate) {
    if (!host.IsStandalone())
        return;
    if (metronomeClickKits.empty())
        LoadMetronomeClickKits();
    if (!(sampleRate > 0.0))
        return;
    const std::optional<MetronomeClickKit> kit = FindMetronomeClickKit(metronomeClickType);
    if (kit && kit->id != metronomeClickType) {
        metronomeClickType = kit->id;
        appSettings["metronome.clickType"] = kit->id;
    }
    // Every kit is read here, outside the mutex, so that the capture click can take any of them
    // under it.
    if (kitSamplesRate != sampleRate || kitSamples.size() != metronomeClickKits.size()) {
        // Set i belongs to kit i, which KitSamples relies on, so one set is added for each kit in
        // list order, whatever the reading gave.
        kitSamples.clear();
        for (const MetronomeClickKit& each : metronomeClickKits)
            kitSamples.push_back(MakeMetronomeClickSamples(each, sampleRate));
        kitSamplesRate = sampleRate;
    }
    std::shared_ptr<const MetronomeClickSamples> samples = kit ? KitSamples(kit->id) : nullptr;
    if (samples == nullptr && !reportedBuiltInClick) {
        // The sample lines name files a newcomer never installed: say once what it means.
        reportedBuiltInClick = true;
        std::cout << "[Plugin] The metronome's click samples are not installed (kit \"" << (kit ? kit->id : "")
                  << "\"): the built-in click is used." << std::endl;
    }
    {
        std::lock_guard lock(controllerMutex);
        clickSamples.swap(samples);
    }
    // `samples` now holds the previous set, freed here on the message thread.
}

// Pairs kits and sets by index. The second bound covers the time after LoadMetronomeClickKits has
// emptied the sets, when any id gives null; of two kits with the same id the first wins.
std::shared_ptr<const MetronomeClickSamples> PluginController::KitSamples(const std::string& kitId) const {
    for (std::size_t i = 0; i < metronomeClickKits.size() && i < kitSamples.size(); ++i) {
        if (metronomeClickKits[i].id == kitId)
            return kitSamples[i];
    }
    return nullptr;
}

// Sets up the click for a riff capture from sets already read, so no sample is loaded here. With
// the click disabled it ends any capture click and lets go of its samples.
void PluginController::ConfigureCaptureClick(const RiffCaptureSettings& settings, bool guidance) {
    if (!host.IsStandalone())
        return;
    previewWasPlaying = false;
    if (!settings.metronomeClickEnabled) {
        ResetGuidanceClick(false);
        captureClickSamples.reset();
        return;
    }
    captureClickActive = true;
    guidanceClick = guidance;
    capturePattern = settings.beatPattern;
    captureTempo = ClampToRange(settings.tempoBpm > 0.0 ? settings.tempoBpm : GetMetronomeTempo(), kMinBpm, kMaxBpm);
    captureBeatsPerBar = std::max(1, settings.timeSigNum);
    // 4/4 gives 1, 6/8 gives 0.5 and 2/2 gives 2; max() keeps a denominator of 0 from dividing by
    // zero.
    captureBeatFactor = 4.0 / std::max(1, settings.timeSigDen);

    std::shared_ptr<const MetronomeClickSamples> samples;
    const double rate = host.GetSampleRate();
    const std::optional<MetronomeClickKit> kit =
        FindMetronomeClickKit(settings.patternType.empty() ? std::string("click") : settings.patternType);
    if (kit && rate > 0.0 && rate == kitSamplesRate)
        samples = KitSamples(kit->id);
    // A kit without samples (or none read at this rate) clicks as the metronome does.
    if (!samples)
        samples = clickSamples;
    // The previous capture samples are freed here, on the message thread.
    captureClickSamples = std::move(samples);
    // The capture click starts with a beat at the next block.
    clickResetRequested.store(true, std::memory_order_release);
}

// Given true, it ends only a guidance click and leaves another capture click running; given false,
// it ends either.
void PluginController::ResetGuidanceClick(bool onlyWhenGuidance) {
    if (onlyWhenGuidance && !guidanceClick)
        return;
    // The capture samples stay: releasing them here could free them on the audio thread.
    captureClickActive = false;
    guidanceClick = false;
    captureBeatFactor = 1.0;
    clickResetRequested.store(true, std::memory_order_release);
}

// Works in three steps: read the members to be stored, save them, then apply. Absent or wrongly
// typed members are skipped, and a refused save returns before the metronome's members change, the
// "enabled" switch included.
void PluginController::HandleSetMetronomeRequest(const nlohmann::json& message) {
    if (!host.IsStandalone() || !message.is_object())
        return;
    const auto member = [&message](const char* key) -> const nlohmann::json* {
        const auto found = message.find(key);
        return found == message.end() ? nullptr : &*found;
    };
    // An absent member, or text such as "120", gives nothing; a number is clamped, so a pan of 3
    // becomes 1.
    const auto limitedNumber = [&](const char* key, double lowest, double highest) -> std::optional<double> {
        const nlohmann::json* value = member(key);
        if (value == nullptr || !value->is_number())
            return std::nullopt;
        return ClampToRange(value->get<double>(), lowest, highest);
    };
    const std::optional<double> bpm = limitedNumber("bpm", kMinBpm, kMaxBpm);
    const std::optional<double> level = limitedNumber("volumeDb", kMinLevelDb, kMaxLevelDb);
    const std::optional<double> pan = limitedNumber("pan", -1.0, 1.0);
    const nlohmann::json* config = member("clickConfig");
    if (config != nullptr && !config->is_array())
        config = nullptr;
    std::optional<std::string> clickType;
    if (const auto* type = member("clickType"); type != nullptr && type->is_string() && !type->get<std::string>().empty())
        clickType = type->get<std::string>();
    std::optional<std::string> pattern;
    if (const auto* text = member("beatPattern"); text != nullptr && text->is_string())
        pattern = FilterBeatPattern(text->get<std::string>());

    // Stored first: a change the settings cannot take leaves the metronome as it is.
    const bool save = bpm || level || pan || config != nullptr || clickType || pattern;
    if (save) {
        for (const auto& [key, value] : {std::pair{"metronome.bpm", bpm}, std::pair{"metronome.volumeDb", level},
                                         std::pair{"metronome.pan", pan}}) {
            if (value)
                appSettings[key] = *value;
        }
        if (config != nullptr)
            appSettings["metronome.clickConfig"] = *config;
        if (clickType)
            appSettings["metronome.clickType"] = *clickType;
        if (pattern)
            appSettings["metronome.beatPattern"] = *pattern;
        if (SaveAppSettings() == AppSettingsSave::Refused)
            return;
    }

    bool changed = save;
    if (bpm)
        metronomeBpm.store(*bpm, std::memory_order_relaxed);
    if (const auto* enabled = member("enabled"); enabled != nullptr && enabled->is_boolean()) {
        const bool on = enabled->get<bool>();
        // exchange() returns the old switch, so "enabled": true sent to a running metronome does
        // not restart its bar.
        const bool wasOn = metronomeEnabled.exchange(on, std::memory_order_relaxed);
        appSettings.erase("metronome.enabled");
        // Switching on restarts the bar, so the first beat clicks at once.
        if (on && !wasOn)
            clickResetRequested.store(true, std::memory_order_release);
        changed = true;
    }
    if (level)
        metronomeVolumeDb.store(*level, std::memory_order_relaxed);
    if (pan)
        metronomePan.store(*pan, std::memory_order_relaxed);
    // The kit asked for is looked up among the new kits; one that is not there falls back.
    if (clickType)
        metronomeClickType = *clickType;
    if (config != nullptr)
        LoadMetronomeClickKits();
    if (config != nullptr || clickType)
        ReloadMetronomeClickSamples(host.GetSampleRate());
    if (pattern) {
        std::lock_guard lock(controllerMutex);
        metronomeBeatPattern = std::move(*pattern);
    }
    if (changed)
        stateDirty = true;
}

} // namespace guitarfx
