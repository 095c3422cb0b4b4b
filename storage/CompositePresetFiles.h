#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/UtcTimestamp.h"

namespace guitarfx {

class MultiPresetMixer;

// A saved mixer set-up: which presets play in the mixer, each slot's mix, pan, mute and solo, the
// master gain and the limiter. One ".composite.json" file per set-up in "composite-presets".

struct CompositePresetSlot {
    std::string slotId; // the mixer keys slots by preset id, so this equals presetId
    std::string presetId;
    double mix = 1.0;
    double pan = 0.0;
    bool mute = false;
    bool solo = false;
};

struct CompositePreset {
    std::string id;
    std::string name;
    std::string description;
    std::vector<std::string> tags;
    std::string createdAt;  // UTC "%Y-%m-%dT%H:%M:%SZ"
    std::string modifiedAt; // same form
    std::vector<CompositePresetSlot> slots;
    double masterGain = 1.0;
    bool limiterEnabled = false;
};

// The highest master gain a set-up restores: +12 dB, the ceiling of the mixer node's master level.
inline constexpr double MaxCompositeMasterGain = 3.9810717055349722;

// "composite-presets" in the application's user-data directory.
std::filesystem::path GetCompositePresetsFolder(const std::filesystem::path& userDataDirectory);

nlohmann::json CompositePresetToJson(const CompositePreset& preset);
// Fills every field, defaults for missing keys. Mix, pan and master gain are limited to the ranges
// the mixer plays (mix 0..1, pan -1..1, gain 0..MaxCompositeMasterGain), since a file is outside
// input. Throws (nlohmann::json::exception or std::invalid_argument) for a member of the wrong
// type, a non-object document or a slot that is not an object.
void CompositePresetFromJson(const nlohmann::json& value, CompositePreset& preset);
// Nothing when the text is not JSON or not a readable set-up. Never throws.
std::optional<CompositePreset> ParseCompositePreset(const std::string& text);

// The folder joined with the id's own file name (MakeDistinctFileName, so ids that sanitise alike
// keep a file each) plus ".composite.json"; empty when the id is empty, holds a control character,
// or its sanitised form holds a slash, a backslash or "..".
std::filesystem::path GetCompositePresetFilePath(const std::string& id, const std::filesystem::path& folder);
// The file that holds the set-up of this id: its own file when that holds this id (or none), else
// the file an earlier version named after the plainly sanitised id when that holds this id; empty
// when neither does. A load, a save and a remove touch only this file.
std::filesystem::path FindCompositePresetFile(const std::string& id, const std::filesystem::path& folder);

// Creates the folder and replaces the set-up's file (FindCompositePresetFile) through a temporary
// file, or writes its own file; a file an earlier version left there for another id is first moved
// to that id's own name, and anything else there is never written over (false). True only when the
// whole document reached the disk (a full disk is false). Never throws.
bool SaveCompositePresetFile(const CompositePreset& preset, const std::filesystem::path& folder);
// Nothing when no file holds the id (FindCompositePresetFile). Never throws.
std::optional<CompositePreset> LoadCompositePresetFile(const std::string& id, const std::filesystem::path& folder);
// Every readable "*.composite.json" regular file of the folder (exact letter case, no recursion) in
// listing order; broken files are skipped. A missing folder gives an empty list; an error while
// walking ends the list there. A failing existence query of the folder throws.
std::vector<CompositePreset> ListCompositePresets(const std::filesystem::path& folder);
// True when the id's file (FindCompositePresetFile) was removed; another id's file is never touched.
bool DeleteCompositePresetFile(const std::string& id, const std::filesystem::path& folder);

// The id of a new set-up: the sanitised name, "_" and the whole seconds since 1970 UTC, with "-2",
// "-3" ... appended while the folder (when one is given) has a file of that id, or at its name.
std::string MakeCompositePresetId(const std::string& name, std::chrono::system_clock::time_point now,
                                  const std::filesystem::path& folder = {});

// A new set-up of the mixer as it plays: its active slots in mixer order, master gain and limiter.
// The id is `id` when not empty (a save under it replaces that set-up), else a new one from the name
// that no file of the folder has yet; createdAt and modifiedAt are now.
// The caller refuses a set-up without slots ("No active presets in mixer").
CompositePreset CaptureCompositePreset(const MultiPresetMixer& mixer, const std::string& name,
                                       const std::string& description, const std::string& id,
                                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                                       const std::filesystem::path& folder = {});

// What a restore put into the mixer: the preset ids added, and those that could not be.
struct CompositePresetRestore {
    std::vector<std::string> loaded;
    std::vector<std::string> skipped;
};

// Puts a set-up into a mixer that the caller has emptied: each slot's preset is added through
// `addPresetById` (the caller's lookup, which reports its own errors); an added slot gets its mix,
// pan, mute and solo, a slot that was not added is skipped and the rest still load. Then the master
// gain and limiter are set.
CompositePresetRestore RestoreCompositePreset(const CompositePreset& preset, MultiPresetMixer& mixer,
                                              const std::function<bool(const std::string& presetId)>& addPresetById);

} // namespace guitarfx
